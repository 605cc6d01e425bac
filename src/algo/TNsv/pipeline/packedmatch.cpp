#include "algo/TNsv/pipeline/packedmatch.h"

#include <algorithm>

namespace tnsv {

namespace {

using W = BASE_BIN_TYPE;

// Equal bases at the low end (forward) or high end (backward) of a nonzero
// XOR of two words in one alignment.
inline unsigned equalLow(uint64_t x)
{
    return unsigned(__builtin_ctzll(x)) / 2;
}
inline unsigned equalHigh(uint64_t x)
{
    return unsigned(__builtin_clzll(x)) / 2;
}

inline unsigned baseAt(const W* w, size_t i)
{
    return unsigned(w[i / BASE_PER_DATA] >> (2 * (i % BASE_PER_DATA))) & 3u;
}

// a's bases lined up with b's words: word k of the view holds, at base
// place p, the base of a facing base 32 k + p of b, where a's base index is
// b's plus `delta`. With the same in-word place (Shifted false) a view word
// is one word of a; otherwise it joins the upper part of one word of a with
// the lower part of the next, whichever of the two starts is further in its
// word. Only a's words from `lo` to `hi` are read (those holding the bases
// compared): a view word reaching past them takes the nearest one in their
// stead, whose bases lie outside the run and are masked off by the scan.
template <bool Shifted>
struct Facing {
    const W* a;
    long long first;  // a's word facing b's word 0
    unsigned sh;      // 2 x a's in-word place facing place 0
    long long lo, hi;

    Facing(const W* a, long long delta, long long firstBase, long long lastBase)
        : a(a), first((delta - (delta & 31)) / 32), sh(unsigned(delta & 31) * 2), lo(firstBase / 32), hi(lastBase / 32)
    {}
    uint64_t below(long long q) const { return a[Shifted ? std::max(q, lo) : q]; }
    uint64_t above(long long q) const { return Shifted ? a[std::min(q + 1, hi)] : 0; }
    // The second shift in two steps: a shift by 64 is undefined.
    uint64_t join(uint64_t low, uint64_t high) const
    {
        return Shifted ? (low >> sh) | ((high << (63 - sh)) << 1) : low;
    }
};

// The low or high 2 n bits, n from 1 to 32.
inline uint64_t lowBases(long long n)
{
    return ~uint64_t(0) >> (64 - 2 * n);
}
inline uint64_t highBases(long long n)
{
    return ~uint64_t(0) << (64 - 2 * n);
}

// Equal bases of a and b from b's base j (>= 0) going up, at most len
// (>= 1). A word of a read for one view word is kept for the next; only
// the first and last view words can reach past the run's words of a.
template <bool Shifted>
[[gnu::always_inline]] inline unsigned forwardScan(const Facing<Shifted>& f, const W* b, long long j, long long len)
{
    size_t k = size_t(j) / BASE_PER_DATA;
    const unsigned r = unsigned(size_t(j) % BASE_PER_DATA);
    long long q = (long long)k + f.first;
    uint64_t high = f.above(q);
    uint64_t x = (f.join(f.below(q), high) ^ b[k]) >> (2 * r);
    long long done = BASE_PER_DATA - r;
    if (len <= done) {
        x &= lowBases(len);
        return x ? equalLow(x) : unsigned(len);
    }
    if (x)
        return equalLow(x);
    for (;;) {
        ++k;
        ++q;
        const long long rest = len - done;
        if (rest <= BASE_PER_DATA) {
            x = (f.join(Shifted ? high : f.a[q], f.above(q)) ^ b[k]) & lowBases(rest);
            return x ? unsigned(done) + equalLow(x) : unsigned(len);
        }
        const uint64_t low = Shifted ? high : f.a[q];
        if (Shifted)
            high = f.a[q + 1];
        x = f.join(low, high) ^ b[k];
        if (x)
            return unsigned(done) + equalLow(x);
        done += BASE_PER_DATA;
    }
}

// Equal bases from b's base j (>= 0) going down (j included), at most len
// (>= 1).
template <bool Shifted>
[[gnu::always_inline]] inline unsigned backwardScan(const Facing<Shifted>& f, const W* b, long long j, long long len)
{
    size_t k = size_t(j) / BASE_PER_DATA;
    const unsigned r = unsigned(size_t(j) % BASE_PER_DATA);
    long long q = (long long)k + f.first;
    uint64_t low = f.below(q);
    uint64_t x = (f.join(low, f.above(q)) ^ b[k]) << (2 * (BASE_PER_DATA - 1 - r));
    long long done = r + 1;
    if (len <= done) {
        x &= highBases(len);
        return x ? equalHigh(x) : unsigned(len);
    }
    if (x)
        return equalHigh(x);
    for (;;) {
        --k;
        --q;
        const long long rest = len - done;
        if (rest <= BASE_PER_DATA) {
            x = (f.join(f.below(q), low) ^ b[k]) & highBases(rest);
            return x ? unsigned(done) + equalHigh(x) : unsigned(len);
        }
        const uint64_t high = low;
        low = f.a[q];
        x = f.join(low, high) ^ b[k];
        if (x)
            return unsigned(done) + equalHigh(x);
        done += BASE_PER_DATA;
    }
}

}  // namespace

namespace {

// extendForward over runs of 29 bases or more, window by window
// (RunWindows): the first window that differs holds the first difference
// (the ones before it covered every base before its own).
// BM_ExtendForward (bench/TNsv/packedmatch_bench.cpp).
unsigned forwardWindows(const W* a, size_t ia, const W* b, size_t ib, size_t n)
{
    using packedmatch_detail::RunWindows;
    const RunWindows runs(a, ia, b, ib, n);
    // Shifted up 6 bits, a window's 29 bases alone: its base i at bits
    // 2 i + 6 and up.
    if (const uint64_t x = runs.first() << 6)
        return equalLow(x) - 3;
    const RunWindows::Between between = runs.between();
    const size_t most = runs.most(), place = runs.place();
    for (size_t j = 7; j <= most; j += 7)
        if (const uint64_t x = between.at(j) << 6)
            return unsigned(4 * j - place) + equalLow(x) - 3;
    const uint64_t x = runs.last() << 6;
    return unsigned(x ? n - RunWindows::window + equalLow(x) - 3 : n);
}

#if defined(__SSE2__)
// extendForward over runs spanning 18 bytes of b or more, 16 bytes a step
// (RunSteps). The steps go up the run, so the first that differs holds the
// first difference (the ones before it covered every base before its own);
// with one step between the ends, all three are made and tested as one
// first, as a run that agrees throughout (the common case) needs.
// BM_ExtendForward (bench/TNsv/packedmatch_bench.cpp).
unsigned forwardSteps(const W* a, size_t ia, const W* b, size_t ib, size_t n, size_t last)
{
    using packedmatch_detail::RunSteps;
    const RunSteps steps(a, ia, b, ib, n, last);
    // The run's base at the lowest set bit of a step from byte j of b's run.
    const auto differing = [ib](size_t j, __m128i x) {
        const uint64_t low = uint64_t(_mm_cvtsi128_si64(x));
        const unsigned bit =
            low ? unsigned(__builtin_ctzll(low))
                : 64 + unsigned(__builtin_ctzll(uint64_t(_mm_cvtsi128_si64(_mm_unpackhi_epi64(x, x)))));
        return unsigned(4 * j + bit / 2 - ib % 4);
    };
    const __m128i first = steps.first(), final = steps.final();
    if (last <= RunSteps::mostWithOneBetween) {
        const size_t j = steps.between();
        const __m128i middle = steps.at(j);
        if (RunSteps::zero(_mm_or_si128(_mm_or_si128(first, middle), final)))
            return unsigned(n);
        return !RunSteps::zero(first)    ? differing(0, first)
               : !RunSteps::zero(middle) ? differing(j, middle)
                                         : differing(last - 15, final);
    }
    if (!RunSteps::zero(first))
        return differing(0, first);
    for (size_t j = 16; j + 16 <= last; j += 16)
        if (const __m128i x = steps.at(j); !RunSteps::zero(x))
            return differing(j, x);
    return RunSteps::zero(final) ? unsigned(n) : differing(last - 15, final);
}
#endif

}  // namespace

unsigned extendForward(const W* a, size_t offA, long long posA, const W* b, long long posB, long long maxLen)
{
    if (maxLen <= 0)
        return 0;
    const long long ia = (long long)offA + posA, delta = ia - posB;
    // Starts at the same place in their words: a word of each at a time,
    // unshifted. Otherwise 16-byte steps when the run spans 18 bytes of b,
    // the byte windows (one shift a window) when it fills one.
    if ((delta & 31) == 0)
        return forwardScan(Facing<false>(a, delta, ia, ia + maxLen - 1), b, posB, maxLen);
#if defined(__SSE2__)
    if (const size_t last = size_t(posB + maxLen - 1) / 4 - size_t(posB) / 4; last >= 17)
        return forwardSteps(a, size_t(ia), b, size_t(posB), size_t(maxLen), last);
#endif
    if (maxLen >= (long long)packedmatch_detail::RunWindows::window)
        return forwardWindows(a, size_t(ia), b, size_t(posB), size_t(maxLen));
    return forwardScan(Facing<true>(a, delta, ia, ia + maxLen - 1), b, posB, maxLen);
}

unsigned extendBackward(const W* a, size_t offA, long long posA, const W* b, long long posB, long long maxLen)
{
    if (maxLen <= 0)
        return 0;
    const long long ia = (long long)offA + posA, delta = ia - posB;
    if ((delta & 31) == 0)
        return backwardScan(Facing<false>(a, delta, ia - maxLen + 1, ia), b, posB, maxLen);
    return backwardScan(Facing<true>(a, delta, ia - maxLen + 1, ia), b, posB, maxLen);
}

unsigned extendForwardBases(const W* a, size_t offA, long long posA, const W* b, long long posB, long long maxLen)
{
    long long i = 0;
    while (i < maxLen && baseAt(a, offA + size_t(posA + i)) == baseAt(b, size_t(posB + i)))
        ++i;
    return unsigned(i);
}

unsigned extendBackwardBases(const W* a, size_t offA, long long posA, const W* b, long long posB, long long maxLen)
{
    long long i = 0;
    while (i < maxLen && baseAt(a, offA + size_t(posA - i)) == baseAt(b, size_t(posB - i)))
        ++i;
    return unsigned(i);
}

namespace {

// The runs of checkPartialMatch2, each from a base of seq2 (seq1's facing
// base is `delta` further): word by word through one view of seq1 kept for
// both runs, or base by base.
template <bool Shifted>
struct WordRuns {
    Facing<Shifted> seq1;
    const W* seq2;
    unsigned forward(long long j, long long len) const { return len > 0 ? forwardScan(seq1, seq2, j, len) : 0; }
    unsigned backward(long long j, long long len) const { return len > 0 ? backwardScan(seq1, seq2, j, len) : 0; }
};

struct BaseRuns {
    const W* seq1;
    long long delta;
    const W* seq2;
    unsigned forward(long long j, long long len) const { return extendForwardBases(seq1, 0, j + delta, seq2, j, len); }
    unsigned backward(long long j, long long len) const
    {
        return extendBackwardBases(seq1, 0, j + delta, seq2, j, len);
    }
};

// Where the runs of checkPartialMatch2 go, in seq2's bases: forward from
// `up` for `reach` bases, backward from `down` for `most` bases (nothing
// when not positive). Both stay inside the overlap, [s1, s1 + ov) of seq1
// and [s2, s2 + ov) of seq2.
struct PartialRuns {
    long long up, reach, down, most;
};

PartialRuns partialRuns(long long l1, long long l2, long long s, long long s2, long long b2)
{
    long long p1 = s + b2, p2 = b2, reach = std::min(l1 - p1, l2 - b2);
    if (p1 <= 0) {
        p1 = 0;
        p2 = -s;
        reach = std::min(l1, l2 + s);
    }
    if (p1 - 1 >= l1)
        return {p2, reach, p2 - 1 + l1 - p1, p2 + l1 - p1 - s2};
    return {p2, reach, p2 - 1, b2 - s2};
}

// The decision on the two runs' lengths; `backward` is only asked for when
// the forward run leaves the pair standing.
template <class Backward>
[[gnu::always_inline]] inline bool
partialMatchDecision(long long forward, const Backward& backwardRun, const PartialRuns& runs, long long s1,
                     long long s2, long long ov, unsigned minOverlap, unsigned break1, unsigned break2,
                     unsigned minSide, unsigned& forwardOut, unsigned& backwardOut)
{
    using ll = long long;
    const ll b1 = break1, b2 = break2, side = minSide;
    if (runs.reach > 0 && forward < runs.reach && (forward < side || b2 < side + s2 || b2 + side > s2 + ov)) {
        forwardOut = unsigned(forward);
        backwardOut = 0;
        return true;
    }
    const ll backward = 1 + backwardRun();
    if (backward - 1 + forward == ov) {
        forwardOut = unsigned(std::max(ov + s1, b1) - b1);
        backwardOut = b1 >= s1 ? unsigned(b1 - s1) : 0;
        return false;
    }
    forwardOut = unsigned(forward);
    backwardOut = unsigned(backward);
    return b2 < side + s2 || b2 + side > s2 + ov || forward < side || backward <= side ||
           backward + forward < ll(minOverlap);
}

// Overlaps of up to this many words of seq2 are compared whole into a
// buffer of differences; longer ones run word by word from the breaks.
constexpr long long kDiffWords = 16;

// The overlap's differences at once: bit pair p of diff[k] is set where
// base 32 (k0 + k) + p of seq2 differs from its facing base of seq1, clear
// outside the overlap [s2, s2 + ov). No branch hangs on the bases, and when
// none differ (the pair that matches, compared in full anyway) the runs'
// lengths follow without a scan.
template <bool Shifted>
bool partialMatchDiffs(const Facing<Shifted>& f, const W* seq2, long long s1, long long s2, long long ov,
                       const PartialRuns& runs, unsigned minOverlap, unsigned break1, unsigned break2, unsigned minSide,
                       unsigned& forwardOut, unsigned& backwardOut)
{
    using ll = long long;
    const ll k0 = s2 / BASE_PER_DATA, k1 = (s2 + ov - 1) / BASE_PER_DATA, n = k1 - k0 + 1;
    uint64_t diff[kDiffWords];
    uint64_t any = 0;
    // The first and last words masked to the overlap, the ones between
    // read whole.
    ll q = k0 + f.first;
    uint64_t high = f.above(q);
    uint64_t x = (f.join(f.below(q), high) ^ seq2[k0]) & (~uint64_t(0) << (2 * (s2 % BASE_PER_DATA)));
    for (ll i = 1; i < n - 1; ++i) {
        ++q;
        const uint64_t low = Shifted ? high : f.a[q];
        if (Shifted)
            high = f.a[q + 1];
        diff[i - 1] = x;
        any |= x;
        x = f.join(low, high) ^ seq2[k0 + i];
    }
    if (n > 1) {
        diff[n - 2] = x;
        any |= x;
        ++q;
        x = f.join(Shifted ? high : f.a[q], f.above(q)) ^ seq2[k1];
    }
    x &= lowBases((s2 + ov - 1) % BASE_PER_DATA + 1);
    diff[n - 1] = x;
    any |= x;
    const ll reach = std::max<ll>(runs.reach, 0), most = std::max<ll>(runs.most, 0);
    if (any == 0) {
        auto backwardRun = [most] { return most; };
        return partialMatchDecision(reach, backwardRun, runs, s1, s2, ov, minOverlap, break1, break2, minSide,
                                    forwardOut, backwardOut);
    }
    // The first difference at or above `up`: none inside the overlap leaves
    // the whole reach.
    ll forward = reach;
    if (reach > 0) {
        ll i = runs.up / BASE_PER_DATA - k0;
        uint64_t x = diff[i] >> (2 * (runs.up % BASE_PER_DATA));
        ll at = runs.up;
        while (!x && ++i < n) {
            at = (k0 + i) * BASE_PER_DATA;
            x = diff[i];
        }
        if (x)
            forward = at + equalLow(x) - runs.up;
    }
    auto backwardRun = [&]() -> ll {
        if (most <= 0)
            return 0;
        ll i = runs.down / BASE_PER_DATA - k0;
        uint64_t x = diff[i] << (2 * (BASE_PER_DATA - 1 - runs.down % BASE_PER_DATA));
        ll at = runs.down;
        while (!x && --i >= 0) {
            at = (k0 + i) * BASE_PER_DATA + BASE_PER_DATA - 1;
            x = diff[i];
        }
        return x ? runs.down - at + equalHigh(x) : most;
    };
    return partialMatchDecision(forward, backwardRun, runs, s1, s2, ov, minOverlap, break1, break2, minSide, forwardOut,
                                backwardOut);
}

// The same from the breaks outwards, for overlaps too long for the buffer
// and shorter than a word.
template <class Runs>
bool partialMatchScans(const Runs& scans, long long s1, long long s2, long long ov, const PartialRuns& runs,
                       unsigned minOverlap, unsigned break1, unsigned break2, unsigned minSide, unsigned& forwardOut,
                       unsigned& backwardOut)
{
    auto backwardRun = [&]() -> long long { return scans.backward(runs.down, runs.most); };
    return partialMatchDecision(scans.forward(runs.up, runs.reach), backwardRun, runs, s1, s2, ov, minOverlap, break1,
                                break2, minSide, forwardOut, backwardOut);
}

}  // namespace

bool packedmatch_detail::partialMatchGeneral(const PartialMatchCall& call, const PartialMatchLimits& limits)
{
    const W *seq1 = call.seq1, *seq2 = call.seq2;
    const size_t len1 = limits.len1, off1 = call.off1, len2 = limits.len2;
    const int shift = int(*call.start1) - int(*call.start2);  // s1 - s2, as checkPartialMatch2 set them
    const unsigned minOverlap = limits.minOverlap, break1 = limits.break1, break2 = limits.break2,
                   minSide = limits.minSide;
    const unsigned start1 = *call.start1, start2 = *call.start2;
    const int overlap = *call.overlap;
    unsigned &forward = *call.forward, &backward = *call.backward;
    // checkPartialMatch2 has set the starts and the overlap.
    using ll = long long;
    const ll l1 = ll(len1), l2 = ll(len2), s = shift, s1 = start1, s2 = start2, ov = overlap;
    if (ov < ll(minOverlap) || s1 >= l1 || s2 >= l2 || ll(break1) > l1 || ll(break2) > l2)
        return true;
    // Base j of seq2 faces base j + delta of seq1's words.
    const ll delta = ll(off1) + s, first = ll(off1) + s1, last = first + ov - 1;
    const PartialRuns runs = partialRuns(l1, l2, s, s2, ll(break2));
    // A word needs 32 bases of overlap; a shorter one is compared base by base.
    if (ov < ll(BASE_PER_DATA))
        return partialMatchScans(BaseRuns{seq1, delta, seq2}, s1, s2, ov, runs, minOverlap, break1, break2, minSide,
                                 forward, backward);
    const bool whole = (s2 + ov - 1) / BASE_PER_DATA - s2 / BASE_PER_DATA < kDiffWords;
    if ((delta & 31) == 0) {
        const Facing<false> f(seq1, delta, first, last);
        return whole ? partialMatchDiffs(f, seq2, s1, s2, ov, runs, minOverlap, break1, break2, minSide, forward,
                                         backward)
                     : partialMatchScans(WordRuns<false>{f, seq2}, s1, s2, ov, runs, minOverlap, break1, break2,
                                         minSide, forward, backward);
    }
    const Facing<true> f(seq1, delta, first, last);
    return whole ? partialMatchDiffs(f, seq2, s1, s2, ov, runs, minOverlap, break1, break2, minSide, forward, backward)
                 : partialMatchScans(WordRuns<true>{f, seq2}, s1, s2, ov, runs, minOverlap, break1, break2, minSide,
                                     forward, backward);
}

}  // namespace tnsv
