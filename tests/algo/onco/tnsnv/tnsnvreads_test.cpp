// TNsnv's read rules as tables: the insert clip, indel proximity, noisy
// reads, the pair rule, the pileup mate resolution, and the median and MAD
// of read offsets.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "algo/onco/medianmad.h"
#include "algo/onco/tnsnv/tnsnv.h"
#include "algo/onco/tnsnvreads.h"
#include "readdata/bam/cigar.h"

namespace {

// A read over a CIGAR text, its bases and qualities owned here.
struct TestRead {
    // The Read inside points into this object's own vectors and string, so use a TestRead where it
    // was built: the pointers in a copy would still lead to the source's buffers.
    TestRead(Locus pos, const std::string& cigarText, uint16_t flag = 0)
    {
        cigar = parseCigarText(cigarText);
        read.pos = pos;
        read.flag = flag;
        read.cigar = cigar.data();
        read.nCigar = static_cast<int32>(cigar.size());
        // Two lengths come from one walk. Matches count in both, insertions and soft clips only in
        // the read, deletions and skips only on the reference, and hard clips in neither.
        // "10M5D10M1I10M" gives 31 read bases over 35 reference positions.
        int32 length = 0;
        Locus ref = 0;
        for (uint32_t w : cigar) {
            int op = cigarOpOf(w);
            if (op == CIGAR_MATCH || op == CIGAR_INS || op == CIGAR_SOFT || op == CIGAR_EQUAL || op == CIGAR_DIFF)
                length += static_cast<int32>(cigarLenOf(w));
            if (op == CIGAR_MATCH || op == CIGAR_DEL || op == CIGAR_SKIP || op == CIGAR_EQUAL || op == CIGAR_DIFF)
                ref += cigarLenOf(w);
        }
        // The end is exclusive: that CIGAR at 100 ends at 135.
        read.end = pos + ref;
        read.length = length;
        // Bases of 'A' at quality 30 match an all-A window, so a test adds just the mismatches it
        // wants by editing single elements.
        bases.assign(static_cast<size_t>(length), 'A');
        quals.assign(static_cast<size_t>(length), 30);
        // The pointers are taken after the buffers have their final size, since growing them later
        // could move the data.
        read.basesPtr = bases.c_str();
        read.qualsPtr = quals.data();
        read.name = "r";
    }
    // Digits build up a length until an operation letter closes it: "10M5D" gives the words 10M
    // and 5D. A letter without digits gets length 0.
    static std::vector<uint32_t> parseCigarText(const std::string& text)
    {
        std::vector<uint32_t> out;
        uint32_t n = 0;
        for (char c : text) {
            if (c >= '0' && c <= '9') {
                n = n * 10 + static_cast<uint32_t>(c - '0');
                continue;
            }
            // The cast keeps the table index from going negative where plain char is signed.
            out.push_back(makeCigarWord(cigarCodeOf[static_cast<unsigned char>(c)], n));
            n = 0;
        }
        return out;
    }
    std::vector<uint32_t> cigar;
    std::string bases;
    std::vector<uint8_t> quals;
    Read read;
};

}  // namespace

TEST(TNsnvReads, InsertClip)
{
    // Each read is 100M, so its own span ends at pos + 100. A forward read is cut at pos + insert:
    // 1000 + 60 = 1060. A reverse read starts no earlier than its mate: at 990 with the mate at
    // 1000, the span is 1000 to 1090. Inserts of 100 and 101 cut nothing from the forward read. An
    // insert of 0, mates on one strand, an unmapped mate or an unpaired read leave the span whole.
    struct Case {
        const char* what;
        Locus pos;
        uint16_t flag;
        int32 isize;
        int32 mpos;
        Locus start, end;
    } cases[] = {
        {"forward, insert 60, reverse mate", 1000, 0x1 | 0x20, 60, 1010, 1000, 1060},
        {"reverse at 990, insert 80, mate at 1000", 990, 0x1 | 0x10, 80, 1000, 1000, 1090},
        {"reverse, insert -300, mate inside it", 1000, 0x1 | 0x10, -300, 1050, 1050, 1100},
        {"forward, insert 101", 1000, 0x1 | 0x20, 101, 1010, 1000, 1100},
        {"forward, insert 100", 1000, 0x1 | 0x20, 100, 1010, 1000, 1100},
        {"forward, insert 40", 1000, 0x1 | 0x20, 40, 1010, 1000, 1040},
        {"insert 0", 1000, 0x1 | 0x20, 0, 1010, 1000, 1100},
        {"mates on one strand", 1000, 0x1, 60, 1010, 1000, 1100},
        {"mate unmapped", 1000, 0x1 | 0x8 | 0x20, 60, 1010, 1000, 1100},
        {"not paired", 1000, 0x20, 60, 1010, 1000, 1100},
    };
    for (const Case& c : cases) {
        TestRead t(c.pos, "100M", c.flag);
        t.read.isize = c.isize;
        t.read.mpos = c.mpos;
        // A window far wider than the read, so the result shows the read's own span after the
        // insert cut.
        Locus start = 0, end = 5000;
        tnsnv::clipSpanToInsert(t.read, start, end);
        EXPECT_EQ(start, c.start) << c.what;
        EXPECT_EQ(end, c.end) << c.what;
    }
    // A window narrower than the read stays as it is.
    TestRead t(1000, "100M", 0x1 | 0x20);
    t.read.isize = 60;
    t.read.mpos = 1010;
    // This window lies inside both the read and the 60-base insert, 1000 to 1060, so neither limit
    // may widen it.
    Locus start = 1020, end = 1030;
    tnsnv::clipSpanToInsert(t.read, start, end);
    EXPECT_EQ(start, 1020u);
    EXPECT_EQ(end, 1030u);
}

TEST(TNsnvReads, IndelProximityAndDeletedPositions)
{
    // Offsets 0 to 9 lie on 100 to 109, the deletion takes 110 to 114, offsets 10 to 19 lie on 115
    // to 124, offset 20 is the inserted base, and 21 to 30 lie on 125 to 134.
    TestRead t(100, "10M5D10M1I10M");
    std::vector<uint8_t> marks;
    tnsnv::indelProximity(t.read, marks);
    ASSERT_EQ(marks.size(), 31u);
    for (size_t o = 0; o < marks.size(); ++o) {
        // 2 marks the neighbourhood of the deletion, which falls between offsets 9 and 10; 1 runs
        // from the inserted base at 20 to the read's end. Offsets 16 to 19 stay 0.
        uint8_t want = o >= 5 && o <= 15 ? 2 : o >= 20 ? 1 : 0;
        EXPECT_EQ(marks[o], want) << "offset " << o;
    }
    std::vector<Locus> deleted;
    tnsnv::deletedPositions(t.read, 0, 1000, deleted);
    EXPECT_EQ(deleted, (std::vector<Locus>{110, 111, 112, 113, 114}));
    deleted.clear();
    // The lower bound is inclusive and cuts into the deletion: 110 and 111 drop out, 112 stays.
    tnsnv::deletedPositions(t.read, 112, 1000, deleted);
    EXPECT_EQ(deleted, (std::vector<Locus>{112, 113, 114}));
    // A skip is no deletion.
    TestRead skip(100, "10M50N10M");
    // The list still holds the previous result, so it is cleared to make the empty check mean
    // something.
    deleted.clear();
    tnsnv::deletedPositions(skip.read, 0, 1000, deleted);
    EXPECT_TRUE(deleted.empty());
}

TEST(TNsnvReads, NoisyReads)
{
    const std::string window(400, 'A');
    // The two limits treat equality differently. A clip fraction of 30 / 100 = 0.3 is already
    // noisy, while a mismatch quality sum of exactly 100 is not and 120 is. Hard clips lengthen
    // the read without counting as clipped: 30 / 120 = 0.25 passes.
    struct Case {
        const char* what;
        const char* cigar;
        int mismatches;  // bases of quality 20 that differ from the window
        bool noisy;
    } cases[] = {
        {"clean", "100M", 0, false},
        {"30S70M: clip fraction 0.3", "30S70M", 0, true},
        {"29S71M", "29S71M", 0, false},
        {"hard clips count in the length", "30S70M20H", 0, false},
        {"five mismatches of 20: sum 100", "100M", 5, false},
        {"six mismatches of 20: sum 120", "100M", 6, true},
    };
    for (const Case& c : cases) {
        TestRead t(100, c.cigar);
        // The mismatches start at offset 40, reference position 140, well inside the window. Each
        // adds its quality of 20 to the sum.
        for (int i = 0; i < c.mismatches; ++i) {
            t.bases[static_cast<size_t>(40 + i)] = 'C';
            t.quals[static_cast<size_t>(40 + i)] = 20;
        }
        EXPECT_EQ(tnsnv::isNoisyRead(t.read, 0.3f, 100, window.data(), 0, window.size()), c.noisy) << c.what;
    }
    // An N of the reference differs from every read base; outside the
    // window nothing counts.
    TestRead t(100, "100M");
    std::string withN = window;
    for (int i = 0; i < 6; ++i)
        withN[static_cast<size_t>(150 + i)] = 'N';
    // Six N positions at quality 20 give 120, over the limit of 100; at the default quality of 30
    // fewer would be enough.
    t.quals.assign(t.quals.size(), 20);
    EXPECT_TRUE(tnsnv::isNoisyRead(t.read, 0.3f, 100, withN.data(), 0, withN.size()));
    // This window starts at 160, past the N run at 150 to 155. The read's bases at 100 to 159 go
    // uncompared and the rest match.
    EXPECT_FALSE(tnsnv::isNoisyRead(t.read, 0.3f, 100, withN.data() + 160, 160, 240));
    TestRead empty(100, "100M");
    // A read with no bases is reported as noisy, whatever the limits.
    empty.read.length = 0;
    EXPECT_TRUE(tnsnv::isNoisyRead(empty.read, 0.3f, 100, window.data(), 0, window.size()));
}

TEST(TNsnvReads, PairRule)
{
    using namespace tnsnv;
    const uint8_t both = PAIR_FIRST_BASE | PAIR_SECOND_BASE;
    // Base codes are compared with reference code 1; a side without a base is passed as 4 with
    // quality 0. The pick is 0 for the first read, 1 for the second and -1 for neither. The rule
    // is not symmetric: a first base against a deletion in the second yields -1 even with the
    // switch on, while a non-reference second base against a deletion in the first is picked.
    struct Case {
        const char* what;
        uint8_t mask;
        int b1, q1, b2, q2;
        bool deletionSwitch;
        int pick;
    } cases[] = {
        {"same base, second better", both, 1, 20, 1, 30, false, 1},
        {"same base, equal quality", both, 1, 30, 1, 30, false, 0},
        {"different, switch off", both, 1, 30, 3, 30, false, -1},
        {"different, switch on, second is reference", both, 3, 30, 1, 30, true, 0},
        {"different, switch on, second is not", both, 1, 30, 3, 30, true, 1},
        {"first only, second deletes", PAIR_FIRST_BASE | PAIR_SECOND_DELETES, 3, 30, 4, 0, true, -1},
        {"first only", PAIR_FIRST_BASE, 3, 30, 4, 0, false, 0},
        {"second only, first deletes, switch on, non-reference", PAIR_SECOND_BASE | PAIR_FIRST_DELETES, 4, 0, 3, 30,
         true, 1},
        {"second only, first deletes, switch on, reference", PAIR_SECOND_BASE | PAIR_FIRST_DELETES, 4, 0, 1, 30, true,
         -1},
        {"second only, first deletes, switch off", PAIR_SECOND_BASE | PAIR_FIRST_DELETES, 4, 0, 3, 30, false, -1},
        {"second only", PAIR_SECOND_BASE, 4, 0, 1, 30, false, 1},
        {"neither", PAIR_FIRST_DELETES | PAIR_SECOND_DELETES, 4, 0, 4, 0, true, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pickPairBase(c.mask, c.b1, c.q1, c.b2, c.q2, 1, c.deletionSwitch), c.pick) << c.what;
}

TEST(TNsnvReads, PileupMateResolution)
{
    // Reference C (1); elements: (name, base or 4 for a deletion, quality).
    struct El {
        const char* name;
        int base;
        int quality;
    };
    // Mates are matched by name, so "b" is never touched by the "a" pair. Agreeing mates leave the
    // better quality, or the first on a tie. Disagreeing mates are both dropped, unless
    // keepNonReference lets the one that is not the reference stay, in either order. A third "a"
    // after such a double drop is treated as the first of its name.
    struct Case {
        const char* what;
        std::vector<El> pileup;
        bool keepNonReference;
        std::vector<bool> kept;
    } cases[] = {
        {"tumor mates C and T", {{"a", 1, 30}, {"b", 1, 30}, {"a", 3, 30}}, false, {false, true, false}},
        {"with detect_pon the T stays", {{"a", 1, 30}, {"a", 3, 30}}, true, {false, true}},
        {"T first, then C: the T stays", {{"a", 3, 30}, {"a", 1, 30}}, true, {true, false}},
        {"a deletion is not the reference", {{"a", 1, 30}, {"a", 4, 60}}, true, {false, true}},
        {"same base, equal quality: the first", {{"a", 1, 30}, {"a", 1, 30}}, false, {true, false}},
        {"same base, later better", {{"a", 1, 20}, {"a", 1, 30}}, false, {false, true}},
        {"a name dropped by disagreement starts anew",
         {{"a", 1, 30}, {"a", 3, 30}, {"a", 2, 30}},
         false,
         {false, false, true}},
    };
    for (const Case& c : cases) {
        // All names are stored before the first c_str() is taken, because growth of the vector
        // could move the characters of short strings.
        std::vector<std::string> names;
        for (const El& e : c.pileup)
            names.push_back(e.name);
        std::vector<TNsnv::PileupElement> pileup;
        // Sized up front so that the addresses handed to the elements stay valid.
        std::vector<Read> owners(c.pileup.size());
        for (size_t i = 0; i < c.pileup.size(); ++i) {
            owners[i].name = names[i].c_str();
            TNsnv::PileupElement e;
            e.read = &owners[i];
            // 4 is the table's own marker for a deletion. The element itself shows it by lacking
            // EL_BASE, so the 0 stored as its base must not be read as one.
            e.base = static_cast<uint8_t>(c.pileup[i].base == 4 ? 0 : c.pileup[i].base);
            e.flags = c.pileup[i].base == 4 ? 0u : static_cast<uint32_t>(TNsnv::EL_BASE);
            e.quality = static_cast<uint8_t>(c.pileup[i].quality);
            pileup.push_back(e);
        }
        // The keys are views that own no text, so the names have to outlive the map.
        std::unordered_map<std::string_view, size_t> scratch;
        TNsnv::resolveMateOverlaps(pileup, 1, c.keepNonReference, scratch);
        for (size_t i = 0; i < pileup.size(); ++i)
            EXPECT_EQ((pileup[i].flags & TNsnv::EL_KEPT) != 0, c.kept[i]) << c.what << ", element " << i;
    }
}

TEST(TNsnvReads, MedianAndMad)
{
    // An even count takes the mean of the middle two: 1, 2, 5, 10 gives 3.5, and the distances
    // 1.5, 1.5, 2.5, 6.5 give 2. An empty list gives -1 for both, which can't be mistaken for a
    // real result since the values are unsigned.
    struct Case {
        std::vector<uint64_t> values;
        double median, mad;
    } cases[] = {
        {{0, 1, 2}, 1, 1}, {{2, 0, 1, 1, 0, 2, 0, 1, 2}, 1, 1}, {{1, 3}, 2, 1}, {{5, 1, 10, 2}, 3.5, 2}, {{7}, 7, 0},
        {{}, -1, -1},
    };
    // The caller's scratch list, left dirty by the case before, gives the
    // same.
    std::vector<double> scratch;
    for (Case& c : cases) {
        // Copied before the first call, which gets a modifiable list, so both overloads start from
        // the same order.
        std::vector<uint64_t> again = c.values;
        std::pair<double, double> m = medianAndMad(c.values);
        EXPECT_EQ(m.first, c.median);
        EXPECT_EQ(m.second, c.mad);
        EXPECT_EQ(medianAndMad(again, scratch), m);
    }
}
