// Zozivezazo's reference confidence: per position one row of genotype log10
// likelihoods by number of non-reference copies, summed from the reads'
// base qualities, made sceptical where an indel could hide and capped by
// the reads that could have revealed one; and the window fetch shared with
// the assembly tasks.

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "algo/vcall/zozivezazo/zozivezazo.h"
#include "base/timer.h"
#include "base/timerlaps.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

namespace {

// Reads the window fetch never hands out: unmapped, secondary, QC-failed,
// duplicate, and mapping quality 255.
constexpr uint32_t kFetchMask = 0x40704;
// Informative reads beyond this add no confidence.
constexpr int kMaxInformative = 40;
constexpr int kMaxShift = 10;
// Gap pieces whose clips are made before any of their confidence.
constexpr size_t kPieceBatch = 8;

}  // namespace

void mismatchQualSuffixSums(const char* bases, const uint8_t* quals, int readOffset, int readEnd, const char* reference,
                            int refOffset, int refEnd, int n, int* out)
{
    const int a = std::max(0, std::min(readEnd - readOffset, refEnd - refOffset));
    const int m = std::min(n, a);
    const char* b = bases + readOffset;
    const uint8_t* q = quals + readOffset;
    const char* r = reference + refOffset;
    // A mismatch adds its quality through a mask, not a branch: against a
    // shifted sequence bases differ at random and a branch mispredicts. The
    // tail past the last wanted position is one sum, the rest a running one.
    int i = std::max(m, 0);
    int sum = 0;
#ifdef __SSE2__
    // Sixteen bases at a time: the qualities of the unequal bytes, summed.
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= a; i += 16) {
        const __m128i eq = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)),
                                          _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i)));
        const __m128i qs = _mm_andnot_si128(eq, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i)));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(qs, _mm_setzero_si128()));
    }
    sum = _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
#endif
    for (; i < a; ++i)
        sum += q[i] & -static_cast<int>(b[i] != r[i]);
    for (int k = m - 1; k >= 0; --k) {
        sum += q[k] & -static_cast<int>(b[k] != r[k]);
        out[k] = sum;
    }
    for (int j = std::max(m, 0); j < n; ++j)
        out[j] = 0;
}

namespace {

// The plain scan: one suffix sum per shift, each over the rest of the
// overlap. Reads too long for the lane scan below take it.
void shiftedMismatchScanBySums(const char* bases, const uint8_t* quals, int readOffset, int readEnd,
                               const char* reference, int refOffset, int refEnd, int m, int* flags, int* shifted)
{
    mismatchQualSuffixSums(bases, quals, readOffset, readEnd, reference, refOffset, refEnd, m, flags);
    for (int s = 1; s <= kMaxShift; ++s) {
        mismatchQualSuffixSums(bases, quals, readOffset + s, readEnd, reference, refOffset, refEnd, m, shifted);
        for (int j = 0; j < m; ++j)
            if (flags[j] >= shifted[j])
                flags[j] = -1;
        mismatchQualSuffixSums(bases, quals, readOffset, readEnd, reference, refOffset + s, refEnd, m, shifted);
        for (int j = 0; j < m; ++j)
            if (flags[j] >= shifted[j])
                flags[j] = -1;
    }
    for (int j = 0; j < m; ++j)
        flags[j] = flags[j] < 0 ? -1 : 0;
}

#ifdef __SSE2__
// Overlaps up to this many bases take the lane scan, whose copies live on
// the stack.
constexpr int kLaneScanMax = 496;

// Every byte value repeated over a vector: one load instead of a shuffle
// sequence per broadcast.
struct SplatTable {
    alignas(16) uint8_t v[256][16];
    constexpr SplatTable() : v()
    {
        for (int c = 0; c < 256; ++c)
            for (int k = 0; k < 16; ++k)
                v[c][k] = static_cast<uint8_t>(c);
    }
};
constexpr SplatTable kSplat;

inline __m128i splat(char c)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(kSplat.v[static_cast<uint8_t>(c)]));
}

// Lanes 0..15 set, then none: 16 - k bytes in, the first k lanes.
alignas(16) const uint8_t kFirstLanes[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                             0xff, 0xff, 0xff, 0xff, 0xff, 0,    0,    0,    0,    0,    0,
                                             0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

// The first k lanes of a byte vector (k clamped to 0..16).
inline __m128i firstLanes(int k)
{
    k = std::max(0, std::min(16, k));
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(kFirstLanes + 16 - k));
}

// Two sums of _mm_sad_epu8 (each in two 64-bit halves) as two 64-bit
// totals.
inline __m128i pairTotals(__m128i x, __m128i y)
{
    return _mm_add_epi64(_mm_unpacklo_epi64(x, y), _mm_unpackhi_epi64(x, y));
}

// Four pairs of totals, each below 2^15, as eight 16-bit lanes: as 32-bit
// lanes a pack keeps each total and drops its zero upper half.
inline __m128i laneTotals(__m128i t01, __m128i t23, __m128i t45, __m128i t67)
{
    return _mm_packs_epi32(_mm_packs_epi32(t01, t23), _mm_packs_epi32(t45, t67));
}

// The lane sums of the scan: lane s of the read side (shift 0 is the
// alignment itself) and of the reference side, 16 bits each, in the layout
// of the walk below (lanes 11..15, and reference lane 0, hold nothing used).
struct LaneSums {
    __m128i readLo, readHi, refLo, refHi;
};

// The sums of the twenty-one shifts over positions [a, a + 16) at once,
// sixteen positions per shift: read lane s sums q[i + s] where b[i + s]
// differs from r[i], reference lane s sums q[i] where b[i] differs from
// r[i + s]. Masked: only positions from `from` and below `to` count on both
// sides, on the reference side also only those below refAvail - s. `own`
// gets the unshifted side's qualities per position.
template <bool Masked>
inline LaneSums blockSums(const char* b, const uint8_t* q, const char* r, int a, int from, int to, int refAvail,
                          __m128i& own)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i ra = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + a));
    const __m128i ba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + a));
    __m128i qa = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + a));
    __m128i mask = zero;
    bool refNear = false;
    if (Masked) {
        mask = _mm_andnot_si128(firstLanes(from - a), firstLanes(to - a));
        qa = _mm_and_si128(qa, mask);
        refNear = a + 16 + kMaxShift > refAvail;
    }
    auto readSide = [&](int s) {
        const __m128i bs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + a + s));
        __m128i x =
            _mm_andnot_si128(_mm_cmpeq_epi8(bs, ra), _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + a + s)));
        if (Masked)
            x = _mm_and_si128(x, mask);
        return x;
    };
    auto read = [&](int s) { return _mm_sad_epu8(readSide(s), zero); };
    auto ref = [&](int s) {
        const __m128i rs = _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + a + s));
        __m128i x = _mm_andnot_si128(_mm_cmpeq_epi8(rs, ba), qa);
        if (Masked && refNear)
            x = _mm_and_si128(x, firstLanes(refAvail - s - a));
        return _mm_sad_epu8(x, zero);
    };
    own = readSide(0);
    LaneSums out;
    out.readLo = laneTotals(pairTotals(_mm_sad_epu8(own, zero), read(1)), pairTotals(read(2), read(3)),
                            pairTotals(read(4), read(5)), pairTotals(read(6), read(7)));
    out.readHi = laneTotals(pairTotals(read(8), read(9)), pairTotals(read(10), zero), zero, zero);
    out.refLo = laneTotals(pairTotals(zero, ref(1)), pairTotals(ref(2), ref(3)), pairTotals(ref(4), ref(5)),
                           pairTotals(ref(6), ref(7)));
    out.refHi = laneTotals(pairTotals(ref(8), ref(9)), pairTotals(ref(10), zero), zero, zero);
    return out;
}

inline __m128i broadcastLane0(__m128i v)
{
    return _mm_shuffle_epi32(_mm_shufflelo_epi16(v, 0), 0);
}

// True when every shift of 1..10 on both sides sums more than `own` (all
// lanes): the verdict "informative".
inline bool beatsOwn(const LaneSums& s, __m128i own)
{
    // Shifts 1..10 are bits 1..10 of the packed comparison.
    constexpr int kShiftBits = 0x7fe;
    const __m128i lo = _mm_and_si128(_mm_cmpgt_epi16(s.readLo, own), _mm_cmpgt_epi16(s.refLo, own));
    const __m128i hi = _mm_and_si128(_mm_cmpgt_epi16(s.readHi, own), _mm_cmpgt_epi16(s.refHi, own));
    return (_mm_movemask_epi8(_mm_packs_epi16(lo, hi)) & kShiftBits) == kShiftBits;
}

// The unshifted side's qualities of positions [a, a + 16): q[i] where b[i]
// differs from r[i], else 0.
inline __m128i ownBytes(const char* b, const uint8_t* q, const char* r, int a)
{
    return _mm_andnot_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + a)),
                                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + a))),
                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + a)));
}

// The unshifted side's qualities summed over positions [from, to).
inline int ownSum(const char* b, const uint8_t* q, const char* r, int from, int to)
{
    __m128i acc = _mm_setzero_si128();
    for (int a = from; a < to; a += 16) {
        __m128i x = ownBytes(b, q, r, a);
        if (a + 16 > to)
            x = _mm_and_si128(x, firstLanes(to - a));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(x, _mm_setzero_si128()));
    }
    return _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8));
}

// Copies n bytes (a stretch's read or reference, a few hundred at most)
// sixteen at a time, the last sixteen overlapping: a library copy of a
// length known only here starts a string instruction whose set-up costs
// more than the copy (the empty statement keeps the compiler from making
// the loop one). With Sum, the bytes' total as well.
template <bool Sum>
inline int copyStretch(void* to, const void* from, int n)
{
    char* d = static_cast<char*>(to);
    const char* s = static_cast<const char*>(from);
    if (n < 16) {
        int total = 0;
        for (int i = 0; i < n; ++i) {
            d[i] = s[i];
            if (Sum)
                total += static_cast<uint8_t>(s[i]);
            __asm__("" : "+r"(i));
        }
        return total;
    }
    __m128i acc = _mm_setzero_si128();
    auto copy16 = [&](int i, __m128i keep) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + i), x);
        if (Sum)
            acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(x, keep), _mm_setzero_si128()));
    };
    const __m128i all = _mm_set1_epi8(-1);
    int i = 0;
    for (; i + 32 <= n; i += 32) {
        copy16(i, all);
        copy16(i + 16, all);
        __asm__("" : "+r"(i));
    }
    if (i + 16 <= n) {
        copy16(i, all);
        i += 16;
    }
    // The last sixteen: the lanes copied already count once.
    if (i < n)
        copy16(n - 16, _mm_andnot_si128(firstLanes(16 - (n - i)), all));
    return Sum ? _mm_cvtsi128_si32(acc) + _mm_cvtsi128_si32(_mm_srli_si128(acc, 8)) : 0;
}

// Adds 1 to the counts of [from, to), kept as differences.
inline void addOne(int* counts, int from, int to)
{
    if (from < to) {
        ++counts[from];
        --counts[to];
    }
}

// Positions the scan walks from the overlap's end before it sums blocks.
constexpr int kEarlyWalk = 24;

// All shifts at once, one 16-bit lane each, walking the overlap backwards:
// at offset i, lane s of the read side compares read base i + s with
// reference base i (lane 0 is the alignment itself), lane s of the
// reference side read base i with reference base i + s. Each lane's sum is
// the suffix sum the plain scan makes for its shift, so the verdicts are
// the same. False when a sum could pass 32767 (the caller then sums).
//
// Sixteen positions of all shifts are summed at once where no verdict is
// wanted (the overlap past position m) and where a block's verdicts follow
// from its ends: suffix sums only grow towards the overlap's start, so when
// every shifted sum at the block's end beats the unshifted sum at its start,
// every position of the block is informative. Other blocks, and the
// positions below the last whole block, are walked one position at a time.
bool shiftedMismatchScanByLanes(const char* bases, const uint8_t* quals, int readOffset, int readEnd,
                                const char* reference, int refOffset, int refEnd, int e, int m, int* counts)
{
    if (e > kLaneScanMax)
        return false;
    // Copies padded past the last load: read bases and qualities up to the
    // farthest shifted base (zero quality after the read, so a lane reaching
    // past the read adds nothing), reference bases up to the farthest one.
    // Sixteen bytes before the copies take the loads of a block reaching
    // below the overlap's start.
    alignas(16) char bBuf[16 + kLaneScanMax + 64];
    alignas(16) uint8_t qBuf[16 + kLaneScanMax + 64];
    alignas(16) char rBuf[16 + kLaneScanMax + 64];
    char* const b = bBuf + 16;
    uint8_t* const q = qBuf + 16;
    char* const r = rBuf + 16;
    std::memset(bBuf, 0, 16);
    std::memset(qBuf, 0, 16);
    std::memset(rBuf, 0, 16);
    const int readAvail = readEnd - readOffset, refAvail = refEnd - refOffset;
    const int nb = std::min(readAvail, e + kMaxShift), nr = std::min(refAvail, e + kMaxShift);
    // No lane sums more than all the qualities copied, which 128 or fewer
    // cannot pass 32767 with.
    if (copyStretch<true>(q, quals + readOffset, nb) > 32767)
        return false;
    // Zero past the loads of the blocks (e + 40) and of the sum (nb rounded
    // up): 48 bytes from nb (at least e), inside the buffers as nb <= e + 10.
    auto zeroPast = [](void* at) {
        char* z = static_cast<char*>(at);
        for (int k = 0; k < 48; k += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i*>(z + k), _mm_setzero_si128());
    };
    zeroPast(q + nb);
    copyStretch<false>(b, bases + readOffset, nb);
    zeroPast(b + nb);
    copyStretch<false>(r, reference + refOffset, nr);
    zeroPast(r + nr);

    const __m128i zero = _mm_setzero_si128();
    LaneSums sums{zero, zero, zero, zero};
    auto add = [](LaneSums& x, const LaneSums& y) {
        x.readLo = _mm_add_epi16(x.readLo, y.readLo);
        x.readHi = _mm_add_epi16(x.readHi, y.readHi);
        x.refLo = _mm_add_epi16(x.refLo, y.refLo);
        x.refHi = _mm_add_epi16(x.refHi, y.refHi);
    };
    // Offsets above this have reference lanes past the reference's end.
    const int fullLanes = refAvail - 16;
    auto step = [&](int i) {
        const __m128i rb = splat(r[i]);
        const __m128i bb = splat(b[i]);
        const __m128i qb = splat(static_cast<char>(q[i]));
        const __m128i readEq = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i)), rb);
        const __m128i readSide = _mm_andnot_si128(readEq, _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + i)));
        const __m128i refEq = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + i)), bb);
        __m128i refSide = _mm_andnot_si128(refEq, qb);
        if (i > fullLanes)
            refSide = _mm_and_si128(refSide, firstLanes(refAvail - i));
        sums.readLo = _mm_add_epi16(sums.readLo, _mm_unpacklo_epi8(readSide, zero));
        sums.readHi = _mm_add_epi16(sums.readHi, _mm_unpackhi_epi8(readSide, zero));
        sums.refLo = _mm_add_epi16(sums.refLo, _mm_unpacklo_epi8(refSide, zero));
        sums.refHi = _mm_add_epi16(sums.refHi, _mm_unpackhi_epi8(refSide, zero));
    };
    // 1 for an informative position.
    auto verdict = [&]() { return beatsOwn(sums, broadcastLane0(sums.readLo)) ? 1 : 0; };
    auto walk = [&](int from, int to) {
        for (int i = from - 1; i >= to; --i) {
            step(i);
            const int v = verdict();
            counts[i] += v;
            counts[i + 1] -= v;
        }
    };
    // Positions [from, to) all informative.
    auto allInformative = [&](int from, int to) { addOne(counts, from, to); };

    // From the overlap's end until every shifted sum beats the unshifted sum
    // of the whole overlap: the largest any position has, while shifted
    // sums only grow towards the start, so every position from there down
    // is informative. Against a random sequence that takes a few positions
    // past the last mismatches. The last sixteen positions (or those past
    // m, when fewer), where no verdict is wanted, are one block: there the
    // high shifts reach past the read and add little, so one at a time
    // would rarely stop.
    const __m128i largestOwn = _mm_set1_epi16(static_cast<short>(ownSum(b, q, r, 0, e)));
    __m128i own;
    int walked = std::max(m, e - 16);
    add(sums, blockSums<true>(b, q, r, e - 16, walked, e, refAvail, own));
    if (beatsOwn(sums, largestOwn)) {
        allInformative(0, m);
        return true;
    }
    const int early = std::max(0, e - kEarlyWalk);
    for (int i = walked - 1; i >= early; --i) {
        step(i);
        walked = i;
        if (i < m) {
            const int v = verdict();
            counts[i] += v;
            counts[i + 1] -= v;
        }
        if (beatsOwn(sums, largestOwn)) {
            allInformative(0, std::min(i, m));
            return true;
        }
    }

    // The rest of the overlap past m: its totals only. Blocks reaching what
    // the walk summed, or the reference's end, mask what lies past them.
    for (int a = m; a < walked; a += 16) {
        if (a + 16 > walked || a + 16 + kMaxShift > refAvail)
            add(sums, blockSums<true>(b, q, r, a, a, walked, refAvail, own));
        else
            add(sums, blockSums<false>(b, q, r, a, a, walked, refAvail, own));
    }
    const int top = std::min(walked, m);
    int a = top - 16;
    for (; a >= 0; a -= 16) {
        const LaneSums block = blockSums<false>(b, q, r, a, a, a + 16, refAvail, own);
        const __m128i ownEnd = broadcastLane0(sums.readLo);
        if (!beatsOwn(sums, _mm_add_epi16(ownEnd, broadcastLane0(block.readLo)))) {
            walk(a + 16, a);
            continue;
        }
        allInformative(a, a + 16);
        add(sums, block);
    }
    // The positions below the last whole block: one block reaching below
    // the overlap's start, its lanes there masked.
    if (a + 16 > 0) {
        const LaneSums block = blockSums<true>(b, q, r, a, 0, a + 16, refAvail, own);
        const __m128i ownEnd = broadcastLane0(sums.readLo);
        if (beatsOwn(sums, _mm_add_epi16(ownEnd, broadcastLane0(block.readLo))))
            allInformative(0, a + 16);
        else
            walk(a + 16, 0);
    }
    return true;
}
#endif

}  // namespace

void countInformativeBases(const char* bases, const uint8_t* quals, int readOffset, int readEnd, const char* reference,
                           int refOffset, int refEnd, int n, int* counts, std::vector<int>& scratch)
{
    const int e = std::min(readEnd - readOffset, refEnd - refOffset);
    if (e <= kMaxShift)
        return;
    const int m = std::min(n, e - kMaxShift);
    if (m <= 0)
        return;
#ifdef __SSE2__
    if (shiftedMismatchScanByLanes(bases, quals, readOffset, readEnd, reference, refOffset, refEnd, e, m, counts))
        return;
#endif
    // Grown only: a resize up to a longer stretch would zero what the scan
    // writes anyway.
    const size_t need = 2 * static_cast<size_t>(m);
    if (scratch.size() < need)
        scratch.resize(need);
    int* flags = scratch.data();
    shiftedMismatchScanBySums(bases, quals, readOffset, readEnd, reference, refOffset, refEnd, m, flags, flags + m);
    for (int j = 0; j < m; ++j) {
        counts[j] += flags[j] + 1;
        counts[j + 1] -= flags[j] + 1;
    }
}

void shiftedMismatchScan(const char* bases, const uint8_t* quals, int readOffset, int readEnd, const char* reference,
                         int refOffset, int refEnd, int n, std::vector<int>& out)
{
    const size_t need = std::max(2 * static_cast<size_t>(std::max(n, 0)), static_cast<size_t>(std::max(n, 0)) + 1);
    if (out.size() < need)
        out.resize(need);
    std::fill_n(out.begin(), std::max(n, 0) + 1, 0);
    std::vector<int> scratch;
    countInformativeBases(bases, quals, readOffset, readEnd, reference, refOffset, refEnd, n, out.data(), scratch);
    int running = 0;
    for (int j = 0; j < n; ++j) {
        running += out[static_cast<size_t>(j)];
        out[static_cast<size_t>(j)] = running ? 0 : -1;
    }
}

void addBaseRowsPlain(const RefConfidenceTable& table, const char* bases, const uint8_t* quals, const char* reference,
                      int n, bool prevIndel, bool nextIndel, double* rows, int* depths)
{
    const size_t width = static_cast<size_t>(table.ploidy()) + 1;
    const double* const baseRows = table.baseRows();
    auto add = [&](int k, bool nonRef) {
        const int q = quals[k];
        if (q <= 6)
            return;
        const double* row = baseRows + (2 * static_cast<size_t>(q) + nonRef) * width;
        double* dst = rows + static_cast<size_t>(k) * width;
        for (size_t g = 0; g < width; ++g)
            dst[g] += row[g];
        ++depths[k];
    };
    if (n <= 0)
        return;
    // The ends beside an indel apart, a base is non-reference when it
    // differs from the reference.
    add(0, (bases[0] != reference[0]) | prevIndel | (n == 1 && nextIndel));
    for (int k = 1; k < n - 1; ++k)
        add(k, bases[k] != reference[k]);
    if (n > 1)
        add(n - 1, (bases[n - 1] != reference[n - 1]) | nextIndel);
}

bool sortNearlySortedClips(std::vector<ReadClip>& clips)
{
    // Clips made from reads in position order are in order but for a few:
    // those cut at the window's start (ordered by name) and those whose
    // start moved with a trimmed or clipped end. Each clip out of order is
    // put in its place by a binary search; past a budget of moves the rest
    // is left to std::sort.
    auto less = [](const ReadClip& a, const ReadClip& b) {
        return a.refStart != b.refStart ? a.refStart < b.refStart : a < b;
    };
    const size_t n = clips.size();
    size_t budget = 16 * n + 256;
    for (size_t i = 1; i < n; ++i) {
        if (!less(clips[i], clips[i - 1]))
            continue;
        const ReadClip c = clips[i];
        const auto at = std::upper_bound(clips.begin(), clips.begin() + static_cast<std::ptrdiff_t>(i - 1), c, less);
        const size_t moves = i - static_cast<size_t>(at - clips.begin());
        if (moves > budget) {
            std::sort(clips.begin(), clips.end(), less);
            break;
        }
        budget -= moves;
        std::move_backward(at, clips.begin() + static_cast<std::ptrdiff_t>(i),
                           clips.begin() + static_cast<std::ptrdiff_t>(i + 1));
        *at = c;
    }
    // Sorted, each clip is below the next unless the two are alike in every
    // key: only then could two sorts differ.
    for (size_t i = 1; i < n; ++i)
        if (!less(clips[i - 1], clips[i]))
            return false;
    return true;
}

bool Zozivezazo::Engine::loadReference(const Interval& window)
{
    refBases.resize(window.end - window.start);
    const int n = context->ref->fetch(window.contig, window.start, window.end, refBases.data());
    if (n < 0)
        referenceFailure(window.start, window.end);
    if (n == 0)
        return false;
    refBases.resize(static_cast<size_t>(n));
    refStart = window.start;
    refEnd = window.start + static_cast<Locus>(n);
    // Anything but A, C, G and T becomes N, sixteen bytes at a time: a
    // gap's whole window passes here.
    char* c = refBases.data();
    size_t i = 0;
#ifdef __SSE2__
    const __m128i a = _mm_set1_epi8('A'), cc = _mm_set1_epi8('C'), g = _mm_set1_epi8('G'), t = _mm_set1_epi8('T'),
                  nn = _mm_set1_epi8('N');
    for (; i + 16 <= static_cast<size_t>(n); i += 16) {
        __m128i* at = reinterpret_cast<__m128i*>(c + i);
        const __m128i x = _mm_loadu_si128(at);
        const __m128i plain = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, a), _mm_cmpeq_epi8(x, cc)),
                                           _mm_or_si128(_mm_cmpeq_epi8(x, g), _mm_cmpeq_epi8(x, t)));
        _mm_storeu_si128(at, _mm_or_si128(_mm_and_si128(plain, x), _mm_andnot_si128(plain, nn)));
    }
#endif
    for (; i < static_cast<size_t>(n); ++i)
        if (c[i] != 'A' && c[i] != 'C' && c[i] != 'G' && c[i] != 'T')
            c[i] = 'N';
    return true;
}

bool Zozivezazo::Engine::fetchRegion(const Interval& window, std::list<Read*>& reads)
{
    static NamedTimer* const fetchRefTimer = findNamedTimer("fetch_ref");
    static NamedTimer* const fetchRegionTimer = findNamedTimer("fetch_region");
    {
        TimerScope scope(fetchRefTimer);
        if (!loadReference(window))
            return false;
    }
    TimerScope scope(fetchRegionTimer);
    loadReads(window.start, refEnd, reads);
    return true;
}

void Zozivezazo::Engine::loadReads(Locus start, Locus end, std::list<Read*>& reads)
{
    context->reads->fetchReads(start, end, kFetchMask, reads);
    const int minMapQual = min_map_qual;
    reads.remove_if([minMapQual](const Read* r) { return r->mapq < minMapQual; });
}

void Zozivezazo::Engine::calcGap(const Interval& gap)
{
    // A gap's pieces are short and many (most of a gVCF's positions): their
    // stages are timed by laps, one sample per boundary, since a start and a
    // stop per stage and piece cost a good part of what they measured.
    static NamedTimer* const fetchRefTimer = findNamedTimer("fetch_ref");
    static NamedTimer* const fetchRegionTimer = findNamedTimer("fetch_region");
    TimerLaps laps;
    if (walkingPieces_)
        throw std::logic_error(algo->name + ": assertion \"!walkingPieces_\" failed");
    pieces_.clear();
    splitRegionByIntervals(gap, max_region_size, pieces_);
    // One fetch of the whole gap's window serves every piece in the same
    // order (each piece's own fetch would walk the cache from its start),
    // and so does one load of its reference: a piece's window lies inside.
    const Locus start = gap.start > 100 ? gap.start - 100 : 0;
    const Locus end = static_cast<Locus>(std::min<uint64_t>(static_cast<uint64_t>(gap.end) + 100, contigLength()));
    if (!loadReference(Interval{contigName(), start, end}))
        return;
    const Locus gapRefEnd = refEnd;
    laps.lap(fetchRefTimer);
    // Into an array: a gap's reads are many, and a list's nodes lie
    // scattered in memory.
    gapReads_.clear();
    context->reads->fetchReads(start, end, kFetchMask, gapReads_);
    // The pieces walk the gap's reads by their spans in one array: most
    // reads a piece passes over end before its window or start after it.
    gapSpans_.clear();
    for (Read* r : gapReads_)
        if (r->mapq >= min_map_qual)
            gapSpans_.push_back(GapSpan{r->pos, r->overlapEnd(), r});
    gapFrom_ = 0;
    laps.lap(fetchRegionTimer);
    struct Done {
        Zozivezazo::Engine& e;
        ~Done()
        {
            e.walkingPieces_ = false;
            e.gapSpans_.clear();
            e.gapReads_.clear();
        }
    } done{*this};
    // The pieces are walked in place: nothing reached from a piece splits
    // regions again (checked where pieces_ is written).
    walkingPieces_ = true;
    // A batch of pieces at a time: the clips of each, then the confidence
    // and blocks of each, one lap per stage and batch with a call per
    // piece (two samples per piece cost a good part of what they measured,
    // most gaps hold a few pieces).
    static NamedTimer* const clipTimer = findNamedTimer("clip_region");
    static NamedTimer* const inactiveTimer = findNamedTimer("calc_inactive");
    if (pieceClips_.size() < kPieceBatch)
        pieceClips_.resize(kPieceBatch);
    for (size_t i = 0; i < pieces_.size();) {
        size_t n = 0;
        while (n < kPieceBatch && i + n < pieces_.size() &&
               collectPieceClips(pieces_[i + n].start, pieces_[i + n].end, gapRefEnd, pieceClips_[n]))
            ++n;
        // A piece whose window starts past the gap's reference, and so
        // every later one, has nothing.
        if (n == 0)
            break;
        laps.lap(clipTimer, n);
        uint64_t pending = 0;
        for (size_t j = 0; j < n; ++j)
            calcInactiveRegion(pieces_[i + j].start, pieces_[i + j].end, gapRefEnd, pieceClips_[j], laps, pending);
        laps.lap(inactiveTimer, pending);
        i += n;
    }
}

void Zozivezazo::Engine::accumulateRefConfidence(Locus from, Locus to, Locus base, Locus bound,
                                                 std::vector<ReadClip>& clips)
{
    const RefConfidenceTable& table = *refConfidenceTable;
    const int P = ploidy;
    const size_t width = static_cast<size_t>(confWidth);
    const double* const table4 = table.diploidRows();
    const int edge = CIGAR_CLASS_INS | CIGAR_CLASS_DEL;
    const char* reference = refBases.data() + (base - refStart);
    const int refLimit = static_cast<int>(std::min(bound, refEnd) - base);

    // A read and its bases and qualities were last read when it was
    // loaded, long out of the caches since: the read four clips on and the
    // bases and qualities of the read two clips on are asked for while this
    // one is scanned. (Written out here: in a function of its own the
    // compiler takes the prefetches for no effect and drops the calls.)
    constexpr size_t kAhead = 2, kReadAhead = 4;
    for (size_t c = 0; c < clips.size(); ++c) {
        ReadClip& clip = clips[c];
        if (c + kReadAhead < clips.size()) {
            const char* r = reinterpret_cast<const char*>(clips[c + kReadAhead].read);
            __builtin_prefetch(r);
            __builtin_prefetch(r + sizeof(Read) - 1);
        }
        if (c + kAhead < clips.size()) {
            // The first two lines and the last of each (a typical read's
            // all; the processor's own prefetch follows longer ones).
            const ReadClip& ahead = clips[c + kAhead];
            const Read& r = *ahead.read;
            const int from = ahead.readStart, last = std::max(ahead.readEnd - 1, from);
            __builtin_prefetch(r.qualsPtr + from);
            const int second = std::min(from + 64, last);
            __builtin_prefetch(r.qualsPtr + second);
            __builtin_prefetch(r.qualsPtr + last);
            if (r.basesPtr) {
                __builtin_prefetch(r.basesPtr + from);
                __builtin_prefetch(r.basesPtr + second);
                __builtin_prefetch(r.basesPtr + last);
            }
        }
        const Read& read = *clip.read;
        if (clip.readEnd - clip.readStart < 10 || read.mapq < min_map_qual)
            continue;
        if (((static_cast<uint32_t>(read.xflags) << 16) | read.flag) & genotype_read_mask)
            continue;
        if (!(clip.refStart < to && clip.refEnd > from))
            continue;
        // A read stored without qualities is no reference evidence: its
        // 0xFF marker would count as quality-255 bases, as bases of quality
        // 6 and below add neither a row nor depth.
        if (read.storedWithoutQuals())
            continue;
        const int sample = std::min(readSampleIndex(read), std::max(samples_, 1) - 1);
        double* rows = confData + static_cast<size_t>(sample) * confStride;
        const char* bases = read.bases();
        const uint8_t* quals = read.quals();
        if (clip.mate) {
            // Overlapping mates count their shared bases once.
            qualBuffer_.resize(static_cast<size_t>(read.length));
            const uint8_t* got = clip.getQuals(qualBuffer_.data() + clip.readStart);
            if (got == qualBuffer_.data() + clip.readStart)
                quals = qualBuffer_.data();
        }

        // One base stretch [i, j) from read offset o.
        auto stretch = [&](Locus i, Locus j, int o, bool prevIndel, bool nextIndel) {
            if (i >= j)
                return;
            const int n = static_cast<int>(j - i);
            const size_t x = i - base;
            // A base beside an indel counts as non-reference and its
            // informativeness as unknown.
            countInformativeBases(bases, quals, o, clip.readEnd, reference, static_cast<int>(x), refLimit,
                                  nextIndel ? n - 1 : n, clipCounts.data() + x, scan_);
            if (P == 2)
                diploidBaseRows(table4, bases + o, quals + o, reference + x, n, prevIndel, nextIndel, rows + x * width,
                                depthCounts.data() + x);
            else
                addBaseRowsPlain(table, bases + o, quals + o, reference + x, n, prevIndel, nextIndel, rows + x * width,
                                 depthCounts.data() + x);
        };

        const Locus l = std::max(from, clip.refStart), u = std::min(to, clip.refEnd);
        if (l >= u)
            continue;
        if (clip.alignStart >= u) {
            stretch(l, u, clip.readStart + static_cast<int>(l - clip.refStart), false, false);
            continue;
        }
        if (clip.alignEnd <= l) {
            stretch(l, u, clip.readEnd - static_cast<int>(clip.refEnd - l), false, false);
            continue;
        }
        // Most reads align by one match operation: one stretch with no
        // indel beside it, as the walk below would find it.
        if (read.nCigar == 1 && l >= read.pos && u <= read.end) {
            const int op = cigarOpOf(read.cigar[0]);
            if (op == CIGAR_MATCH || op == CIGAR_EQUAL || op == CIGAR_DIFF) {
                stretch(l, u, static_cast<int>(l - read.pos), false, false);
                continue;
            }
        }
        CigarBlockIter it;
        CigarBlockIter::init(read, it, l, u, CIGAR_CLASS_MATCH | CIGAR_CLASS_DEL | CIGAR_CLASS_SOFT);
        bool aligned = false;  // an M or D block came before
        while (CigarBlockIter::next(read, it)) {
            if (it.opClass == CIGAR_CLASS_SOFT) {
                // The clipped bases beside the aligned part, placed on the
                // reference next to it.
                if (!aligned && l < clip.alignStart)
                    stretch(l, std::min(u, clip.alignStart), clip.readStart + static_cast<int>(l - clip.refStart),
                            false, (it.nextClass & edge) != 0);
                else if (aligned && clip.alignEnd < u)
                    stretch(clip.alignEnd, u, clip.readEnd - static_cast<int>(clip.refEnd - clip.alignEnd),
                            (it.prevClass & edge) != 0, false);
                continue;
            }
            aligned = true;
            if (it.opClass == CIGAR_CLASS_DEL) {
                const double* row = table.row(30);
                for (Locus p = it.blockRefStart; p < it.refCursor; ++p) {
                    double* dst = rows + (p - base) * width;
                    for (int g = 0; g <= P; ++g)
                        dst[g] += row[P - g];
                    ++depthCounts[p - base];
                }
                continue;
            }
            const bool atClipStart = it.blockRefStart == clip.refStart && it.blockReadStart == clip.readStart;
            const bool atClipEnd = it.refCursor == clip.refEnd && it.readCursor == clip.readEnd;
            stretch(it.blockRefStart, it.refCursor, it.blockReadStart, !atClipStart && (it.prevClass & edge) != 0,
                    !atClipEnd && (it.nextClass & edge) != 0);
        }
    }

    finishRefConfidence(from, to, base);
}

// Finishes each position of [from, to) of the first sample: a row no better
// than its informative reads' indel rows would give takes those.
void Zozivezazo::Engine::finishRefConfidence(Locus from, Locus to, Locus base)
{
    const RefConfidenceTable& table = *refConfidenceTable;
    const int P = ploidy;
    const size_t width = static_cast<size_t>(confWidth);
    const double* indel = table.indelRow();
    const double perRead = indel[0] - indel[1];
    // With the rows' width and spacing known at ploidy 2.
    auto finish = [&](auto widthTag) {
        constexpr int W = decltype(widthTag)::value;
        const int last = W ? W - 1 : P;
        const size_t spacing = W ? 4 : width;
        // The informative reads' counts from their differences, which are
        // used up (the one at `to` with them, as a later call starts there).
        int informative = 0;
        for (Locus x = from; x < to; ++x) {
            informative += clipCounts[x - base];
            double* row = confData + (x - base) * spacing;
            if (row[0] == 0.0)
                continue;
            double g = std::numeric_limits<double>::infinity();
            for (int k = 1; k <= last; ++k) {
                row[k] = std::min(row[k], row[0]);
                g = std::min(g, row[0] - row[k]);
            }
            const int n = std::min(informative, kMaxInformative);
            if (g > n * perRead)
                for (int k = 0; k <= last; ++k)
                    row[k] = n * indel[k];
        }
    };
    if (P == 2)
        finish(std::integral_constant<int, 3>());
    else
        finish(std::integral_constant<int, 0>());
    clipCounts[to - base] = 0;
}

bool Zozivezazo::Engine::collectPieceClips(Locus start, Locus end, Locus gapRefEnd, std::vector<ReadClip>& clips)
{
    const Interval window{contigName(), start > 100 ? start - 100 : 0,
                          static_cast<Locus>(std::min<uint64_t>(static_cast<uint64_t>(end) + 100, contigLength()))};
    // The window's reference is the gap's from window.start on (refStart
    // stays the gap's, which only indexes refBases), ending where a load of
    // the window would.
    if (gapRefEnd <= window.start)
        return false;
    const Locus windowRefEnd = std::min(window.end, gapRefEnd);
    // The clips of the gap's reads overlapping [window.start, windowRefEnd),
    // as a fetch from the cache would give them: none when the cache could
    // hold none; pieces come in order, so reads ending before this window
    // end before the next.
    const ReadCache& cache = *context->reads;
    const bool any = cache.windowStart < windowRefEnd && window.start < cache.loadedEnd;
    if (any) {
        const size_t count = gapSpans_.size();
        while (gapFrom_ < count && gapSpans_[gapFrom_].end <= window.start)
            ++gapFrom_;
    }
    auto collect = [&]() {
        clips.clear();
        if (!any)
            return;
        ReadClip clip;
        const uint8_t minQual = static_cast<uint8_t>(min_base_qual);
        const size_t count = gapSpans_.size();
        // The reads are out of the caches since their fetch (a gap's reads
        // are many): the read, its name and CIGAR (which follow it in its
        // block) four reads on and the ends of the qualities of the read
        // two on, which the clip's trimming reads, are asked for ahead.
        constexpr size_t kAhead = 2, kReadAhead = 4;
        for (size_t k = gapFrom_; k < count && gapSpans_[k].pos < windowRefEnd; ++k) {
            if (k + kReadAhead < count) {
                const char* r = reinterpret_cast<const char*>(gapSpans_[k + kReadAhead].read);
                __builtin_prefetch(r);
                __builtin_prefetch(r + 64);
                __builtin_prefetch(r + 128);
            }
            if (k + kAhead < count) {
                const Read& r = *gapSpans_[k + kAhead].read;
                __builtin_prefetch(r.qualsPtr);
                __builtin_prefetch(r.qualsPtr + std::max(r.length - 1, 0));
            }
            if (window.start < gapSpans_[k].end &&
                makeClip(*gapSpans_[k].read, window.start, window.end, minQual, clip, clip_options))
                clips.push_back(clip);
        }
    };
    collect();
    if (!sortNearlySortedClips(clips)) {
        // Two clips alike in every key: the order std::sort gives them.
        collect();
        std::sort(clips.begin(), clips.end());
    }
    pairReadClips(clips);
    return true;
}

void Zozivezazo::Engine::calcInactiveRegion(Locus start, Locus end, Locus gapRefEnd, std::vector<ReadClip>& clips,
                                            TimerLaps& laps, uint64_t& pending)
{
    static NamedTimer* const inactiveTimer = findNamedTimer("calc_inactive");
    const Interval window{contigName(), start > 100 ? start - 100 : 0,
                          static_cast<Locus>(std::min<uint64_t>(static_cast<uint64_t>(end) + 100, contigLength()))};
    refEnd = std::min(window.end, gapRefEnd);
    std::unique_lock<std::mutex> lock(unit->debugLock, std::defer_lock);
    const int level = unit->isDebugLocus(window);
    if (level > 0) {
        // The pieces before it charged, the printing to no one.
        if (pending > 0)
            laps.lap(inactiveTimer, pending);
        pending = 0;
        lock.lock();
        fprintf(stderr, "@%s:%u-%u ", window.contig, start + 1, end);
        fprintf(stderr, "%s:%u-%u\n", window.contig, window.start + 1, window.end);
        if (level & 2)
            dumpReadClips(stderr, clips);
        laps.restart();
    }
    resetConfidenceBuffers(end - start);
    accumulateRefConfidence(start, end, start, refEnd, clips);
    // The piece's blocks count with its confidence, as an active region's
    // do.
    emitRefConfidence(start, end, start);
    ++pending;
}

void Zozivezazo::Engine::emitRefConfidence(Locus from, Locus to, Locus base)
{
    // A region may reach past the shard: each shard writes its own positions.
    const Shard& shard = context->shard;
    from = std::max({from, shard.start, refStart});
    to = std::min({to, shard.end, refEnd});
    if (from >= to)
        return;
    const size_t width = static_cast<size_t>(confWidth);
    addRefConfidence(from, to, refBases.data() + (from - refStart), depthCounts.data() + (from - base),
                     confData + (from - base) * width, ploidy, width);
}
