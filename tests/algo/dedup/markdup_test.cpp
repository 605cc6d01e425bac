// The duplicate-marking core on hand-made batches: which pair or fragment
// stays, what is never marked, what the far mates' lines change, and the
// counts; then optical duplicates from read-name coordinates.

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/dedup/histogram.h"
#include "algo/dedup/markdup.h"
#include "algo/dedup/optical.h"
#include "algo/dedup/scoreinfo.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/recordtestutil.h"
#include "readdata/vcf/vcfline.h"

namespace {

// One SAM line: name flag contig pos(1-based) cigar mate matePos, with the
// qualities given (one letter for every base).
std::string sam(const std::string& name, int flag, const std::string& contig, int pos, const std::string& cigar,
                const std::string& mate, int matePos, char qual = 'I', int length = 20)
{
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t60\t" + cigar + "\t" +
           mate + "\t" + std::to_string(matePos) + "\t0\t" + std::string(length, 'A') + "\t" +
           std::string(length, qual);
}

// Score-info lines for the far mates of a batch.
struct Lines {
    std::vector<std::string> texts;
    std::vector<VCFLine> lines;
    std::vector<VCFLine*> pointers;
    void add(const std::string& contig, int pos, const std::string& info)
    {
        texts.push_back(contig + "\t" + std::to_string(pos) + "\t*\t*\t*\t*\t*\t" + info);
    }
    const std::vector<VCFLine*>& all()
    {
        lines.assign(texts.size(), VCFLine());
        pointers.clear();
        for (size_t i = 0; i < texts.size(); ++i) {
            lines[i].parse(&texts[i][0]);
            pointers.push_back(&lines[i]);
        }
        return pointers;
    }
};

// A batch of reads in start order and the core run over it.
struct Batch {
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> list;
    std::vector<InputReadGroup> groups;
    std::vector<int32> libraryOf;
    std::vector<LibraryCounts> counts;
    std::vector<Histogram> histograms;
    MateInfoByVcf mates;
    Lines lines;
    DedupParam param;
    std::vector<uint8_t> duplicate;

    Batch() : groups(2), libraryOf{0, 1}, counts(2), histograms(2, Histogram(1, 1, 2147483647.0))
    {
        groups[0].index = 0;
        groups[1].index = 1;
    }
    void add(const std::string& line, int group = 0)
    {
        BamRecord* r = recordFromSam(line);
        ASSERT_NE(r, nullptr);
        owned.emplace_back(new BAMRead(*r, &groups[group], false, 0));
        freeBamRecord(r);
        list.push_back(owned.back().get());
    }
    // The names (with /1 or /2) of the reads marked, in list order.
    std::string run(Locus s = 0, Locus t = 0, Locus e = 1000000, int32 optical = -1)
    {
        parseScoreInfoBatch(mates, lines.all());
        DuplicateMarker marker;
        marker.markDup(param, mates, BatchBounds{s, t, e}, list, duplicate, libraryOf, counts, optical, histograms);
        std::string out;
        size_t i = 0;
        for (const Read* r : list) {
            if (duplicate[i++])
                out += (out.empty() ? "" : " ") + std::string(r->name) + ((r->flag & 0x80) ? "/2" : "/1");
        }
        return out;
    }
    int64 count(int counter, int lib = 0) const { return counts[lib].value[counter]; }
};

// Forward read 1 at `pos`, reverse read 2 at `matePos`.
void addPair(Batch& b, const std::string& name, int pos, int matePos, char qual = 'I', int group = 0,
             const std::string& cigar = "20M")
{
    b.add(sam(name, 0x63, "chr1", pos, cigar, "=", matePos, qual), group);
    b.add(sam(name, 0x93, "chr1", matePos, "20M", "=", pos, qual), group);
}

// Batches are lists in start order: pairs are added by their first read, the
// list sorted afterwards.
void sortList(Batch& b)
{
    b.list.sort([](const Read* x, const Read* y) { return x->pos < y->pos; });
}

TEST(MarkDup, PairsKeepTheBestAndMarkTheOthers)
{
    {
        Batch b;
        addPair(b, "low", 1001, 1301, '5');
        addPair(b, "high", 1001, 1301, 'I');
        sortList(b);
        EXPECT_EQ(b.run(), "low/1 low/2");
        EXPECT_EQ(b.count(COUNT_PAIRED), 4);
        EXPECT_EQ(b.count(COUNT_READS), 4);
    }
    {
        // Equal sums: the first read further left stays (a 5-base soft clip
        // puts "clipped" at 1006 with the same 5' end).
        Batch b;
        addPair(b, "clipped", 1006, 1301, 'I', 0, "5S15M");
        addPair(b, "plain", 1001, 1301, 'I');
        sortList(b);
        EXPECT_EQ(b.run(), "clipped/1 clipped/2");
    }
    {
        // Equal sums and starts: the lower window index stays.
        Batch b;
        addPair(b, "a", 1001, 1301);
        addPair(b, "b", 1001, 1301);
        sortList(b);
        EXPECT_EQ(b.run(), "b/1 b/2");
    }
    {
        // Other library, other strand, other mate contig: never duplicates.
        Batch b;
        addPair(b, "x", 1001, 1301);
        addPair(b, "lib2", 1001, 1301, 'I', 1);
        b.add(sam("strand", 0x53, "chr1", 1001, "20M", "=", 1301));
        b.add(sam("strand", 0xA3, "chr1", 1301, "20M", "=", 1001));
        b.add(sam("contig", 0x61, "chr1", 1001, "20M", "chr2", 500));
        sortList(b);
        b.lines.add("chr1", 1001, "499;520;800;145;1;contig");
        EXPECT_EQ(b.run(), "");
    }
}

TEST(MarkDup, FragmentsAndWhatIsNeverMarked)
{
    {
        // An unpaired read on a kept pair's end is a duplicate; one elsewhere
        // stays; of two unpaired reads at one end, the lower score goes,
        // and on equal scores the later one.
        Batch b;
        addPair(b, "pair", 1001, 1301);
        b.add(sam("onpair", 0x0, "chr1", 1001, "20M", "*", 0));
        b.add(sam("alone", 0x0, "chr1", 2001, "20M", "*", 0));
        b.add(sam("weak", 0x0, "chr1", 3001, "20M", "*", 0, '5'));
        b.add(sam("strong", 0x0, "chr1", 3001, "20M", "*", 0, 'I'));
        b.add(sam("first", 0x0, "chr1", 4001, "20M", "*", 0));
        b.add(sam("second", 0x0, "chr1", 4001, "20M", "*", 0));
        sortList(b);
        EXPECT_EQ(b.run(), "onpair/1 weak/1 second/1");
        EXPECT_EQ(b.count(COUNT_UNPAIRED), 6);
    }
    {
        // A near mate missing from the batch: a fragment with a mapped mate,
        // never marked, even behind an equal unpaired read.
        Batch b;
        b.add(sam("lonely", 0x63, "chr1", 1001, "20M", "=", 1301));
        b.add(sam("single", 0x0, "chr1", 1001, "20M", "*", 0));
        EXPECT_EQ(b.run(), "single/1");
    }
    {
        // Secondary, supplementary and unmapped reads are counted, never
        // marked.
        Batch b;
        addPair(b, "p", 1001, 1301);
        addPair(b, "q", 1001, 1301, '5');
        b.add(sam("p", 0x163, "chr1", 1001, "20M", "=", 1301, '5'));
        b.add(sam("q", 0x863, "chr1", 1001, "20M", "=", 1301, '5'));
        b.add(sam("u", 0x4, "chr1", 1001, "*", "*", 0));
        sortList(b);
        EXPECT_EQ(b.run(), "q/1 q/2");
        EXPECT_EQ(b.count(COUNT_SECONDARY_SUPPLEMENTARY), 2);
        EXPECT_EQ(b.count(COUNT_UNMAPPED), 1);
        EXPECT_EQ(b.count(COUNT_READS), 7);
        // Reads outside the batch bounds are judged but not counted.
        Batch c;
        addPair(c, "p", 1001, 1301);
        addPair(c, "q", 1001, 1301, '5');
        sortList(c);
        EXPECT_EQ(c.run(1200, 1200, 2000), "q/1 q/2");
        EXPECT_EQ(c.count(COUNT_READS), 2);
    }
    {
        // With clip 0 the soft clip no longer moves the 5' end, so the two
        // pairs differ.
        Batch b;
        addPair(b, "clipped", 1006, 1301, 'I', 0, "5S15M");
        addPair(b, "plain", 1001, 1301, '5');
        sortList(b);
        EXPECT_EQ(b.run(), "plain/1 plain/2");
        b.param.clip = 0;
        EXPECT_EQ(b.run(), "");
    }
}

TEST(MarkDup, FarMatesComeFromTheScoreInfoLines)
{
    // Two reads whose mates lie on chr2: with their mates' lines they are
    // duplicates (the lower score sum goes); without a line each is alone.
    Batch b;
    b.add(sam("far1", 0x61, "chr1", 1001, "20M", "chr2", 5001));
    b.add(sam("far2", 0x61, "chr1", 1001, "20M", "chr2", 5001));
    b.lines.add("chr1", 1001, "5019;5020;100;145;3;far1");
    b.lines.add("chr1", 1001, "5019;5020;300;145;4;far2");
    EXPECT_EQ(b.run(), "far1/1");
    EXPECT_EQ(b.count(COUNT_CHIMERIC_PAIRED), 2);
    Batch alone;
    alone.add(sam("far1", 0x61, "chr1", 1001, "20M", "chr2", 5001));
    alone.add(sam("far2", 0x61, "chr1", 1001, "20M", "chr2", 5001));
    EXPECT_EQ(alone.run(), "");
    // Same contig, 700 bases away: far too.
    Batch same;
    same.add(sam("s1", 0x63, "chr1", 1001, "20M", "=", 1701));
    same.add(sam("s2", 0x63, "chr1", 1001, "20M", "=", 1701, '5'));
    same.lines.add("chr1", 1001, "1719;1720;800;147;9;s1");
    same.lines.add("chr1", 1001, "1719;1720;800;147;9;s2");
    EXPECT_EQ(same.run(), "s2/1");
}

std::unique_ptr<BAMRead> named(const std::string& name, int pos = 1001)
{
    BamRecord* r = recordFromSam(sam(name, 0x63, "chr1", pos, "20M", "=", pos + 300));
    std::unique_ptr<BAMRead> read(new BAMRead(*r, nullptr, false, 0));
    freeBamRecord(r);
    return read;
}

TEST(OpticalDuplicates, CoordinatesTilesAndChains)
{
    const struct Case {
        std::vector<std::string> names;
        int distance;
        int expected;
    } cases[] = {
        {{"m:1:fc:2:1101:1000:2000", "m:1:fc:2:1101:1050:2090"}, 100, 1},
        {{"m:1:fc:2:1101:1000:2000", "m:1:fc:2:1101:1050:2090"}, 50, 0},
        {{"m:1:fc:2:1101:0:5", "m:1:fc:2:1101:100:5", "m:1:fc:2:1101:200:5"}, 100, 2},
        {{"m:1:fc:2:1101:1000:2000", "m:1:fc:2:1102:1000:2000"}, 100, 0},
        {{"m:1:fc:2:40000:1000:2000", "m:1:fc:2:40000:1000:2000"}, 100, 0},
        {{"7:1101:1000:2000", "7:1101:1000:2000"}, 100, 0},
        {{"plain", "names"}, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names[0] + " distance " + std::to_string(c.distance));
        std::vector<std::unique_ptr<BAMRead>> reads;
        std::vector<GroupEnds> group;
        for (const std::string& n : c.names) {
            reads.push_back(named(n));
            group.push_back(GroupEnds{reads.back().get(), nullptr});
        }
        OpticalDuplicateCounter counter;
        EXPECT_EQ(counter.count(group.data(), static_cast<int>(group.size()), BatchBounds{0, 0, 100000}, c.distance),
                  c.expected);
        // A group whose first read this batch does not own counts nothing.
        EXPECT_EQ(
            counter.count(group.data(), static_cast<int>(group.size()), BatchBounds{2000, 2000, 3000}, c.distance), 0);
    }
    Histogram h(1, 1, 2147483647.0);
    h.add(3);
    EXPECT_EQ(h.bins, std::vector<int32_t>({0, 0, 1}));
    h.add(1);
    Histogram other(1, 1, 2147483647.0);
    other.add(5);
    h += other;
    EXPECT_EQ(h.bins, std::vector<int32_t>({1, 0, 1, 0, 1}));
    EXPECT_EQ(h.maxSeen, 5);
    EXPECT_EQ(h.total(), 3);
}

TEST(MarkDup, OpticalDuplicatesOfAGroupAreCounted)
{
    Batch b;
    b.add(sam("m:1:fc:2:1101:1000:2000", 0x63, "chr1", 1001, "20M", "=", 1301));
    b.add(sam("m:1:fc:2:1101:1050:2090", 0x63, "chr1", 1001, "20M", "=", 1301, '5'));
    b.add(sam("m:1:fc:2:1101:1000:2000", 0x93, "chr1", 1301, "20M", "=", 1001));
    b.add(sam("m:1:fc:2:1101:1050:2090", 0x93, "chr1", 1301, "20M", "=", 1001, '5'));
    EXPECT_EQ(b.run(0, 0, 100000, 100), "m:1:fc:2:1101:1050:2090/1 m:1:fc:2:1101:1050:2090/2");
    EXPECT_EQ(b.count(COUNT_OPTICAL_DUP), 1);
    EXPECT_EQ(b.histograms[0].bins, std::vector<int32_t>({1}));
    // Without an optical distance nothing is counted, yet the counter is there.
    Batch c;
    c.add(sam("m:1:fc:2:1101:1000:2000", 0x63, "chr1", 1001, "20M", "=", 1301));
    c.add(sam("m:1:fc:2:1101:1050:2090", 0x63, "chr1", 1001, "20M", "=", 1301, '5'));
    c.run(0, 0, 100000, -1);
    EXPECT_EQ(c.count(COUNT_OPTICAL_DUP), 0);
    EXPECT_TRUE(c.counts[0].present & (1u << COUNT_OPTICAL_DUP));
}

}  // namespace
