#ifndef ALGO_TNSV_PACKEDMATCH_H
#define ALGO_TNSV_PACKEDMATCH_H

// Comparison of two packed sequences (see packedsequence.h) 32 bases at a
// time: how far two runs of bases agree from a start going up or down, and
// the partial-match test that decides whether two clipped reads overlap
// across a junction at a given shift. Every candidate pair of clipped points
// passes through these, so they read whole words, stop at the first
// differing word and build nothing.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "algo/TNsv/packedsequence.h"

namespace tnsv {

// The number of consecutive equal bases from base offA + posA of `a` and
// base posB of `b` going up (forward) or down (backward, the start bases
// included), at most maxLen; 0 when maxLen <= 0 (the positions are then not
// read). Every base compared must lie inside its array, and no word beyond
// those holding them is read. The loop goes through b's words; a's bases
// facing one are one word of a when the start bases sit at the same place
// in their words, else the joined parts of two neighbouring words (a's
// start further in its word than b's, or b's further than a's: the same
// join, one word apart).
unsigned extendForward(const BASE_BIN_TYPE* a, size_t offA, long long posA, const BASE_BIN_TYPE* b, long long posB,
                       long long maxLen);
unsigned extendBackward(const BASE_BIN_TYPE* a, size_t offA, long long posA, const BASE_BIN_TYPE* b, long long posB,
                        long long maxLen);

// The same, base by base: for overlaps shorter than a word.
unsigned extendForwardBases(const BASE_BIN_TYPE* a, size_t offA, long long posA, const BASE_BIN_TYPE* b, long long posB,
                            long long maxLen);
unsigned extendBackwardBases(const BASE_BIN_TYPE* a, size_t offA, long long posA, const BASE_BIN_TYPE* b,
                             long long posB, long long maxLen);

namespace packedmatch_detail {

// Whether the ov (>= 1) bases of seq2 from base s2 equal those of seq1
// from base first1, a word of seq2 at a time. The view of seq1 facing a
// word of seq2 joins the upper part of one word of seq1 with the lower part
// of the next, `sh` bits apart (0 when both runs start at the same place in
// their words: the next word then adds nothing). Only the words holding
// compared bases are read; where a view reaches a word beyond them, the
// nearest one stands in (its bases face none of the overlap and are masked
// off).
[[gnu::always_inline]] inline bool overlapAgrees(const BASE_BIN_TYPE* seq1, size_t first1, const BASE_BIN_TYPE* seq2,
                                                 size_t s2, size_t ov)
{
    const unsigned r1 = unsigned(first1 % BASE_PER_DATA), r2 = unsigned(s2 % BASE_PER_DATA);
    // Words of each run after its first.
    const size_t n1 = (r1 + ov - 1) / BASE_PER_DATA, n2 = (r2 + ov - 1) / BASE_PER_DATA;
    const BASE_BIN_TYPE* a = seq1 + first1 / BASE_PER_DATA;
    const BASE_BIN_TYPE* const b = seq2 + s2 / BASE_PER_DATA;
    const unsigned sh = 2 * ((r1 - r2) % BASE_PER_DATA);
    // The upper word's part as a product: the loop keeps one shift count,
    // and the factor is 0 where the shift is 0.
    const uint64_t lift = (uint64_t(1) << (63 - sh)) << 1;
    auto join = [sh, lift](uint64_t low, uint64_t high) { return (low >> sh) | high * lift; };
    const uint64_t lastMask = ~uint64_t(0) >> (2 * (BASE_PER_DATA - 1 - (r2 + ov - 1) % BASE_PER_DATA));
    // The view facing b[i] joins a[i - back] and the word after: seq2's run
    // starting further in its word than seq1's reaches one word back, below
    // the run (a[0] stands in for it).
    const size_t back = r1 < r2;
    uint64_t high = a[std::min(1 - back, n1)];
    const uint64_t x = (join(a[0], high) ^ b[0]) & (~uint64_t(0) << (2 * r2));
    if (n2 == 0)
        return (x & lastMask) == 0;
    if (x)
        return false;
    // The words between hold only bases of the overlap, and so do the two
    // words of seq1 each faces.
    a += 2 - back;
    for (size_t i = 1; i < n2; ++i) {
        const uint64_t low = high;
        high = *a++;
        if (join(low, high) ^ b[i])
            return false;
    }
    // The last view's upper word is a[0] unless that lies past seq1's run.
    return ((join(high, a[-std::ptrdiff_t(n2 + 1 - back > n1)]) ^ b[n2]) & lastMask) == 0;
}

// Every other case, called by checkPartialMatch2 once it has set start1,
// start2 and overlap and turned away a pair out of range.
bool partialMatchGeneral(const BASE_BIN_TYPE* seq1, size_t len1, size_t off1, const BASE_BIN_TYPE* seq2, size_t len2,
                         int shift, unsigned& start1, unsigned& start2, int& overlap, unsigned minOverlap,
                         unsigned break1, unsigned break2, unsigned minSide, unsigned& forward, unsigned& backward);

}  // namespace packedmatch_detail

// Whether seq1 (len1 bases from base off1 of its words) and seq2 (len2
// bases) fail to match at `shift`, base i of seq1 facing base i - shift of
// seq2: true means rejected. start1, start2 and overlap receive where the
// overlap starts in each and its length; forward and backward the bases
// matched after and before break2 of seq2 (for a full match, the bases of
// the overlap after and before break1 of seq1). An overlap below minOverlap
// is rejected before any base is read; one shorter than a word is compared
// base by base. Breaks beyond their sequence's length are rejected.
//
// Inline, for the case every caller ends with: an overlap of a word or more
// whose bases all agree is a full match whatever the breaks, so it is
// decided here by one pass over its words, without a call. The first word
// that differs hands the pair to the general comparison, which compares an
// overlap of up to 16 words whole into its word differences and a longer
// one from the breaks outwards (both give the same outputs).
[[gnu::always_inline]] inline bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, size_t len1, size_t off1,
                                                      const BASE_BIN_TYPE* seq2, size_t len2, int shift,
                                                      unsigned& start1, unsigned& start2, int& overlap,
                                                      unsigned minOverlap, unsigned break1, unsigned break2,
                                                      unsigned minSide, unsigned& forward, unsigned& backward)
{
    using ll = long long;
    const ll l1 = ll(len1), l2 = ll(len2), s = shift;
    const ll s1 = std::max<ll>(s, 0), s2 = std::max<ll>(-s, 0);
    const ll ov = std::min(l1 - s1, l2 - s2);
    start1 = unsigned(s1);
    start2 = unsigned(s2);
    overlap = int(ov);
    if (ov < ll(minOverlap) || s1 >= l1 || s2 >= l2 || ll(break1) > l1 || ll(break2) > l2)
        return true;
    // Every base of the overlap agreeing, both runs from break2 reach the
    // overlap's ends (a break beyond it leaves one run the whole overlap).
    if (__builtin_expect(ov >= ll(BASE_PER_DATA) &&
                             packedmatch_detail::overlapAgrees(seq1, off1 + size_t(s1), seq2, size_t(s2), size_t(ov)),
                         1)) {
        const ll b1 = break1;
        forward = unsigned(std::max(ov + s1, b1) - b1);
        backward = b1 >= s1 ? unsigned(b1 - s1) : 0;
        return false;
    }
    return packedmatch_detail::partialMatchGeneral(seq1, len1, off1, seq2, len2, shift, start1, start2, overlap,
                                                   minOverlap, break1, break2, minSide, forward, backward);
}

}  // namespace tnsv

#endif
