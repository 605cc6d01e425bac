// Mate fixing on hand-made pairs: the flag bits and template lengths a pair
// gets, from its mate in the batch or from the mate's score-info line, and
// the reads left alone.

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/dedup/markdup.h"
#include "algo/dedup/matefix.h"
#include "algo/dedup/scoreinfo.h"
#include "readdata/reads/read.h"
#include "readdata/recordtestutil.h"
#include "readdata/vcf/vcfline.h"

namespace {

std::string sam(const std::string& name, int flag, const std::string& contig, int pos, const std::string& cigar,
                const std::string& mate, int matePos, int tlen)
{
    const int length = 50;
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t60\t" + cigar + "\t" +
           mate + "\t" + std::to_string(matePos) + "\t" + std::to_string(tlen) + "\t" + std::string(length, 'A') +
           "\t" + std::string(length, 'I');
}

// The fixes of a batch: "name/1:flag:tlen" for each read that gets one.
std::string fixBatch(const std::vector<std::string>& lines, const std::vector<std::string>& scoreLines = {},
                     BatchBounds bounds = BatchBounds{0, 0, 1000000})
{
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> list;
    for (const std::string& l : lines) {
        BamRecord* r = recordFromSam(l);
        owned.emplace_back(new BAMRead(*r, nullptr, false, 0));
        freeBamRecord(r);
        list.push_back(owned.back().get());
    }
    std::vector<std::string> texts(scoreLines);
    std::vector<VCFLine> parsed(texts.size());
    std::vector<VCFLine*> pointers;
    for (size_t i = 0; i < texts.size(); ++i) {
        parsed[i].parse(&texts[i][0]);
        pointers.push_back(&parsed[i]);
    }
    MateInfoByVcf mates;
    parseScoreInfoBatch(mates, pointers);
    DuplicateMarker marker;
    MateFixes fixes;
    marker.fixMate(DedupParam(), mates, bounds, list, fixes);
    std::string out;
    size_t i = 0;
    for (const Read* r : list) {
        if (fixes.has[i])
            out += (out.empty() ? "" : " ") + std::string(r->name) + ((r->flag & 0x80) ? "/2:" : "/1:") +
                   std::to_string(fixes.flag[i]) + ":" + std::to_string(fixes.tlen[i]);
        ++i;
    }
    return out;
}

TEST(MateFix, PairsInTheBatchAndFarMates)
{
    // Mate unmapped, the read lacks 0x8: it gets 0x8 and length 0; the
    // unmapped mate gets its mate-reverse bit from the read's strand.
    EXPECT_EQ(fixBatch({sam("u", 0x51, "chr1", 101, "50M", "=", 101, 0),
                        sam("u", 0x81 | 0x4, "chr1", 101, "*", "=", 101, 0)}),
              "u/1:89:0 u/2:165:0");
    // Forward [100, 150) and reverse [300, 350): 250 and -250, whichever is
    // first in pair.
    EXPECT_EQ(
        fixBatch({sam("f", 0xA1, "chr1", 101, "50M", "=", 301, 0), sam("f", 0x51, "chr1", 301, "50M", "=", 101, 0)}),
        "f/2:161:250 f/1:81:-250");
    // Mates on different contigs: length 0; consistent mates: no entry.
    EXPECT_EQ(fixBatch({sam("c", 0x61, "chr1", 101, "50M", "chr2", 301, 5),
                        sam("c", 0x91, "chr2", 301, "50M", "chr1", 101, 0)}),
              "c/1:97:0");
    EXPECT_EQ(fixBatch({sam("ok", 0x63, "chr1", 101, "50M", "=", 301, 250),
                        sam("ok", 0x93, "chr1", 301, "50M", "=", 101, -250)}),
              "");
    // A read the batch does not own is never fixed, though its mate is.
    EXPECT_EQ(
        fixBatch({sam("n", 0x61, "chr1", 101, "50M", "=", 301, 0), sam("n", 0x91, "chr1", 301, "50M", "=", 101, 0)}, {},
                 BatchBounds{200, 200, 1000}),
        "n/2:145:-250");
    // A near mate missing from the batch, or a far one without a line:
    // nothing changes. With its line, the far mate's state is used.
    EXPECT_EQ(fixBatch({sam("near", 0x41, "chr1", 101, "50M", "=", 301, 0)}), "");
    EXPECT_EQ(fixBatch({sam("far", 0x41, "chr2", 101, "50M", "chr1", 5001, 0)}), "");
    EXPECT_EQ(fixBatch({sam("far", 0x41, "chr2", 101, "50M", "chr1", 5001, 0)},
                       {"chr2\t101\t*\t*\t*\t*\t*\t5049;5050;100;145;3;far"}),
              "far/1:97:0");
}

}  // namespace
