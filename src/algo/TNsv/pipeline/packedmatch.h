#ifndef ALGO_TNSV_PIPELINE_PACKEDMATCH_H
#define ALGO_TNSV_PIPELINE_PACKEDMATCH_H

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

#include "algo/TNsv/pipeline/packedsequence.h"

namespace tnsv {

// The number of consecutive equal bases from base offA + posA of `a` and
// base posB of `b` going up (forward) or down (backward, the start bases
// included), at most maxLen; 0 when maxLen <= 0 (the positions are then not
// read). Every base compared must lie inside its array, and no word beyond
// those holding them is read. The loop goes through b's words; a's bases
// facing one are one word of a when the start bases sit at the same place
// in their words, else the joined parts of two neighbouring words (a's
// start further in its word than b's, or b's further than a's: the same
// join, one word apart). Going up, runs at different places read both as
// byte streams instead: 16 bytes a step from 18 bytes of b on (RunSteps),
// else byte windows of 29 bases (RunWindows) once the run fills one.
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

#if defined(__SSE2__)
// Runs whose bases in seq2 span 18 bytes or more (bytes 0 to `last` of
// seq2 from the byte of its run's first base), compared 16 bytes of seq2 a
// step: byte j of seq2 faces byte facing + j of seq1 (one before seq1's
// run's first byte at j = 0 when that run's first base is nearer its
// byte's start than seq2's), and seq1's facing bytes are joined whole from
// two reads a byte apart in each 8-byte half, (x >> shift) | (y << (8 -
// shift)) (each read's missing bits are the other's). Steps from bytes 0
// and last - 15 cover both ends, the first and last steps dropping the
// bits of their end bytes outside the run (the masks below); the bytes
// between take one step up to 48 bytes (from byte last / 2 - 7, which
// leaves no gap either side and reads inside the runs), else steps from
// bytes 16, 32, ... Only bytes of the runs are read: the byte before
// seq1's run, which the first step's x would hold, is replaced by its
// run's first byte, and the byte after byte facing + last, which the last
// step's y would hold, by its run's last byte; either stands in only for
// bits that are dropped, or is that byte itself.
struct RunSteps {
    // The bits of the first step's lowest byte from the run's first base
    // on, and of the last step's highest byte up to the run's last base:
    // for a base at bit p of its byte, the two entries from entry p (the
    // bit indexes the mask with no arithmetic).
    alignas(16) static constexpr uint64_t firstMask[8] = {~0ull,      ~0ull, ~0ull << 2, ~0ull,
                                                          ~0ull << 4, ~0ull, ~0ull << 6, ~0ull};
    alignas(16) static constexpr uint64_t lastMask[8] = {~0ull, ~0ull >> 6, ~0ull, ~0ull >> 4,
                                                         ~0ull, ~0ull >> 2, ~0ull, ~0ull};
    static __m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static __m128i mask(const uint64_t* m) { return _mm_load_si128(reinterpret_cast<const __m128i*>(m)); }

    const unsigned char *bytes1, *next, *b;
    size_t first1, last1, start2, n, last;
    unsigned bit2;
    __m128i down, up;

    // The n bases from base start1 of seq1 and start2 of seq2; seq2's run
    // ends `last` (>= 17) bytes after the byte of its first base.
    [[gnu::always_inline]] RunSteps(const BASE_BIN_TYPE* seq1, size_t start1, const BASE_BIN_TYPE* seq2, size_t start2,
                                    size_t n, size_t last)
        : bytes1(reinterpret_cast<const unsigned char*>(seq1)), start2(start2), n(n), last(last)
    {
        const unsigned bit1 = unsigned(2 * start1) & 6;
        bit2 = unsigned(2 * start2) & 6;
        first1 = start1 / 4;
        last1 = (start1 + n - 1) / 4;
        // Byte j >= 1 of seq2's run faces byte j - 1 from `next` on.
        next = bytes1 + (first1 + (bit1 >= bit2));
        b = reinterpret_cast<const unsigned char*>(seq2) + start2 / 4;
        down = _mm_cvtsi32_si128(int((bit1 - bit2) & 6));
        up = _mm_sub_epi64(_mm_cvtsi32_si128(8), down);
    }
    __m128i join(__m128i x, __m128i y) const { return _mm_or_si128(_mm_srl_epi64(x, down), _mm_sll_epi64(y, up)); }
    // The XOR of bytes 0 to 15 of seq2's run and their facing bytes.
    [[gnu::always_inline]] __m128i first() const
    {
        const __m128i y = load(next);
        const __m128i x = _mm_or_si128(_mm_slli_si128(y, 1), _mm_cvtsi32_si128(bytes1[first1]));
        return _mm_and_si128(_mm_xor_si128(join(x, y), load(b)), mask(firstMask + bit2));
    }
    // Bytes j to j + 15, 1 <= j <= last - 16.
    [[gnu::always_inline]] __m128i at(size_t j) const
    {
        return _mm_xor_si128(join(load(next + (j - 1)), load(next + j)), load(b + j));
    }
    // The one step between the first and the last, up to 48 bytes.
    static constexpr size_t mostWithOneBetween = 47;
    size_t between() const { return last / 2 - 7; }
    // Bytes last - 15 to last.
    [[gnu::always_inline]] __m128i final() const
    {
        const __m128i x = load(next + (last - 16));
        const __m128i y = _mm_or_si128(_mm_srli_si128(x, 1), _mm_slli_si128(_mm_cvtsi32_si128(bytes1[last1]), 15));
        return _mm_and_si128(_mm_xor_si128(join(x, y), load(b + (last - 15))),
                             mask(lastMask + (unsigned(2 * (start2 + n - 1)) & 6)));
    }
    static bool zero(__m128i x) { return _mm_cvtsi128_si64(_mm_packs_epi32(x, x)) == 0; }
};

// Whether the n bases from base start1 of seq1 and start2 of seq2 agree,
// by 16-byte steps (RunSteps); seq2's run ends `last` (>= 17) bytes after
// the byte of its first base.
[[gnu::always_inline]] inline bool overlapAgreesSteps(const BASE_BIN_TYPE* seq1, size_t start1,
                                                      const BASE_BIN_TYPE* seq2, size_t start2, size_t n, size_t last)
{
    const RunSteps steps(seq1, start1, seq2, start2, n, last);
    __m128i any = steps.first();
    if (__builtin_expect(last <= RunSteps::mostWithOneBetween, 1)) {
        any = _mm_or_si128(any, steps.at(steps.between()));
    } else {
        for (size_t j = 16; j + 16 <= last; j += 16)
            any = _mm_or_si128(any, steps.at(j));
    }
    return RunSteps::zero(_mm_or_si128(any, steps.final()));
}
#endif

// Whether the ov (>= 29) bases of seq2 from base s2 equal those of seq1
// from base first1: by 16-byte steps where they span 18 bytes of seq2 or
// more, else window by window (RunWindows).
[[gnu::always_inline]] inline bool overlapAgreesWindows(const BASE_BIN_TYPE* seq1, size_t first1,
                                                        const BASE_BIN_TYPE* seq2, size_t s2, size_t ov)
{
#if defined(__SSE2__)
    if (const size_t last = (s2 + ov - 1) / 4 - s2 / 4; __builtin_expect(last >= 17, 1))
        return overlapAgreesSteps(seq1, first1, seq2, s2, ov, last);
    // The windows work out their own values: shared with the steps', they
    // would be kept for them through the steps.
    asm("" : "+r"(first1), "+r"(s2), "+r"(ov));
#endif
    const RunWindows runs(seq1, first1, seq2, s2, ov);
    if ((runs.first() | runs.last()) << 6)
        return false;
    const RunWindows::Between between = runs.between();
    const size_t most = runs.most();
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

// checkPartialMatch2's arguments that only the general comparison reads,
// written to memory before the inline pass (PartialMatchLimits) so that
// they need no registers through it (kept in registers, they pushed the
// pass's own values out to the stack and back).
// The rest (PartialMatchCall) is made only when the pass hands the pair on.
struct PartialMatchLimits {
    size_t len1, len2;
    unsigned minOverlap, break1, break2, minSide;
};

struct PartialMatchCall {
    const BASE_BIN_TYPE* seq1;
    size_t off1;
    const BASE_BIN_TYPE* seq2;
    unsigned *start1, *start2;
    int* overlap;
    unsigned *forward, *backward;
};

// Every other case, called by checkPartialMatch2 once it has set start1,
// start2 and overlap; it turns away a pair out of range.
bool partialMatchGeneral(const PartialMatchCall& call, const PartialMatchLimits& limits);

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
// decided here by one pass over its bases (overlapAgreesWindows), without
// a call. A difference anywhere hands the pair to the general comparison,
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
    const ll sh = shift, s1 = sh > 0 ? sh : 0, s2 = s1 - sh;
    const ll ov = std::min(ll(len1) - s1, ll(len2) - s2);
    start1 = unsigned(s1);
    start2 = unsigned(s2);
    overlap = int(ov);
    // Stored now, and read from memory by the general comparison only (the
    // empty asm makes the compiler store them here rather than keep them).
    const packedmatch_detail::PartialMatchLimits limits{len1, len2, minOverlap, break1, break2, minSide};
    asm volatile("" : : "m"(limits));
    // A full match's outputs, worked out before the pass: two values to
    // keep through it instead of the three they come from.
    const ll b1 = break1;
    const unsigned fw = unsigned(std::max<ll>(s1 + ov - b1, 0)), bw = unsigned(std::max<ll>(b1 - s1, 0));
    // Every base of the overlap agreeing, both runs from break2 reach the
    // overlap's ends (a break beyond it leaves one run the whole overlap).
    // An overlap of a word or more is inside both sequences.
    if (__builtin_expect(
            ov >= ll(BASE_PER_DATA) && ov >= ll(minOverlap) && break1 <= len1 && break2 <= len2 &&
                packedmatch_detail::overlapAgreesWindows(seq1, off1 + size_t(s1), seq2, size_t(s2), size_t(ov)),
            1)) {
        forward = fw;
        backward = bw;
        return false;
    }
    return packedmatch_detail::partialMatchGeneral({seq1, off1, seq2, &start1, &start2, &overlap, &forward, &backward},
                                                   limits);
}

}  // namespace tnsv

#endif
