// The Realigner's aligned read: moving one indel left, clips put back, the
// change test, the edit distance, and the realigned record's fields.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/realign/alignedread.h"
#include "algo/realign/realigntestreads.h"

namespace {

// Reads a run of digits and then one operation letter, so "5M1D" gives two words. An empty text
// gives an empty CIGAR, which the tests use for "no new CIGAR"; a letter without a length makes
// std::stoul throw.
Cigar parseCigar(const std::string& text)
{
    Cigar c;
    for (size_t i = 0; i < text.size();) {
        size_t j = i;
        while (isdigit(static_cast<unsigned char>(text[j])))
            ++j;
        c.push_back(makeCigarWord(cigarCodeOf[static_cast<int>(text[j])], std::stoul(text.substr(i, j - i))));
        i = j + 1;
    }
    return c;
}

// In the first case 5M1D2M drops reference index 5, the last A of the run at 2 to 5. Dropping
// index 2 spells the same read, so the result is 2M1D5M; one step further would drop the C and
// change the read.
TEST(AlignedRead, LeftAlignIndel)
{
    const struct Case {
        const char* what;
        std::string ref, read, cigar;
        // Index in ref of the read's first base. With TT put in front of the reference, 2 must
        // give the same result as 0 without it.
        int32 r;
        std::string aligned;
    } cases[] = {
        {"a deletion in AAAA moves to the first A", "GCAAAAGT", "GCAAAGT", "5M1D2M", 0, "2M1D5M"},
        {"an insertion in a repeat moves to its start, not past the M", "GACACACT", "GACACACACT", "5M2I3M", 0,
         "1M2I7M"},
        {"the reference index counts", "TTGCAAAAGT", "GCAAAGT", "5M1D2M", 2, "2M1D5M"},
        {"moved to the very start", "AAAAC", "AAAC", "3M1D1M", 0, "1D4M"},
        {"nothing to move", "GCATAGGT", "GCATAGT", "5M1D2M", 0, "5M1D2M"},
        {"two indels: unchanged", "GCAAAAGTT", "GCAAAGTAT", "5M1D2M1I1M", 0, "5M1D2M1I1M"},
        {"a clip before the indel: unchanged", "GCAAAAGT", "TGCAAAGT", "1S5M1D2M", 0, "1S5M1D2M"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Cigar out =
            leftAlignIndel(parseCigar(c.cigar), c.ref.data(), static_cast<int32>(c.ref.size()), c.read.data(), c.r, 0);
        EXPECT_EQ(cigarToString(out), c.aligned);
    }
}

TEST(AlignedRead, ClipsAndChanges)
{
    auto read = makeRead("r 0 0 1000 2H3S10M2S -1 -1 0 60");
    // The last two arguments are the soft-clipped lengths at the start and the end, 3 and 2 here;
    // the hard clip is not counted in them.
    AlignedRead a(read.get(), 3, 2);
    a.setCoreCigar();
    EXPECT_EQ(cigarToString(a.newCigar), "10M");
    a.setCigar(parseCigar("4M1I5M"));
    EXPECT_EQ(cigarToString(a.newCigar), "2H3S4M1I5M2S");
    // The same CIGAR, or none, is no change; a move of more than 200 is.
    const struct Case {
        std::string cigar;
        // -1 stands for no new start; hasChanged then fills in the read's own position, 1000. The
        // limit is inclusive: 800 is exactly 200 away and counts as a change, 799 is 201 away and
        // does not.
        int32 newStart;
        bool changed;
    } cases[] = {{"", 990, false},
                 {"2H3S10M2S", 990, false},
                 {"2H3S4M1I5M2S", -1, true},
                 {"2H3S4M1I5M2S", 800, true},
                 {"2H3S4M1I5M2S", 799, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cigar + " " + std::to_string(c.newStart));
        AlignedRead b(read.get(), 3, 2);
        b.newCigar = parseCigar(c.cigar);
        b.newStart = c.newStart;
        EXPECT_EQ(b.hasChanged(200), c.changed);
        if (c.changed && c.newStart == -1) {
            EXPECT_EQ(b.newStart, 1000);
        }
    }
}

// The realigned record: OC, OP when the start moved, MD gone, NM recounted
// (type C below 256) only where there was one, bin and mapping quality.
TEST(AlignedRead, RealignedRecord)
{
    const std::string window = "GGGGGGGGGGACGTACGTAAACGTACGTAC";  // from 990
    auto withNm = makeRead("r 99 0 1000 10M -1 -1 0 60 seq=ACGTACGTAC NM:i:3 MD:Z:10 XY:i:7");
    AlignedRead a(withNm.get(), 0, 0);
    // The new start and CIGAR have to be set before computeEditDistance, which measures the read
    // at that placement, and that call has to come before toBamRecord, which stores the result in
    // the NM tag.
    a.newStart = 995;
    a.newCigar = parseCigar("5M2D5M");
    a.realignedMappingQual = 70;
    a.computeEditDistance(window.data(), static_cast<int32>(window.size()), 990);
    // The caller owns the returned record, and the aligned read gives up its pointer to it, so the
    // record is released with freeBamRecord here.
    std::unique_ptr<BamRecord, void (*)(BamRecord*)> r(a.toBamRecord(true), freeBamRecord);
    EXPECT_EQ(a.record, nullptr);
    EXPECT_EQ(r->pos, 995);
    EXPECT_EQ(r->qual, 70);
    EXPECT_EQ(cigarToString(r->cigar(), r->nCigar), "5M2D5M");
    // The end is exclusive and counts reference bases: 995 + 5 + 2 + 5 = 1007, the deletion
    // included.
    EXPECT_EQ(r->bin, reg2bin(995, 1007));
    EXPECT_STREQ(auxToString(r->findAux("OC")), "10M");
    // OP is 1-based, so the old 0-based start 1000 is stored as 1001.
    EXPECT_EQ(auxToInt(r->findAux("OP")), 1001);
    EXPECT_EQ(r->findAux("MD"), nullptr);
    ASSERT_NE(r->findAux("NM"), nullptr);
    EXPECT_EQ(r->findAux("NM")[0], 'C');
    // ACGTA against GGGGG: 4; the deletion: 2; CGTAC against GTACG: 5.
    EXPECT_EQ(a.NM, 11);
    EXPECT_EQ(auxToInt(r->findAux("NM")), 11);
    EXPECT_EQ(auxToInt(r->findAux("XY")), 7);
    EXPECT_EQ(std::string(r->qname()), "r");

    // No NM in the input: none out; the same start: no OP.
    auto plain = makeRead("r 99 0 1000 10M -1 -1 0 60 seq=ACGTACGTAC");
    AlignedRead b(plain.get(), 0, 0);
    b.newStart = 1000;
    b.newCigar = parseCigar("5M1I4M");
    std::unique_ptr<BamRecord, void (*)(BamRecord*)> s(b.toBamRecord(true), freeBamRecord);
    EXPECT_EQ(s->findAux("NM"), nullptr);
    EXPECT_EQ(s->findAux("OP"), nullptr);
    EXPECT_STREQ(auxToString(s->findAux("OC")), "10M");
}

TEST(AlignedRead, EditDistance)
{
    const std::string window = "AACCGGTTAACCGGTT";  // from 100
    const struct Case {
        std::string read, cigar;
        int32 start, nm;
    } cases[] = {
        {"seq=AACCGGTT", "8M", 100, 0},
        {"seq=AACAGGTT", "8M", 100, 1},
        {"seq=AACCTGGTT", "4M1I4M", 100, 1},
        {"seq=AACCTTAA", "4M2D4M", 100, 2},
        // D at an end counts nothing; S bases are skipped; beyond the window
        // nothing counts.
        {"seq=CCGGTT", "1D6M", 101, 0},
        {"seq=TTAACCGA", "2S6M", 108, 1},
        {"seq=GGTTAACC", "8M", 112, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.read + " " + c.cigar);
        Cigar cig = parseCigar(c.cigar);
        int32 q = 0;
        // Adds up the operations that use read bases, since the read is made with a plain M CIGAR
        // that must fit its sequence: 4M1I4M gives 9, 1D6M gives 6. The CIGAR under test is set
        // afterwards.
        for (uint32 w : cig)
            q += consumesRead(cigarOpOf(w)) ? static_cast<int32>(cigarLenOf(w)) : 0;
        auto read = makeRead("r 0 0 " + std::to_string(c.start) + " " + std::to_string(q) + "M -1 -1 0 60 " + c.read);
        AlignedRead a(read.get(), 0, 0);
        a.newCigar = cig;
        a.newStart = c.start;
        // The window begins at 100, so a read at 112 meets its last four bases, and the other four
        // of its eight bases fall beyond the end.
        a.computeEditDistance(window.data(), static_cast<int32>(window.size()), 100);
        EXPECT_EQ(a.NM, c.nm);
    }
}

}  // namespace
