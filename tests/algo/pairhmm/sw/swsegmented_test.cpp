/*
 * Checks alignSegmented(), which reuses rows kept in a scratch buffer, against a full SOFTCLIP
 * alignment of the same pair. The random tests make a window and haplotypes; checkSortedList()
 * sorts these and derives b, c, d and e from the prefix and suffix each one shares with its
 * neighbours. Calls on one list must run in order with one scratch, since a call may rely on rows
 * left by the one before. Fixed inputs cover single calls and refused ones.
 */
#include "algo/pairhmm/sw/swsegmented.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/pairhmm/sw/swpairwise.h"

using namespace SMITHWATERMAN;

namespace {

struct Aligned {
    std::string cigar;
    int offset, score;
    bool operator==(const Aligned& o) const { return cigar == o.cigar && offset == o.offset && score == o.score; }
};

std::ostream& operator<<(std::ostream& os, const Aligned& a)
{
    return os << a.cigar << " at " << a.offset << " score " << a.score;
}

Aligned full(const std::string& ref, const std::string& alt)
{
    // A new aligner each time keeps the expected value independent of earlier calls.
    SWPairwiseAlignment aligner(SOFTCLIP);
    Cigar cigar;
    SWAlignmentResult result(&cigar);
    aligner.align(result, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), defaultSWParameters);
    return {cigarToString(cigar), result.offset, result.score};
}

// Aligner and scratch belong to the caller, because what one call leaves in the buffers is input
// for the next.
Aligned segmented(SWPairwiseAlignment& aligner, const SWSegmentScratch& scratch, const std::string& ref,
                  const std::string& alt, int b, int c, int d, int e)
{
    Cigar cigar;
    SWAlignmentResult result(&cigar);
    aligner.alignSegmented(result, ref.data(), (int)ref.size(), alt.data(), (int)alt.size(), defaultSWParameters,
                           scratch.buffers(), b, c, d, e);
    EXPECT_EQ(result.refEnd, -1);
    EXPECT_EQ(result.altEnd, -1);
    return {cigarToString(cigar), result.offset, result.score};
}

std::string pad(const std::string& s)
{
    return swPadding + s + swPadding;
}

size_t commonPrefix(const std::string& a, const std::string& b)
{
    size_t k = 0;
    while (k < a.size() && k < b.size() && a[k] == b[k])
        k++;
    return k;
}

size_t commonSuffix(const std::string& a, const std::string& b, size_t limit)
{
    size_t k = 0;
    while (k < limit && k < a.size() && k < b.size() && a[a.size() - 1 - k] == b[b.size() - 1 - k])
        k++;
    return k;
}

// Aligns sorted haplotypes as the assembler does, sharing rows with the
// previous one, and checks every result against a full alignment.
void checkSortedList(const std::string& window, std::vector<std::string> haps, std::mt19937& rng)
{
    std::sort(haps.begin(), haps.end());
    haps.erase(std::unique(haps.begin(), haps.end()), haps.end());
    size_t longest = 0;
    for (auto& h : haps)
        longest = std::max(longest, h.size());
    SWSegmentScratch scratch;
    scratch.reserve((int)window.size() + 20, (int)longest + 20);
    SWPairwiseAlignment aligner(SOFTCLIP);
    const std::string ref = pad(window);
    const int P = (int)swPadding.size();
    std::vector<int> pre(haps.size(), 0), suf(haps.size(), 0);
    for (size_t i = 0; i + 1 < haps.size(); i++) {
        pre[i] = (int)commonPrefix(haps[i], haps[i + 1]);
        // Prefix and suffix must not overlap, and at least one base of the shorter haplotype stays
        // outside the suffix. For ACCT and ACT the prefix is 2 and the limit is 3 - 2 - 1 = 0, so
        // the T they share at the end is not counted. The limit is -1 when one haplotype is a
        // prefix of the other, hence the clamp to 0.
        int limit = (int)std::min(haps[i].size(), haps[i + 1].size()) - pre[i] - 1;
        suf[i] = (int)commonSuffix(haps[i], haps[i + 1], (size_t)std::max(limit, 0));
    }
    bool previousKept = false;
    for (size_t i = 0; i < haps.size(); i++) {
        const std::string alt = pad(haps[i]);
        const int n = (int)alt.size();
        // The tail shared with the next haplotype, padding included; the last haplotype has none,
        // and c then covers the whole alt. With n = 40 and a shared suffix of 9, e is 19 and c is
        // 21.
        int e = i + 1 < haps.size() ? P + suf[i] : 0;
        int c = e > 2 ? n - e : n;
        // Taken from the pair before this one. If the previous result was rejected, b = 0 and d =
        // 1 say that nothing is shared.
        int b = previousKept ? P + pre[i - 1] : 0;
        int d = previousKept ? P + suf[i - 1] : 1;
        SCOPED_TRACE("window " + window + " haplotype " + haps[i] + " b " + std::to_string(b) + " c " +
                     std::to_string(c) + " d " + std::to_string(d) + " e " + std::to_string(e));
        EXPECT_EQ(segmented(aligner, scratch, ref, alt, b, c, d, e), full(ref, alt));
        // Callers start afresh after a result they reject.
        previousKept = rng() % 8 != 0;
    }
}

std::string randomBases(std::mt19937& rng, int len, const char* letters = "ACGT")
{
    std::string s;
    int k = (int)strlen(letters);
    for (int i = 0; i < len; i++)
        s += letters[rng() % k];
    return s;
}

std::string withEvents(std::mt19937& rng, std::string s, int events)
{
    // Erasing can shorten the string to nothing, which ends the loop and is why the caller drops
    // empty haplotypes.
    for (int k = 0; k < events && s.size() > 2; k++) {
        int pos = rng() % s.size();
        switch (rng() % 4) {
        case 0:
            // May pick the base already there; checkSortedList() removes the duplicates this can
            // leave.
            s[pos] = "ACGT"[rng() % 4];
            break;
        case 1:
            s.insert(pos, randomBases(rng, 1 + rng() % 6));
            break;
        case 2:
            s.erase(pos, 1 + rng() % 6);
            break;
        case 3:
            // Copies the bases at pos in front of themselves: at position 2 of GACT with length 2,
            // the result is GACTCT.
            s.insert(pos, s.substr(pos, 1 + rng() % 4));
            break;  // a repeat unit
        }
    }
    return s;
}

}  // namespace

TEST(SWSegmented, SortedPaddedListsEqualFullAlignments)
{
    std::mt19937 rng(1213);
    for (int trial = 0; trial < 300; trial++) {
        // Low-complexity windows make ties between paths common.
        std::string window = randomBases(rng, 20 + rng() % 60, trial % 3 == 0 ? "AC" : "ACGT");
        std::vector<std::string> haps{window};
        int count = 2 + rng() % 10;
        for (int k = 0; k < count; k++)
            haps.push_back(withEvents(rng, window, 1 + rng() % 3));
        haps.erase(std::remove_if(haps.begin(), haps.end(), [](const std::string& h) { return h.empty(); }),
                   haps.end());
        checkSortedList(window, haps, rng);
        if (HasFailure())
            break;
    }
}

TEST(SWSegmented, UnrelatedHaplotypes)
{
    std::mt19937 rng(99);
    for (int trial = 0; trial < 100; trial++) {
        std::string window = randomBases(rng, 10 + rng() % 40);
        std::vector<std::string> haps;
        for (int k = 0; k < 6; k++)
            haps.push_back(randomBases(rng, 1 + rng() % 50));
        checkSortedList(window, haps, rng);
        if (HasFailure())
            break;
    }
}

TEST(SWSegmented, SingleCalls)
{
    const std::string window = "ACGTTGCAATCGGATCCATG";
    SWSegmentScratch scratch;
    scratch.reserve((int)window.size() + 20, 80);
    SWPairwiseAlignment aligner(SOFTCLIP);
    const std::string ref = pad(window);
    // Nothing shared, no backward part: a plain forward alignment.
    std::string alt = pad("ACGTTGCAATGGATCCATG");
    EXPECT_EQ(segmented(aligner, scratch, ref, alt, 0, (int)alt.size(), 1, 0), full(ref, alt));
    // The next haplotype differs by one SNP in the middle: forward rows of the
    // shared prefix and backward rows of the shared suffix are reused.
    std::string first = pad("ACGTTGCAATCGGATCCATG"), second = pad("ACGTTGCAATTGGATCCATG");
    EXPECT_EQ(segmented(aligner, scratch, ref, first, 0, (int)first.size() - 19, 1, 19), full(ref, first));
    // b = 20 is ten padding bases plus the ten before the SNP, and 19 is the nine after it plus
    // padding. This call needs the rows the previous one left in scratch, so the two cannot be
    // swapped.
    EXPECT_EQ(segmented(aligner, scratch, ref, second, 20, (int)second.size(), 19, 0), full(ref, second));
    // An end in the last column above the join row that beats every path
    // through it: the haplotype's tail is clipped.
    std::string tail = ref + "GGGGGGGGGGGGGGG";
    Aligned a = segmented(aligner, scratch, ref, tail, 0, (int)tail.size() - 15, 1, 15);
    // The 40 matches give 8000, 200 each, and the 15 trailing G's are clipped at no cost.
    EXPECT_EQ(a, (Aligned{"40M15S", 0, 8000}));
    EXPECT_EQ(a, full(ref, tail));
}

TEST(SWSegmented, OnlySoftClip)
{
    SWSegmentScratch scratch;
    scratch.reserve(30, 30);
    SWPairwiseAlignment aligner(GLOBAL);
    Cigar cigar;
    SWAlignmentResult result(&cigar);
    try {
        aligner.alignSegmented(result, "ACGT", 4, "ACGT", 4, defaultSWParameters, scratch.buffers(), 0, 4, 1, 0);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Should not use overhand_strategy other than SOFTCLIP");
    }
    // After the refusal the result must hold no partial alignment: an empty cigar, offset -1 and
    // score 0.
    EXPECT_TRUE(cigar.empty());
    EXPECT_EQ(result.offset, -1);
    EXPECT_EQ(result.score, 0);
    // Buffers too small for the sequences are refused, not overrun.
    SWPairwiseAlignment soft(SOFTCLIP);
    // The scratch was reserved for 30 by 30, so a reference of 40 does not fit; the error type
    // differs from that of the wrong strategy.
    std::string longer(40, 'A');
    EXPECT_THROW(
        soft.alignSegmented(result, longer.data(), 40, "ACGT", 4, defaultSWParameters, scratch.buffers(), 0, 4, 1, 0),
        std::invalid_argument);
}
