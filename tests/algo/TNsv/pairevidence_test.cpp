// The mate evidence of abnormal pairs: the classes by flags and distance,
// the order of a step's lines (by record, the contig left out) and the
// line itself.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "algo/TNsv/pairevidence.h"
#include "readdata/reads/inputset.h"
#include "readdata/recordtestutil.h"

namespace {

struct Reads {
    InputSet set;
    InputReadGroup group;
    std::vector<std::unique_ptr<BAMRead>> owned;

    Reads()
    {
        set.contigs.push_back(Contig{"chr1", 0, 1000000});
        set.contigs.push_back(Contig{"chr2", 0, 1000000});
        group.owner = &set;
    }
    // pos1 and mpos1 1-based as in SAM; rnext "=", "chr1", "chr2" or "*".
    const Read& add(const std::string& name, int flag, const std::string& contig, int pos1, const std::string& rnext,
                    int mpos1, int mapq = 60, const std::string& cigar = "50M")
    {
        const std::string line = name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos1) +
                                 "\t" + std::to_string(mapq) + "\t" + cigar + "\t" + rnext + "\t" +
                                 std::to_string(mpos1) + "\t0\t" + std::string(50, 'A') + "\t" + std::string(50, 'I');
        BamRecord* r = recordFromSam(line);
        EXPECT_NE(r, nullptr) << line;
        owned.emplace_back(new BAMRead(*r, &group, false, 0));
        freeBamRecord(r);
        return *owned.back();
    }
};

std::string linesOf(PairEvidenceCollector& c)
{
    c.sorted();
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    EXPECT_TRUE(c.write(out));
    fclose(out);
    std::string text(buf, size);
    free(buf);
    return text;
}

}  // namespace

// Pairs in the usual inward orientation are normal up to 1000 bases apart
// (exclusive) and back to 500 bases overlapping; same-strand pairs, pairs
// with the mate unmapped and pairs across contigs are always abnormal.
TEST(PairEvidence, ClassByFlagsAndDistance)
{
    Reads reads;
    struct Case {
        const char* what;
        int flag;
        int pos1;
        const char* rnext;
        int mpos1;
        int expected;
    };
    const Case cases[] = {
        {"forward, mate 600 ahead", 0x1 | 0x20, 1001, "=", 1601, -1},
        {"forward, mate 999 ahead", 0x1 | 0x20, 1001, "=", 2000, -1},
        {"forward, mate 1000 ahead", 0x1 | 0x20, 1001, "=", 2001, 0},
        {"reverse, mate 1000 behind", 0x1 | 0x10, 2001, "=", 1001, 0},
        {"reverse, mate 600 behind", 0x1 | 0x10, 1601, "=", 1001, -1},
        {"reverse read 600 before its forward mate (d = -600)", 0x1 | 0x10, 1001, "=", 1601, 0},
        {"reverse read 499 before its forward mate", 0x1 | 0x10, 1001, "=", 1500, -1},
        {"reverse read 500 before its forward mate", 0x1 | 0x10, 1001, "=", 1501, 0},
        {"both forward", 0x1, 1001, "=", 1201, 1},
        {"both reverse", 0x1 | 0x10 | 0x20, 1001, "=", 1201, 1},
        {"mate unmapped", 0x1 | 0x8, 1001, "=", 1001, 2},
        {"mate on another contig, near by position", 0x1 | 0x20, 1001, "chr2", 1201, 0},
    };
    for (const Case& c : cases) {
        const Read& r = reads.add("r", c.flag, "chr1", c.pos1, c.rnext, c.mpos1);
        EXPECT_EQ(pairEvidenceClass(r, -500, 1000), c.expected) << c.what;
    }
}

// Lines sort by read start (the contig left out), forward before reverse,
// then name; a reverse read (flag 83) on chr1 whose mate is on chr2 is
// filed under the mate, naming its own place.
TEST(PairEvidence, LinesInRecordOrder)
{
    Reads reads;
    PairEvidenceCollector c;
    c.add(reads.add("b", 0x1 | 0x2 | 0x10 | 0x40, "chr1", 101, "chr2", 5001), true, -500, 1000);  // 83
    c.add(reads.add("c", 0x1 | 0x8, "chr1", 201, "=", 201, 30), false, -500, 1000);
    c.add(reads.add("a", 0x1, "chr2", 101, "=", 9001), false, -500, 1000);
    c.add(reads.add("a", 0x1 | 0x20, "chr1", 101, "=", 3001), true, -500, 1000);
    c.add(reads.add("n", 0x1 | 0x20, "chr1", 101, "=", 301), true, -500, 1000);  // normal pair: no line
    c.add(reads.add("d", 0x1 | 0x20, "chr1", 51, "*", 0), true, -500, 1000);     // mate without a contig
    const std::string expected =
        "*\t0\td\t*\t*\t33\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=50;aprmapq=60;aprend=100\n"
        "chr2\t9001\ta\t*\t*\t1\t*\tAR=1;TN=0;OR=1;aprrname=chr2;aprpos=100;aprmapq=60;aprend=150\n"
        "chr1\t3001\ta\t*\t*\t33\t*\tAR=0;TN=1;OR=1;aprrname=chr1;aprpos=100;aprmapq=60;aprend=150\n"
        "chr2\t5001\tb\t*\t*\t83\t*\tAR=0;TN=1;OR=0;aprrname=chr1;aprpos=100;aprmapq=60;aprend=150\n"
        "chr1\t201\tc\t*\t*\t9\t*\tAR=2;TN=0;OR=1;aprrname=chr1;aprpos=200;aprmapq=30;aprend=250\n";
    EXPECT_EQ(linesOf(c), expected);
    // The next step starts empty.
    c.clear();
    EXPECT_EQ(linesOf(c), "");
}
