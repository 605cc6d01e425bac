// The maximal arc statistics of circular binary segmentation, the shuffle
// of a segment's values and the permutation p-value of one change point.
// The values are those of a tested segment: centred, with `tss` their sum of
// squares. An arc (l, m] of the circle covers values l+1..m; its raw
// statistic is g(L) (S[m] - S[l])^2 with S the partial sums, L = m - l and
// g(L) = n / ((n - L) L).

#include <algorithm>
#include <cmath>

#include "algo/cnv/segments.h"

namespace {

// Arcs that start in block b1 and end in block b2, with b1 <= b2. `bound` caps the statistic of
// those with lengths from lenMin to lenMax; `h` and `key` are the length and the statistic of the
// arc between the two extremes that lie furthest apart.
struct BlockPair {
    int b1, b2;
    int lenMin, lenMax, h;
    double bound, key;
};

// Working space shared by `maxArc` and `hybridMaxStatistic`; each call refills what it reads, so
// no result carries over.
struct ArcScratch {
    std::vector<BlockPair> pairs;
    std::vector<double> sums;
    std::vector<int> blockEnd;
    std::vector<double> blockMin, blockMax;
    std::vector<int> minAt, maxAt;
};

// Each thread reuses its scratch: the statistics run once per permutation.
thread_local ArcScratch arcScratch;

// Needs 0 < length < n. An arc and its complement weigh the same, and the weight is smallest at
// half the circle: with n = 10, lengths 2 and 8 give 0.625 and length 5 gives 0.4.
inline double arcWeight(int n, int length)
{
    return n / (static_cast<double>(n - length) * length);
}

// Partial sums, nb blocks ending at round((b + 1) n / nb) - 1, and each
// block's extremes of the sums (first occurrence).
void sumsAndBlocks(const std::vector<double>& x, int n, int nb, ArcScratch& s)
{
    s.sums.resize(static_cast<size_t>(n));
    double run = 0;
    for (int i = 0; i < n; ++i)
        s.sums[static_cast<size_t>(i)] = run += x[static_cast<size_t>(i)];
    s.blockEnd.resize(static_cast<size_t>(nb));
    s.blockMin.resize(static_cast<size_t>(nb));
    s.blockMax.resize(static_cast<size_t>(nb));
    s.minAt.resize(static_cast<size_t>(nb));
    s.maxAt.resize(static_cast<size_t>(nb));
    int first = 0;
    for (int b = 0; b < nb; ++b) {
        // Ten values in three blocks end at 2, 6 and 9, and the last block closes at n - 1. nb
        // must not exceed n, or a block could be empty.
        int e = static_cast<int>(std::round(static_cast<double>(b + 1) * n / nb)) - 1;
        s.blockEnd[static_cast<size_t>(b)] = e;
        double lo = s.sums[static_cast<size_t>(first)], hi = lo;
        int loAt = first, hiAt = first;
        for (int i = first + 1; i <= e; ++i) {
            double v = s.sums[static_cast<size_t>(i)];
            if (v < lo) {
                lo = v;
                loAt = i;
            }
            if (v > hi) {
                hi = v;
                hiAt = i;
            }
        }
        s.blockMin[static_cast<size_t>(b)] = lo;
        s.blockMax[static_cast<size_t>(b)] = hi;
        s.minAt[static_cast<size_t>(b)] = loAt;
        s.maxAt[static_cast<size_t>(b)] = hiAt;
        first = e + 1;
    }
}

// Sets the explained sum of squares against the rest with n - 2 degrees of freedom: z = 6, tss =
// 10 and n = 12 give 6 / (4 / 10) = 15. When almost nothing is left over, the rest counts as 1,
// which keeps the result finite. The two rules differ only where tss equals z + 0.0001.
double finalStatistic(double z, double tss, int n, bool maxArcRule)
{
    bool degenerate = maxArcRule ? z + 0.0001 >= tss : tss < z + 0.0001;
    return degenerate ? z * (n - 2) : z / ((tss - z) / (n - 2));
}

}  // namespace

std::unique_ptr<Segment> Segment::maxArc() const
{
    int n = count;
    // From 50 values on there are about sqrt(n) blocks, 10 for n = 100; shorter segments use a
    // single one.
    int nb = n > 49 ? static_cast<int>(std::lround(std::sqrt(static_cast<float>(n)))) : 1;
    ArcScratch& s = arcScratch;
    sumsAndBlocks(values, n, nb, s);
    const std::vector<double>& S = s.sums;
    double gmin = 0, gmax = 0;
    // Centred values add up to zero, so the last index stands for a sum of 0 and is kept when no
    // sum lies below or above that.
    int gminAt = n - 1, gmaxAt = n - 1;
    for (int b = 0; b < nb; ++b) {
        if (s.blockMin[static_cast<size_t>(b)] < gmin) {
            gmin = s.blockMin[static_cast<size_t>(b)];
            gminAt = s.minAt[static_cast<size_t>(b)];
        }
        if (s.blockMax[static_cast<size_t>(b)] > gmax) {
            gmax = s.blockMax[static_cast<size_t>(b)];
            gmaxAt = s.maxAt[static_cast<size_t>(b)];
        }
    }
    // The overall spread of the sums gives a first arc to beat, which lets weaker block pairs be
    // dropped. Without any spread z is 0 and the weight is not computed, as the length would be 0.
    double d0 = gmax - gmin;
    int bestL = std::min(gminAt, gmaxAt), bestM = std::max(gminAt, gmaxAt);
    double z = d0 <= 0 ? 0 : arcWeight(n, bestM - bestL) * d0 * d0;

    std::vector<BlockPair>& pairs = s.pairs;
    pairs.clear();
    for (int b1 = 0; b1 < nb; ++b1)
        for (int b2 = b1; b2 < nb; ++b2) {
            int ilo = b1 ? s.blockEnd[static_cast<size_t>(b1 - 1)] + 1 : 0, ihi = s.blockEnd[static_cast<size_t>(b1)];
            int jlo = b2 ? s.blockEnd[static_cast<size_t>(b2 - 1)] + 1 : 0, jhi = s.blockEnd[static_cast<size_t>(b2)];
            BlockPair p;
            p.b1 = b1;
            p.b2 = b2;
            // The cap of n - minWidth leaves at least minWidth values outside the arc as well.
            p.lenMax = std::min(n - minWidth, jhi - ilo);
            p.lenMin = std::max(minWidth, b1 == b2 ? 1 : jlo - ihi);
            double e = std::fabs(s.blockMax[static_cast<size_t>(b1)] - s.blockMin[static_cast<size_t>(b2)]);
            double f = std::fabs(s.blockMax[static_cast<size_t>(b2)] - s.blockMin[static_cast<size_t>(b1)]);
            double widest = std::max(e, f);
            // L (n - L) takes its smallest value at one end of a range of lengths, so dividing by
            // the lesser of the two ends gives an upper bound for the pair.
            double denominator = std::min(static_cast<double>(p.lenMax) * (n - p.lenMax),
                                          static_cast<double>(p.lenMin) * (n - p.lenMin));
            p.bound = n * widest * widest / denominator;
            if (!(p.bound >= z))
                continue;
            p.h = e < f ? std::abs(s.maxAt[static_cast<size_t>(b2)] - s.minAt[static_cast<size_t>(b1)])
                        : std::abs(s.minAt[static_cast<size_t>(b2)] - s.maxAt[static_cast<size_t>(b1)]);
            p.key = (e < f ? f * f : e * e) * arcWeight(n, p.h);
            pairs.push_back(p);
        }
    // The list is read from the back, so the pairs with the largest keys come first and raise z
    // early, and more of the others then fail their bound.
    std::sort(pairs.begin(), pairs.end(), [](const BlockPair& a, const BlockPair& b) { return a.key < b.key; });
    // One length Y over the starts the pair allows: the first start of the
    // largest |S[l + Y] - S[l]|.
    auto searchLength = [&](const BlockPair& p, int y) {
        int ilo = p.b1 ? s.blockEnd[static_cast<size_t>(p.b1 - 1)] + 1 : 0, ihi = s.blockEnd[static_cast<size_t>(p.b1)];
        int jlo = p.b2 ? s.blockEnd[static_cast<size_t>(p.b2 - 1)] + 1 : 0, jhi = s.blockEnd[static_cast<size_t>(p.b2)];
        // Keeps l inside block b1 and l + y inside block b2; the range is empty when no start fits
        // this length.
        int from = std::max(ilo, jlo - y), to = std::min(ihi, jhi - y);
        double best = 0;
        int bestAt = from;
        for (int l = from; l <= to; ++l) {
            double d = std::fabs(S[static_cast<size_t>(l + y)] - S[static_cast<size_t>(l)]);
            if (d > best) {
                best = d;
                bestAt = l;
            }
        }
        double candidate = arcWeight(n, y) * best * best;
        if (from <= to && candidate > z) {
            z = candidate;
            bestL = bestAt;
            bestM = bestAt + y;
        }
    };
    for (size_t k = pairs.size(); k-- > 0;) {
        const BlockPair& p = pairs[k];
        // z may have grown since the pair was listed.
        if (!(p.bound >= z))
            continue;
        // Lengths between h and n - h weigh less than h does, and their difference of sums cannot
        // exceed the pair's widest one, so they cannot beat its key. With n = 100 and h = 20,
        // lengths 21 to 79 are left out.
        int h = std::min(p.h, n - p.h);
        if (n / 2 >= p.lenMin && h >= p.lenMin)
            for (int y = p.lenMin; y <= h; ++y)
                searchLength(p, y);
        if (n / 2 <= p.lenMax && p.lenMax >= n - h)
            for (int y = p.lenMax; y >= n - h; --y)
                searchLength(p, y);
    }
    // bestL = 2 and bestM = 5 give the values at indices 3, 4 and 5. Without any spread both are n
    // - 1 and the arc is empty.
    std::unique_ptr<Segment> arc(new Segment(*this, start + bestL + 1, start + bestM + 1));
    arc->values.assign(values.begin() + bestL + 1, values.begin() + bestM + 1);
    arc->statistic = finalStatistic(z, tss, n, true);
    return arc;
}

// Looks at arcs of at most k values and at those with at most k values outside them; needs 0 < k
// <= n. Each block holds at least k values, so a short arc has its ends in one block or in two
// neighbours, and the passes below take these cases in turn.
double Segment::hybridMaxStatistic(int k) const
{
    int n = count;
    int nb = n / k;
    ArcScratch& s = arcScratch;
    sumsAndBlocks(values, n, nb, s);
    const std::vector<double>& S = s.sums;
    auto at = [&](int i) { return S[static_cast<size_t>(i)]; };
    auto spread = [&](int b) { return s.blockMax[static_cast<size_t>(b)] - s.blockMin[static_cast<size_t>(b)]; };
    double best = 0;
    for (int b = 0; b < nb; ++b) {
        // The arc between a block's two extremes gives a cheap first value to beat, provided its
        // length is allowed.
        int h = std::abs(s.maxAt[static_cast<size_t>(b)] - s.minAt[static_cast<size_t>(b)]);
        if (h >= minWidth && h <= k)
            best = std::max(best, arcWeight(n, h) * spread(b) * spread(b));
    }
    // Arcs of length L ending in [qFrom, qTo].
    auto widest = [&](int length, int qFrom, int qTo) {
        double v = 0;
        for (int q = qFrom; q <= qTo; ++q)
            v = std::max(v, std::fabs(at(q) - at(q - length)));
        return v;
    };
    int e0 = s.blockEnd[0];
    // The weight falls as the length grows towards n / 2, so once the block's spread cannot reach
    // `best` at one length, longer ones need no search.
    for (int len = minWidth; len <= k && best <= arcWeight(n, len) * spread(0) * spread(0); ++len) {
        double v = widest(len, len, e0);
        best = std::max(best, arcWeight(n, len) * v * v);
    }
    if (k >= minWidth) {
        int last = nb - 1;
        double u = std::max(std::fabs(s.blockMax[static_cast<size_t>(last)] - s.blockMin[0]),
                            std::fabs(s.blockMax[0] - s.blockMin[static_cast<size_t>(last)]));
        u *= u;
        for (int kk = minWidth; kk <= k && best <= arcWeight(n, kk) * u; ++kk) {
            // Arcs whose complement of length kk wraps past the end.
            double w = 0;
            // With n = 100, kk = 5 and l = 2 this compares S[97] with S[2], and the values outside
            // that arc are 98, 99, 0, 1 and 2.
            for (int l = 0; l < kk; ++l)
                w = std::max(w, std::fabs(at(l + n - kk) - at(l)));
            best = std::max(best, arcWeight(n, kk) * w * w);
        }
    }
    for (int b = 0; b + 1 < nb; ++b) {
        int eb = s.blockEnd[static_cast<size_t>(b)], enext = s.blockEnd[static_cast<size_t>(b + 1)];
        for (int len = minWidth; len <= k && best <= arcWeight(n, len) * spread(b + 1) * spread(b + 1); ++len) {
            // Starting q at eb + 1 + len keeps both ends inside block b + 1.
            double v = widest(len, eb + 1 + len, enext);
            best = std::max(best, arcWeight(n, len) * v * v);
        }
        double across =
            std::max(std::fabs(s.blockMax[static_cast<size_t>(b)] - s.blockMin[static_cast<size_t>(b + 1)]),
                     std::fabs(s.blockMax[static_cast<size_t>(b + 1)] - s.blockMin[static_cast<size_t>(b)]));
        for (int len = minWidth; len <= k; ++len) {
            if (best > arcWeight(n, len) * across * across)
                break;
            // Arcs over the border between the blocks: with eb = 24 and len = 3 they end at 25 to
            // 27 and start at 22 to 24.
            double v = widest(len, eb + 1, eb + len);
            best = std::max(best, arcWeight(n, len) * v * v);
        }
    }
    return finalStatistic(best, tss, n, false);
}

// Shuffles in place, from a fresh copy of `source` or, when that is null, from the present order.
// `source` must hold `count` values; no copy is made when it is the value buffer itself.
void Segment::permute(const double* source, MTRandom& random)
{
    if (source && source != values.data())
        values.assign(source, source + count);
    for (int i = count - 1; i >= 0; --i) {
        // A number is drawn even for index 0, so a shuffle takes `count` draws from the generator.
        int j = static_cast<int>(random.next() * (i + 1));
        if (j < i)
            std::swap(values[static_cast<size_t>(j)], values[static_cast<size_t>(i)]);
    }
}

// Permutation test for a difference in mean between the first a values of x and the b values after
// them. A side of one value gives 1 without using the generator.
double Segment::changePointPValue(int a, int b, const double* x, MTRandom& random) const
{
    if (a == 1 || b == 1)
        return 1;
    int n = a + b;
    std::vector<double> work(x, x + n);
    double s1 = 0, s2 = 0, ss = 0;
    for (int i = 0; i < n; ++i) {
        (i < a ? s1 : s2) += work[static_cast<size_t>(i)];
        ss += work[static_cast<size_t>(i)] * work[static_cast<size_t>(i)];
    }
    double mean = (s1 + s2) / n;
    int m;
    double d, t0;
    // The smaller side's mean is compared with the overall mean. The factor just below 1 keeps
    // rounding from losing permutations that tie with the observed difference.
    if (b < a) {
        m = b;
        d = 0.99999 * std::fabs(s2 / b - mean);
        t0 = d * d * b * n / a;
    } else {
        m = a;
        d = 0.99999 * std::fabs(s1 / a - mean);
        t0 = d * d * a * n / b;
    }
    // t0 is the sum of squares between the two sides, here set against what remains with n - 2
    // degrees of freedom.
    double t = t0 / ((ss - n * mean * mean - t0) / (n - 2));
    // A difference this clear, with at least 10 values on the smaller side, skips the permutations
    // and leaves the generator untouched.
    if (t > 25 && m >= 10)
        return 0;
    int rejections = 0;
    for (int round = 0; round < nperm; ++round) {
        double s = 0;
        // Only the last m places are drawn, as the mean of the smaller side needs no more. `work`
        // is not reset between rounds, since shuffling an already shuffled order is just as
        // random.
        for (int i = n - 1; i >= n - m; --i) {
            int j = static_cast<int>(random.next() * (i + 1));
            std::swap(work[static_cast<size_t>(i)], work[static_cast<size_t>(j)]);
            s += work[static_cast<size_t>(i)];
        }
        if (d <= std::fabs(s / m - mean))
            ++rejections;
    }
    // The share of rounds at least as extreme as the data: 12 of 1000 give 0.012.
    return static_cast<double>(rejections) / nperm;
}
