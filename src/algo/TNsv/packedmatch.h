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
#include <cstring>
#include <utility>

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

// 8 bytes from p, at any alignment.
[[gnu::always_inline]] inline uint64_t loadBytes(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Whether the ov (>= 1) bases of seq2 from base s2 equal those of seq1
// from base first1. The words are little-endian, so each array's bases
// are one stream of 2-bit codes, 4 to a byte: 8 bytes read from the byte
// holding a run's base k give bases k to k + 28 of the run (29 at least,
// whatever its place in the byte). The run starting further into its byte
// (a) is shifted down to the other's (b) place, so one shift lines up each
// window of 29 bases; windows step 7 bytes, as long as their last base
// lies in the overlap (then so do the bytes read), and a last window read
// back from the overlap's last byte in each array covers its last 29
// bases. Only bytes of the words holding compared bases are read.
// Overlaps under 29 bases are compared base by base.
[[gnu::always_inline]] inline bool overlapAgrees(const BASE_BIN_TYPE* seq1, size_t first1, const BASE_BIN_TYPE* seq2,
                                                 size_t s2, size_t ov)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "packed words read as a byte stream");
    constexpr size_t window = 29;
    if (ov < window)
        return extendForwardBases(seq1, first1, 0, seq2, (long long)s2, (long long)ov) == ov;
    const auto* a = reinterpret_cast<const unsigned char*>(seq1) + first1 / 4;
    const auto* b = reinterpret_cast<const unsigned char*>(seq2) + s2 / 4;
    unsigned ca = 2 * unsigned(first1 % 4), cb = 2 * unsigned(s2 % 4);
    if (ca < cb) {
        std::swap(a, b);
        std::swap(ca, cb);
    }
    const unsigned d = ca - cb;
    // A window's bits from cb to cb + 57; in the first, the bits below cb
    // hold bases before the runs.
    const uint64_t keep = ~uint64_t(0) >> (6 - cb);
    if (((loadBytes(a) >> d) ^ loadBytes(b)) & keep & (~uint64_t(0) << cb))
        return false;
    for (size_t j = 7; 4 * j + window <= ov; j += 7)
        if (((loadBytes(a + j) >> d) ^ loadBytes(b + j)) & keep)
            return false;
    // The last bases, from each run's last byte down: the last base moved
    // to the top two bits.
    const size_t ea = ca / 2 + ov - 1, eb = cb / 2 + ov - 1;
    const uint64_t x =
        (loadBytes(a + ea / 4 - 7) << (6 - 2 * (ea % 4))) ^ (loadBytes(b + eb / 4 - 7) << (6 - 2 * (eb % 4)));
    return x >> 6 == 0;
}

// checkPartialMatch2's arguments, handed whole to the general comparison:
// made before the inline pass, so that none of them is held in a register
// through it (the general comparison reads them again from here).
struct PartialMatchCall {
    const BASE_BIN_TYPE* seq1;
    size_t len1, off1;
    const BASE_BIN_TYPE* seq2;
    size_t len2;
    int shift;
    unsigned minOverlap, break1, break2, minSide;
    unsigned *start1, *start2;
    int* overlap;
    unsigned *forward, *backward;
};

// Every other case, called by checkPartialMatch2 once it has set start1,
// start2 and overlap and turned away a pair out of range.
bool partialMatchGeneral(const PartialMatchCall& call);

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
// decided here by one pass over its bases, 29 at a time, without a call.
// The first window that differs hands the pair to the general comparison,
// which compares an overlap of up to 16 words whole into its word
// differences and a longer one from the breaks outwards (both give the
// same outputs).
[[gnu::always_inline]] inline bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, size_t len1, size_t off1,
                                                      const BASE_BIN_TYPE* seq2, size_t len2, int shift,
                                                      unsigned& start1, unsigned& start2, int& overlap,
                                                      unsigned minOverlap, unsigned break1, unsigned break2,
                                                      unsigned minSide, unsigned& forward, unsigned& backward)
{
    const packedmatch_detail::PartialMatchCall call{seq1,    len1,       off1,     seq2,     len2,
                                                    shift,   minOverlap, break1,   break2,   minSide,
                                                    &start1, &start2,    &overlap, &forward, &backward};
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
    return packedmatch_detail::partialMatchGeneral(call);
}

}  // namespace tnsv

#endif
