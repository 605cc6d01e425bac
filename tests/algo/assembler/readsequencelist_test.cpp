/*
 * Checks how a read is cut into segments for a sequence list: runs without 'N' whose qualities
 * reach a threshold, kept only when they are long enough. Each test fills a ReadSequenceList
 * through addRead or push and then looks at its entries, as text from segments() or field by
 * field. The counters for read segments and the sample pointer of an entry are pinned as well.
 */
#include "algo/assembler/readsequencelist.h"

#include <gtest/gtest.h>

#include <string>

#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"

namespace {

// Owns the text that the Read points into, so it has to outlive the list entries, whose bases
// pointers lead back into it.
struct TestRead {
    Read read;
    std::string bases;
    std::string quals;
    TestRead(const std::string& b, const std::string& q, InputReadGroup* rg = nullptr) : bases(b), quals(q)
    {
        read.name = "r1";
        read.basesPtr = bases.c_str();
        read.length = static_cast<int32>(bases.size());
        read.readGroup = rg;
    }
};

std::string segments(const GRAPH::ReadSequenceList& list)
{
    std::string s;
    for (const GRAPH::ReadSequence& e : list.entries)
        s += "[" + std::to_string(e.start) + "," + std::to_string(e.stop) + ")";
    return s;
}

TEST(ReadSequenceList, ReadSegmentTable)
{
    struct Case {
        const char* bases;
        const char* quals;  // quality per base as letters: '0' + q
        // A half-open range of the read; an empty one such as 4 to 4 gives no segment.
        unsigned from, to;
        int minLength, minQual;
        const char* segments;
    };
    const Case cases[] = {
        {"ACGTNACGTACG", "999999999999", 0, 12, 5, 6, "[5,12)"},
        {"ACGTNACGTACG", "999999999999", 0, 12, 4, 6, "[0,4)[5,12)"},
        {"ACGTACGTAC", "9996999999", 0, 10, 1, 6, "[0,10)"},       // exactly the threshold is good
        {"ACGTACGTAC", "9995999999", 0, 10, 1, 6, "[0,3)[4,10)"},  // one below ends the segment
        {"ACGTnCGTAC", "9999999999", 0, 10, 1, 6, "[0,10)"},       // only 'N' splits
        {"NNNNN", "99999", 0, 5, 1, 6, ""},
        {"ACGTNACGTACG", "999999999999", 2, 9, 1, 6, "[0,2)[3,7)"},  // relative to from
        {"ACGTACGTAC", "9999999999", 4, 4, 1, 6, ""},
        {"AC\xC3GT", "99999", 0, 5, 1, 6, "[0,5)"},
    };
    for (const Case& c : cases) {
        // Turns the letters into raw quality values: '5' becomes 5, which is one below a minQual
        // of 6.
        std::string q = c.quals;
        for (char& x : q)
            x = static_cast<char>(x - '0');
        TestRead r(c.bases, q);
        GRAPH::ReadSequenceList list(c.minLength, c.minQual);
        list.addRead(&r.read, c.from, c.to, r.quals.c_str());
        EXPECT_EQ(c.segments, segments(list)) << c.bases << " " << c.from << "-" << c.to;
        for (const GRAPH::ReadSequence& e : list.entries) {
            EXPECT_EQ(r.bases.c_str() + c.from, e.bases);
            EXPECT_STREQ("r1", e.name);
            EXPECT_EQ(1, e.count);
            EXPECT_FALSE(e.isRef);
        }
    }
}

TEST(ReadSequenceList, StatisticsCountReadSegmentsOnly)
{
    GRAPH::ReadSequenceList list(3, 10);
    const char* ref = "ACGTACGTACGTACGTACGT";
    list.push("ref", "XXX_UNNAMED_XXX", ref, 0, 20, 1, true);
    list.push("activeAllele", "XXX_UNNAMED_XXX", ref, 0, 20, 1000, false);
    EXPECT_EQ(0, list.segmentCount);
    EXPECT_EQ(0, list.maxLength);
    EXPECT_EQ(0, list.totalLength);
    // The 'N's at 5 and 13 leave runs of 5, 7 and 2 bases. With a minimum of 3 the last is
    // dropped, so the longest is 7 and the total 12.
    TestRead r("ACGTANACGTACGNAC", std::string(16, 30));
    list.addRead(&r.read, 0, 16, r.quals.c_str());
    ASSERT_EQ(4u, list.entries.size());  // [0,5) [6,13); [14,16) is too short
    EXPECT_EQ(2, list.segmentCount);
    EXPECT_EQ(7, list.maxLength);
    EXPECT_EQ(12, list.totalLength);
    EXPECT_TRUE(list.entries[0].isRef);
    EXPECT_EQ(1000, list.entries[1].count);
}

TEST(ReadSequenceList, SampleIsTheReadGroupsNamePointer)
{
    std::string sm = "NA12878";
    InputReadGroup withSample, withoutSample;
    withSample.SM = sm.c_str();
    const std::string q(4, 30);
    TestRead a("ACGT", q, &withSample), b("ACGT", q, &withoutSample), c("ACGT", q, nullptr);
    GRAPH::ReadSequenceList list(1, 0);
    list.addRead(&a.read, 0, 4, a.quals.c_str());
    list.addRead(&b.read, 0, 4, b.quals.c_str());
    list.addRead(&c.read, 0, 4, c.quals.c_str());
    ASSERT_EQ(3u, list.entries.size());
    // Both sides are char pointers, so this compares addresses and not text: the entry borrows the
    // name, and sm must stay alive and unchanged.
    EXPECT_EQ(sm.c_str(), list.entries[0].sample);
    EXPECT_EQ(nullptr, list.entries[1].sample);
    EXPECT_EQ(nullptr, list.entries[2].sample);
}

}  // namespace
