/*
 * Checks two special aligners against the plain one, plus the helpers that build CIGARs. The
 * path-marking aligner must return the plain aligner's CIGAR, offset and score, and so must the
 * prefix aligner when it has nothing to anchor on or is told to fall back. Fixed cases pin down
 * the extra results, the tie marks and the anchor shift. Successful alignments go through run(),
 * which flattens a result into plain values.
 */
#include "algo/pairhmm/sw/swprefix.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "algo/pairhmm/sw/swalterpath.h"
#include "algo/pairhmm/sw/swpairwise.h"

using namespace SMITHWATERMAN;

namespace {

struct Aligned {
    std::string cigar;
    int offset, score;
    int tieMarkA, tieMarkB, anchorShift;
};

Aligned run(SmithWaterman& aligner, const std::string& ref, const std::string& alt,
            const SWParameters& params = defaultSWParameters)
{
    Cigar cigar;
    // The result writes through a pointer to the local cigar, so the CIGAR is turned into a string
    // before that local goes out of scope.
    SWAlignmentResult result(&cigar);
    aligner.align(result, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), params);
    return {cigarToString(cigar), result.offset, result.score, result.tieMarkA, result.tieMarkB, result.anchorShift};
}

// The CIGARs expected below count the padding too: eight bases padded on both sides align as 28M,
// ten more for each side.
std::string pad(const std::string& s)
{
    return swPadding + s + swPadding;
}

}  // namespace

TEST(SWPairwiseAlignmentWithAlterPath, MarksTiesOnThePath)
{
    // Insertion and deletion are not marked alike: 8M3I8M expects tieMarkB 1, 8M3D8M expects 0.
    // The GGG sits between two A's, so the gap cannot slide and has one best place.
    struct Case {
        const char* what;
        int strategy;
        std::string ref, alt;
        const char* cigar;
        int tieMarkB;
    } cases[] = {
        {"plain matches", GAPPED_START, "ACGTACGTAC", "ACGTACGTAC", "10M", 0},
        {"insertion step", GAPPED_START, "ACGTTGCAACGTTGCA", "ACGTTGCAGGGACGTTGCA", "8M3I8M", 1},
        {"deletion step", GLOBAL, "ACGTTGCAGGGACGTTGCA", "ACGTTGCAACGTTGCA", "8M3D8M", 0},
        // The leading rest written at the end of the traceback carries no mark.
        {"leading deletion", GAPPED_START, "TTTTTTACGTACGTAC", "ACGTACGTAC", "6D10M", 0},
        {"leading insertion", GLOBAL, "ACGTACGTAC", "GGGGGGACGTACGTAC", "6I10M", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SWPairwiseAlignmentWithAlterPath aligner(c.strategy, false);
        Aligned a = run(aligner, c.ref, c.alt);
        EXPECT_EQ(a.cigar, c.cigar);
        EXPECT_EQ(a.tieMarkB, c.tieMarkB);
        EXPECT_EQ(a.tieMarkA, 0);
        EXPECT_EQ(a.offset, 0);
    }
    // A diagonal that ties with the better gap: 'A' against 'C' where the
    // mismatch costs as much as the gap pair.
    SWPairwiseAlignmentWithAlterPath aligner(GLOBAL, false);
    // With these parameters one mismatch costs 2, and a one-base insertion plus a one-base
    // deletion costs 1 + 1, so both routes score -2. The CIGAR keeps the diagonal and the mark
    // records the tie.
    Aligned tie = run(aligner, "A", "C", SWParameters{1, -2, -1, -1});
    EXPECT_EQ(tie.cigar, "1M");
    EXPECT_EQ(tie.tieMarkB, 1);
}

TEST(SWPairwiseAlignmentWithAlterPath, GapsOfAThousandBasesAndMore)
{
    // Marks live apart from gap lengths, so long gaps are read as gaps.
    std::string flank = "ACGTTGCAAGCTTCGA";
    for (int length : {999, 1000, 2000, 2500}) {
        // The flank starts and ends with A, so the run of G has a single best place and the
        // expected CIGAR is exact.
        std::string ref = flank + flank, alt = flank + std::string(length, 'G') + flank;
        SWPairwiseAlignmentWithAlterPath aligner(GLOBAL, false);
        Aligned ins = run(aligner, ref, alt);
        EXPECT_EQ(ins.cigar, "16M" + std::to_string(length) + "I16M");
        EXPECT_EQ(ins.tieMarkA, 0);
        EXPECT_EQ(ins.tieMarkB, 1);
        // The same aligner runs again with the sequences swapped, so a mark left over from the
        // insertion would show up as a wrong tieMarkB here.
        Aligned del = run(aligner, alt, ref);
        EXPECT_EQ(del.cigar, "16M" + std::to_string(length) + "D16M");
        EXPECT_EQ(del.tieMarkA, 0);
        EXPECT_EQ(del.tieMarkB, 0);
    }
}

TEST(SWPairwiseAlignmentWithAlterPath, SameAlignmentsAsThePlainAligner)
{
    std::mt19937 rng(7);
    const char* letters = "ACGT";
    for (int trial = 0; trial < 2000; trial++) {
        std::string ref, alt;
        for (int k = 1 + rng() % 20; k > 0; k--)
            ref += letters[rng() % 4];
        for (int k = 1 + rng() % 20; k > 0; k--)
            alt += letters[rng() % 4];
        for (int strategy : {SOFTCLIP, GLOBAL, GAPPED_START, UNCLIPPED}) {
            SWPairwiseAlignment plain(strategy);
            SWPairwiseAlignmentWithAlterPath marking(strategy, false);
            Aligned a = run(plain, ref, alt), b = run(marking, ref, alt);
            EXPECT_EQ(a.cigar, b.cigar) << ref << " " << alt << " " << strategy;
            EXPECT_EQ(a.offset, b.offset);
            EXPECT_EQ(a.score, b.score);
        }
    }
}

TEST(SWPairwiseAlignmentPrefix, AnchoredCases)
{
    // In the run case, ten padding bases and the G give 11M, the extra A goes in at the left end
    // of the run, and AAAT with its padding gives 14M. Under GLOBAL the two prefix cases differ:
    // three unused reference bases add nothing to 7M, while three unused alternate bases become
    // 3I.
    struct Case {
        const char* what;
        int strategy;
        std::string ref, alt;
        const char* cigar;
        int offset, anchorShift;
    } cases[] = {
        {"identical padded", SOFTCLIP, pad("ACGTTGCA"), pad("ACGTTGCA"), "28M", 0, 0},
        {"insertion at the left end of a run", SOFTCLIP, pad("GAAAT"), pad("GAAAAT"), "11M1I14M", 0, 1},
        {"deletion between anchors", SOFTCLIP, pad("ACGTTGCATTCA"), pad("ACGTTCATTCA"), "15M1D16M", 0, 1},
        {"SNP between anchors", SOFTCLIP, pad("ACGTTGCATTCA"), pad("ACGTTCCATTCA"), "32M", 0, 0},
        {"alternate is a prefix", GLOBAL, "ACGTACGTAA", "ACGTACG", "7M", 0, 0},
        {"reference is a prefix", GLOBAL, "ACGTACG", "ACGTACGTAA", "7M3I", 0, 0},
        {"gapped start: no suffix anchor", GAPPED_START, "ACGTACGTTGCA", "ACGTACGGTTGCA", "6M1I6M", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SWPairwiseAlignmentPrefix aligner(c.strategy);
        Aligned a = run(aligner, c.ref, c.alt);
        EXPECT_EQ(a.cigar, c.cigar);
        EXPECT_EQ(a.offset, c.offset);
        EXPECT_EQ(a.anchorShift, c.anchorShift);
    }
}

TEST(SWPairwiseAlignmentPrefix, PlainAlignmentWhenNotAnchored)
{
    // The first pair is the deletion case of AnchoredCases without its padding, which is enough to
    // require the plain result.
    struct Case {
        const char* what;
        std::string ref, alt;
    } cases[] = {
        {"no padding", "ACGTTGCATTCA", "ACGTTCATTCA"},
        {"length difference as large as the prefix", pad("ACG"), "NNNNNNNNNNACGTTTTTTTTTTTTTTTTTTTTTTTTT"},
        {"nothing in common at the start", "TTTTACGT", "GGACGT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SWPairwiseAlignmentPrefix prefix(SOFTCLIP);
        SWPairwiseAlignment plain(SOFTCLIP);
        Aligned a = run(prefix, c.ref, c.alt), b = run(plain, c.ref, c.alt);
        EXPECT_EQ(a.cigar, b.cigar);
        EXPECT_EQ(a.offset, b.offset);
        EXPECT_EQ(a.score, b.score);
    }
}

TEST(SWPairwiseAlignmentPrefix, FallbackOnFlags)
{
    SWPairwiseAlignmentPrefix prefix(SOFTCLIP);
    prefix.fallbackOnFlags = true;
    SWPairwiseAlignment plain(SOFTCLIP);
    // This pair yields anchorShift 1 in AnchoredCases, so it is one that raises a flag and sets
    // off the fallback.
    std::string ref = pad("GAAAT"), alt = pad("GAAAAT");
    Aligned a = run(prefix, ref, alt), b = run(plain, ref, alt);
    EXPECT_EQ(a.cigar, b.cigar);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.score, b.score);
    EXPECT_EQ(a.anchorShift + a.tieMarkA + a.tieMarkB, 0);
}

TEST(SWPairwiseAlignmentPrefix, AnchorBaseTests)
{
    // With anchor 2 in GAT against GAAT, the inserted alt[2] is A, as is alt[1], the last anchor
    // base, so the gap could also sit one base earlier and shift is true. In GACT the inserted
    // base is C and shift is false. In the matching suffix case the inserted alt[1] equals alt[2],
    // where the suffix starts.
    struct Case {
        const char* what;
        bool prepend;
        Cigar cigar;
        int anchor;
        std::string ref, alt;
        bool shift;
        const char* after;
    } cases[] = {
        {"insertion repeating the anchor base", true, {makeCigarWord(CIGAR_INS, 1)}, 2, "GAT", "GAAT", true, "2M1I"},
        {"insertion of another base", true, {makeCigarWord(CIGAR_INS, 1)}, 2, "GAT", "GACT", false, "2M1I"},
        {"deletion repeating the anchor base", true, {makeCigarWord(CIGAR_DEL, 1)}, 2, "GAAT", "GAT", true, "2M1D"},
        {"merged with a leading match", true, {makeCigarWord(CIGAR_MATCH, 3)}, 2, "GAAT", "GAAT", false, "5M"},
        {"nothing for an empty anchor", true, {makeCigarWord(CIGAR_INS, 1)}, 0, "GAT", "GAAT", false, "1I"},
        {"suffix after an insertion", false, {makeCigarWord(CIGAR_INS, 1)}, 2, "GAT", "GAAT", true, "1I2M"},
        {"suffix after a deletion", false, {makeCigarWord(CIGAR_DEL, 1)}, 2, "GAAT", "GAT", true, "1D2M"},
        {"suffix test before the start is false", false, {makeCigarWord(CIGAR_INS, 3)}, 1, "AT", "GGGT", false, "3I1M"},
    };
    // Taken by non-const reference because the helpers edit the case's cigar in place, and the
    // second check then reads it.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool shift = c.prepend ? prependAnchorMatch(c.cigar, c.anchor, c.ref.data(), (int)c.ref.size(), c.alt.data(),
                                                    (int)c.alt.size())
                               : appendAnchorMatch(c.cigar, c.anchor, c.ref.data(), (int)c.ref.size(), c.alt.data(),
                                                   (int)c.alt.size());
        EXPECT_EQ(shift, c.shift);
        EXPECT_EQ(cigarToString(c.cigar), c.after);
    }
}

TEST(SWPairwiseAlignmentPrefix, EmptyInputs)
{
    SWPairwiseAlignmentPrefix prefix;
    Cigar cigar;
    SWAlignmentResult result(&cigar);
    EXPECT_THROW(prefix.align(result, "", 0, "A", 1, defaultSWParameters), std::runtime_error);
    EXPECT_THROW(prefix.align(result, "A", 1, "", 0, defaultSWParameters), std::runtime_error);
}

TEST(SWCigar, AppendMergesAndSkipsEmpty)
{
    Cigar cigar;
    appendCigarElement(cigar, SW_STEP_DIAGONAL, 3);
    appendCigarElement(cigar, SW_STEP_DIAGONAL, 2);
    // Lengths of 0 and -1 must add no element; the clip after them then starts a new one, giving
    // 5M4S.
    appendCigarElement(cigar, SW_STEP_HORIZONTAL, 0);
    appendCigarElement(cigar, SW_STEP_VERTICAL, -1);
    appendCigarElement(cigar, SW_STEP_CLIP, 4);
    EXPECT_EQ(cigarToString(cigar), "5M4S");
    char* copy = newStringCopy("ACGT", 2);
    EXPECT_STREQ(copy, "AC");
    delete[] copy;
    // Length 0 still returns an allocated, terminated string, which the caller frees with
    // delete[].
    copy = newStringCopy("ACGT", 0);
    EXPECT_STREQ(copy, "");
    delete[] copy;
}
