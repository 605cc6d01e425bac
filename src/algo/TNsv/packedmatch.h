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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

// Two runs of n >= 29 bases, from base start1 of seq1 and base start2 of seq2,
// read as byte streams: the words are little-endian, so each array's bases
// are one stream of 2-bit codes, 4 to a byte, and 8 bytes read from the
// byte holding a run's base k give bases k to k + 28 of the run (29 at
// least, whatever its place in the byte). A window is the XOR of 8 bytes of
// each run lined up, 29 bases in its low 58 bits (the bits above it hold
// anything). The first window reads each run from its first byte, moved
// down to bit 0; the windows after it follow seq2's bytes from its run's
// first byte, 7 bytes (28 bases) apart, seq1's facing bases read from the
// byte holding the one facing the window's first base and moved down by
// one shift for all, as long as their 29th base lies in the runs (then so
// do the bytes read); the last reads each run back from its last byte.
// Together they cover the runs in order, and only bytes of the words
// holding compared bases are read.
struct RunWindows {
    static constexpr size_t window = 29;
    const unsigned char *bytes1, *bytes2;
    size_t start1, start2, n;

    RunWindows(const BASE_BIN_TYPE* seq1, size_t start1, const BASE_BIN_TYPE* seq2, size_t start2, size_t n)
        : bytes1(reinterpret_cast<const unsigned char*>(seq1)), bytes2(reinterpret_cast<const unsigned char*>(seq2)),
          start1(start1), start2(start2), n(n)
    {
        static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "packed words read as a byte stream");
    }
    // The bit of base i in the byte holding it.
    static unsigned placeBits(size_t i) { return unsigned(2 * i) & 6; }
    // Bases 0 to 28, base 0 at bit 0.
    uint64_t first() const
    {
        return (loadBytes(bytes1 + start1 / 4) >> placeBits(start1)) ^
               (loadBytes(bytes2 + start2 / 4) >> placeBits(start2));
    }
    // Bases n - 29 to n - 1, base n - 29 at bit 0: each run's last byte is
    // the last read, its last base moved down to bits 56 and 57.
    uint64_t last() const
    {
        const size_t e1 = start1 + n - 1, e2 = start2 + n - 1;
        return (loadBytes(bytes1 + (e1 / 4 - 7)) >> placeBits(e1)) ^
               (loadBytes(bytes2 + (e2 / 4 - 7)) >> placeBits(e2));
    }
    // The windows between: window j (j = 7, 14, ... up to most()) holds
    // bases 4 j - place() to 4 j - place() + 28; the last one possible is
    // read from the bytes of seq2 the last window is read from.
    size_t place() const { return start2 % 4; }
    size_t most() const { return (start2 + n - 1) / 4 - 7 - start2 / 4; }
    // seq1's byte facing seq2's byte j is byte `facing` + j: one before its
    // run's first byte at j = 0 when the run's first base is nearer its
    // byte's start than seq2's, past it from j = 1 on.
    struct Between {
        const unsigned char *bytes1, *b;
        size_t facing;
        unsigned shift;
        uint64_t at(size_t j) const { return (loadBytes(bytes1 + (facing + j)) >> shift) ^ loadBytes(b + j); }
    };
    Between between() const
    {
        const unsigned bit1 = placeBits(start1), bit2 = placeBits(start2);
        return {bytes1, bytes2 + start2 / 4, start1 / 4 - (bit1 < bit2), (bit1 - bit2) & 6};
    }
};

// Whether the ov (>= 29) bases of seq2 from base s2 equal those of seq1
// from base first1, window by window (RunWindows).
[[gnu::always_inline]] inline bool overlapAgreesWindows(const BASE_BIN_TYPE* seq1, size_t first1,
                                                        const BASE_BIN_TYPE* seq2, size_t s2, size_t ov)
{
    const RunWindows runs(seq1, first1, seq2, s2, ov);
    if ((runs.first() | runs.last()) << 6)
        return false;
    const RunWindows::Between between = runs.between();
    const size_t most = runs.most();
#if defined(__SSE2__)
    // From about 92 bases on, the windows between go 16 bytes of seq2 a
    // step from byte 7, the last step ending at byte most + 6 (the last
    // window covers the rest); seq1's facing bytes are joined whole from
    // two reads a byte apart in each 8-byte half, (x >> shift) | (y << (8 -
    // shift)) (the bits each read lacks are the other's), so all 64 bases
    // of a step compare. The reads stay inside the runs' bytes. The steps'
    // work goes to the vector units, beside the integer work of the rest.
    if (most >= 16) {
        const __m128i down = _mm_cvtsi32_si128(int(between.shift)), up = _mm_cvtsi32_si128(8 - int(between.shift));
        const auto step = [&](size_t j) {
            const unsigned char* a = between.bytes1 + (between.facing + j);
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
            const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + 1));
            return _mm_xor_si128(_mm_or_si128(_mm_srl_epi64(x, down), _mm_sll_epi64(y, up)),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(between.b + j)));
        };
        __m128i any = step(most - 9);
        for (size_t j = 7; j < most - 9; j += 16)
            any = _mm_or_si128(any, step(j));
        return _mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xffff;
    }
#endif
    // Two windows a step: one branch for both.
    size_t j = 7;
    for (; j + 7 <= most; j += 14)
        if ((between.at(j) | between.at(j + 7)) << 6)
            return false;
    return j > most || (between.at(j) << 6) == 0;
}

// The same for any overlap of ov >= 1 bases: under 29, base by base.
inline bool overlapAgrees(const BASE_BIN_TYPE* seq1, size_t first1, const BASE_BIN_TYPE* seq2, size_t s2, size_t ov)
{
    if (ov < RunWindows::window)
        return extendForwardBases(seq1, first1, 0, seq2, (long long)s2, (long long)ov) == ov;
    return overlapAgreesWindows(seq1, first1, seq2, s2, ov);
}

// checkPartialMatch2's arguments, handed whole to the general comparison
// (one pointer for fifteen values): made only when the inline pass hands
// the pair on, so the pass itself stores none of them.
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
// start2 and overlap; it turns away a pair out of range.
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
// decided here by one pass over its bases (RunWindows), without a call.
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
    using ll = long long;
    const ll s1 = std::max<ll>(shift, 0), s2 = s1 - shift;
    const ll ov = std::min(ll(len1) - s1, ll(len2) - s2);
    start1 = unsigned(s1);
    start2 = unsigned(s2);
    overlap = int(ov);
    // Every base of the overlap agreeing, both runs from break2 reach the
    // overlap's ends (a break beyond it leaves one run the whole overlap).
    // An overlap of a word or more is inside both sequences.
    if (__builtin_expect(
            ov >= ll(BASE_PER_DATA) && ov >= ll(minOverlap) && break1 <= len1 && break2 <= len2 &&
                packedmatch_detail::overlapAgreesWindows(seq1, off1 + size_t(s1), seq2, size_t(s2), size_t(ov)),
            1)) {
        const ll b1 = break1;
        forward = unsigned(std::max<ll>(s1 + ov - b1, 0));
        backward = unsigned(std::max<ll>(b1 - s1, 0));
        return false;
    }
    return packedmatch_detail::partialMatchGeneral({seq1, len1, off1, seq2, len2, shift, minOverlap, break1, break2,
                                                    minSide, &start1, &start2, &overlap, &forward, &backward});
}

}  // namespace tnsv

#endif
