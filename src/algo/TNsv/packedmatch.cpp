#include "algo/TNsv/packedmatch.h"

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
// The low or high 2 n bits (n from 1 to 32).
inline uint64_t lowBases(size_t n)
{
    return n >= 32 ? ~uint64_t(0) : (uint64_t(1) << (2 * n)) - 1;
}
inline uint64_t highBases(size_t n)
{
    return n >= 32 ? ~uint64_t(0) : ~(~uint64_t(0) >> (2 * n));
}

inline unsigned baseAt(const W* w, size_t i)
{
    return unsigned(w[i / BASE_PER_DATA] >> (2 * (i % BASE_PER_DATA))) & 3u;
}

// The loops go through b's words: chunk k covers b's word wb + k (forward)
// or wb - k (backward); `aligned` is a's bases of that chunk moved into b's
// bit places. A neighbouring word of a is read only when bases of the chunk
// lie in it, so no word past either end of a is touched.

// a's and b's starts sit at the same place in their words.
unsigned forwardSame(const W* a, size_t ia, const W* b, size_t ib, size_t len)
{
    size_t wa = ia / BASE_PER_DATA, wb = ib / BASE_PER_DATA;
    const unsigned r = unsigned(ib % BASE_PER_DATA);
    size_t n = std::min<size_t>(len, BASE_PER_DATA - r);
    uint64_t x = ((a[wa] ^ b[wb]) >> (2 * r)) & lowBases(n);
    if (x)
        return equalLow(x);
    size_t done = n;
    while (done < len) {
        n = std::min<size_t>(BASE_PER_DATA, len - done);
        x = (a[++wa] ^ b[++wb]) & lowBases(n);
        if (x)
            return unsigned(done) + equalLow(x);
        done += n;
    }
    return unsigned(len);
}

// a's start is d places further in its word than b's: chunk place p is bit
// d + p of a's word, or of the next one from place 32 - d.
unsigned forwardAhead(const W* a, size_t ia, const W* b, size_t ib, size_t len)
{
    size_t wa = ia / BASE_PER_DATA, wb = ib / BASE_PER_DATA;
    const unsigned rb = unsigned(ib % BASE_PER_DATA), d = unsigned(ia % BASE_PER_DATA) - rb, sh = 2 * d;
    size_t n = std::min<size_t>(len, BASE_PER_DATA - rb);
    uint64_t aligned = a[wa] >> sh;
    if (rb + n > BASE_PER_DATA - d)
        aligned |= a[wa + 1] << (64 - sh);
    uint64_t x = ((aligned ^ b[wb]) >> (2 * rb)) & lowBases(n);
    if (x)
        return equalLow(x);
    size_t done = n;
    while (done < len) {
        n = std::min<size_t>(BASE_PER_DATA, len - done);
        ++wa;
        aligned = a[wa] >> sh;
        if (n > BASE_PER_DATA - d)
            aligned |= a[wa + 1] << (64 - sh);
        x = (aligned ^ b[++wb]) & lowBases(n);
        if (x)
            return unsigned(done) + equalLow(x);
        done += n;
    }
    return unsigned(len);
}

// b's start is d places further in its word than a's: chunk place p is bit
// p - d of a's word, or of the previous one below place d.
unsigned forwardBehind(const W* a, size_t ia, const W* b, size_t ib, size_t len)
{
    size_t wa = ia / BASE_PER_DATA, wb = ib / BASE_PER_DATA;
    const unsigned rb = unsigned(ib % BASE_PER_DATA), d = rb - unsigned(ia % BASE_PER_DATA), sh = 2 * d;
    size_t n = std::min<size_t>(len, BASE_PER_DATA - rb);
    uint64_t previous = a[wa];
    uint64_t x = (((previous << sh) ^ b[wb]) >> (2 * rb)) & lowBases(n);
    if (x)
        return equalLow(x);
    size_t done = n;
    while (done < len) {
        n = std::min<size_t>(BASE_PER_DATA, len - done);
        uint64_t aligned = previous >> (64 - sh);
        if (n > d) {
            previous = a[++wa];
            aligned |= previous << sh;
        }
        x = (aligned ^ b[++wb]) & lowBases(n);
        if (x)
            return unsigned(done) + equalLow(x);
        done += n;
    }
    return unsigned(len);
}

unsigned backwardSame(const W* a, size_t ia, const W* b, size_t ib, size_t len)
{
    size_t wa = ia / BASE_PER_DATA, wb = ib / BASE_PER_DATA;
    const unsigned r = unsigned(ib % BASE_PER_DATA);
    size_t n = std::min<size_t>(len, r + 1);
    uint64_t x = ((a[wa] ^ b[wb]) << (2 * (BASE_PER_DATA - 1 - r))) & highBases(n);
    if (x)
        return equalHigh(x);
    size_t done = n;
    while (done < len) {
        n = std::min<size_t>(BASE_PER_DATA, len - done);
        x = (a[--wa] ^ b[--wb]) & highBases(n);
        if (x)
            return unsigned(done) + equalHigh(x);
        done += n;
    }
    return unsigned(len);
}

// As forwardAhead, going down: the first chunk lies in a's start word; a
// later chunk's high places come from the word above, its places below
// 32 - d from its own word.
unsigned backwardAhead(const W* a, size_t ia, const W* b, size_t ib, size_t len)
{
    size_t wa = ia / BASE_PER_DATA, wb = ib / BASE_PER_DATA;
    const unsigned rb = unsigned(ib % BASE_PER_DATA), d = unsigned(ia % BASE_PER_DATA) - rb, sh = 2 * d;
    size_t n = std::min<size_t>(len, rb + 1);
    uint64_t above = a[wa];
    uint64_t x = (((above >> sh) ^ b[wb]) << (2 * (BASE_PER_DATA - 1 - rb))) & highBases(n);
    if (x)
        return equalHigh(x);
    size_t done = n;
    while (done < len) {
        n = std::min<size_t>(BASE_PER_DATA, len - done);
        uint64_t aligned = above << (64 - sh);
        if (n > d) {
            above = a[--wa];
            aligned |= above >> sh;
        }
        x = (aligned ^ b[--wb]) & highBases(n);
        if (x)
            return unsigned(done) + equalHigh(x);
        done += n;
    }
    return unsigned(len);
}

// As forwardBehind, going down: places below d come from the word below.
unsigned backwardBehind(const W* a, size_t ia, const W* b, size_t ib, size_t len)
{
    size_t wa = ia / BASE_PER_DATA, wb = ib / BASE_PER_DATA;
    const unsigned rb = unsigned(ib % BASE_PER_DATA), d = rb - unsigned(ia % BASE_PER_DATA), sh = 2 * d;
    size_t n = std::min<size_t>(len, rb + 1);
    uint64_t aligned = a[wa] << sh;
    if (rb + 1 - n < d)
        aligned |= a[wa - 1] >> (64 - sh);
    uint64_t x = ((aligned ^ b[wb]) << (2 * (BASE_PER_DATA - 1 - rb))) & highBases(n);
    if (x)
        return equalHigh(x);
    size_t done = n;
    while (done < len) {
        n = std::min<size_t>(BASE_PER_DATA, len - done);
        --wa;
        aligned = a[wa] << sh;
        if (BASE_PER_DATA - n < d)
            aligned |= a[wa - 1] >> (64 - sh);
        x = (aligned ^ b[--wb]) & highBases(n);
        if (x)
            return unsigned(done) + equalHigh(x);
        done += n;
    }
    return unsigned(len);
}

}  // namespace

namespace {

// The dispatch by word alignment, inlined into checkPartialMatch2 too.
inline unsigned forwardRun(const W* a, size_t offA, long long posA, const W* b, long long posB, long long maxLen)
{
    if (maxLen <= 0)
        return 0;
    const size_t ia = offA + size_t(posA), ib = size_t(posB);
    const unsigned ra = unsigned(ia % BASE_PER_DATA), rb = unsigned(ib % BASE_PER_DATA);
    if (ra == rb)
        return forwardSame(a, ia, b, ib, size_t(maxLen));
    return ra > rb ? forwardAhead(a, ia, b, ib, size_t(maxLen)) : forwardBehind(a, ia, b, ib, size_t(maxLen));
}

inline unsigned backwardRun(const W* a, size_t offA, long long posA, const W* b, long long posB, long long maxLen)
{
    if (maxLen <= 0)
        return 0;
    const size_t ia = offA + size_t(posA), ib = size_t(posB);
    const unsigned ra = unsigned(ia % BASE_PER_DATA), rb = unsigned(ib % BASE_PER_DATA);
    if (ra == rb)
        return backwardSame(a, ia, b, ib, size_t(maxLen));
    return ra > rb ? backwardAhead(a, ia, b, ib, size_t(maxLen)) : backwardBehind(a, ia, b, ib, size_t(maxLen));
}

}  // namespace

unsigned extendForward(const W* a, size_t offA, long long posA, const W* b, long long posB, long long maxLen)
{
    return forwardRun(a, offA, posA, b, posB, maxLen);
}

unsigned extendBackward(const W* a, size_t offA, long long posA, const W* b, long long posB, long long maxLen)
{
    return backwardRun(a, offA, posA, b, posB, maxLen);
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

bool checkPartialMatch2(const W* seq1, size_t len1, size_t off1, const W* seq2, size_t len2, int shift,
                        unsigned& start1, unsigned& start2, int& overlap, unsigned minOverlap, unsigned break1,
                        unsigned break2, unsigned minSide, unsigned& forward, unsigned& backward)
{
    using ll = long long;
    const ll l1 = ll(len1), l2 = ll(len2), s = shift, b1 = break1, b2 = break2, side = minSide;
    const ll s1 = std::max<ll>(s, 0), s2 = std::max<ll>(-s, 0);
    const ll ov = std::min(l1 - s1, l2 - s2);
    start1 = unsigned(s1);
    start2 = unsigned(s2);
    overlap = int(ov);
    if (ov < ll(minOverlap) || s1 >= l1 || s2 >= l2 || b1 > l1 || b2 > l2)
        return true;
    // A word needs 32 bases of overlap; a shorter one is compared base by base.
    const bool words = ov >= ll(BASE_PER_DATA);

    forward = backward = 0;
    ll p1 = s + b2, p2 = b2, reach = std::min(l1 - p1, l2 - b2);
    if (p1 <= 0) {
        p1 = 0;
        p2 = -s;
        reach = std::min(l1, l2 + s);
    }
    forward = words ? forwardRun(seq1, off1, p1, seq2, p2, reach) : extendForwardBases(seq1, off1, p1, seq2, p2, reach);
    if (reach > 0 && ll(forward) < reach && (ll(forward) < side || b2 < side + s2 || b2 + side > s2 + ov))
        return true;

    ll from1 = p1 - 1, from2 = p2 - 1, most = b2 - s2;
    if (p1 - 1 >= l1) {
        from1 = l1 - 1;
        from2 = p2 - 1 + l1 - p1;
        most = p2 + l1 - p1 - s2;
    }
    backward = 1 + (words ? backwardRun(seq1, off1, from1, seq2, from2, most)
                          : extendBackwardBases(seq1, off1, from1, seq2, from2, most));

    if (ll(backward) - 1 + ll(forward) == ov) {
        forward = unsigned(std::max(ov + s1, b1) - b1);
        backward = b1 >= s1 ? unsigned(b1 - s1) : 0;
        return false;
    }
    return b2 < side + s2 || b2 + side > s2 + ov || ll(forward) < side || ll(backward) <= side ||
           ll(backward) + ll(forward) < ll(minOverlap);
}

}  // namespace tnsv
