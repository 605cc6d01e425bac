/*
 * Weighs how strongly a middle segment belongs with its left and its right neighbour; the first
 * weight of each pair is the left one. neighbourWeights asks for allele fractions, then copy
 * ratios, then distances, and moves on while the larger weight is not above 0.55. The first two
 * compare the samples of the three records by median shift or by the largest gap between their
 * distributions, and the neighbour that differs less gets the larger weight. A pair of -1 means a
 * record lacks data, and fails the threshold like any unclear result.
 */
#include "algo/cnv/tncnv/joinweights.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "algo/cnv/tncnv/allelicfraction.h"

namespace {

// The k-th smallest (0-based) of x[i] - yDown[j] over all i, j, with x
// ascending and yDown descending, so every row and every column of the
// implicit matrix ascends. Each row keeps its candidate columns
// [lo, hi); a candidate drawn at random splits them by counting, row by
// row with one moving column, the differences below and not above it.
double selectDifference(const std::vector<double>& x, const std::vector<double>& yDown, uint64_t k)
{
    // k must be below n * m, or the candidates would run out and the modulo would divide by zero.
    // The wanted element stays within the candidate ranges throughout.
    const size_t n = x.size(), m = yDown.size();
    std::vector<size_t> lo(n, 0), hi(n, m), below(n), notAbove(n);
    // A fixed starting state makes each call draw the same sequence. The draws affect only the
    // number of rounds, as the element found is exact.
    uint64_t state = 0x9E3779B97F4A7C15ULL;
    for (;;) {
        uint64_t remaining = 0;
        for (size_t i = 0; i < n; ++i)
            remaining += hi[i] - lo[i];
        // A uniform candidate: splitmix64 over the remaining count.
        state += 0x9E3779B97F4A7C15ULL;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        uint64_t pick = (z ^ (z >> 31)) % remaining;
        size_t row = 0;
        // Turns the flat index into a row and a column. With row widths 2, 0, 3 and pick 3, it
        // ends in the third row at offset 1.
        while (pick >= hi[row] - lo[row]) {
            pick -= hi[row] - lo[row];
            ++row;
        }
        const double pivot = x[row] - yDown[lo[row] + pick];
        // Row i ascends in j and rows ascend in i, so both counts fall as
        // i grows: each column pointer only moves left.
        uint64_t less = 0, lessOrEqual = 0;
        size_t p = m, q = m;
        for (size_t i = 0; i < n; ++i) {
            while (p > 0 && !(x[i] - yDown[p - 1] < pivot))
                --p;
            while (q > 0 && x[i] - yDown[q - 1] > pivot)
                --q;
            below[i] = p;
            notAbove[i] = q;
            less += p;
            lessOrEqual += q;
        }
        // Both counts cover the whole matrix, not just the candidates, so k is never rebased.
        // Either cut removes the pivot itself, so each round makes progress.
        if (k < less) {
            for (size_t i = 0; i < n; ++i)
                hi[i] = std::min(hi[i], below[i]);
        } else if (k >= lessOrEqual) {
            for (size_t i = 0; i < n; ++i)
                lo[i] = std::max(lo[i], notAbove[i]);
        } else {
            // Here less <= k < lessOrEqual, so rank k holds the pivot's value, ties included.
            return pivot;
        }
    }
}

}  // namespace

double hodgesLehmannShift(std::vector<double> x, std::vector<double> y)
{
    if (x.empty() || y.empty())
        return std::numeric_limits<double>::quiet_NaN();
    // NaN must be caught before sorting, because it breaks the ordering std::sort relies on.
    for (double v : x)
        if (std::isnan(v))
            return v;
    for (double v : y)
        if (std::isnan(v))
            return v;
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end(), [](double a, double b) { return a > b; });
    // inf - inf is NaN, and a median over a NaN is NaN (the matrix would
    // not be sorted either).
    const double inf = std::numeric_limits<double>::infinity();
    if ((x.back() == inf && y.front() == inf) || (x.front() == -inf && y.back() == -inf))
        return std::numeric_limits<double>::quiet_NaN();
    const uint64_t count = static_cast<uint64_t>(x.size()) * y.size();
    // The result is the median of all pairwise differences. For x = {1, 3} and y = {0, 1} they are
    // 0, 1, 2, 3, so ranks 2 and 1 are selected and averaged to 1.5.
    const double upper = selectDifference(x, y, count / 2);
    if (count % 2)
        return upper;
    return (selectDifference(x, y, count / 2 - 1) + upper) / 2;
}

namespace {

// The rank of `key` in sorted `v` (1-based when found, else the insertion
// point) as a fraction of its size.
double searchedRank(const std::vector<double>& v, double key)
{
    // In {1, 3, 5} the keys 3 and 4 both give 2/3, 0 gives 0 and 6 gives 1. Among repeated values,
    // the copy the search meets first sets the rank.
    int64_t low = 0, high = static_cast<int64_t>(v.size()) - 1;
    while (low <= high) {
        const int64_t mid = (low + high) / 2;
        if (key > v[static_cast<size_t>(mid)])
            low = mid + 1;
        else if (key < v[static_cast<size_t>(mid)])
            high = mid - 1;
        else
            return static_cast<double>(mid + 1) / static_cast<double>(v.size());
    }
    return static_cast<double>(low) / static_cast<double>(v.size());
}

}  // namespace

// Takes the largest gap between the two samples' rank fractions, measured at the points of both.
// {1, 2} against {3, 4} gives 1, since at 2 the first sample is used up and the second has not
// begun.
double ksStatistic(std::vector<double> x, std::vector<double> y)
{
    std::sort(x.begin(), x.end());
    std::sort(y.begin(), y.end());
    double d = 0;
    const double n = static_cast<double>(x.size()), m = static_cast<double>(y.size());
    for (size_t i = 0; i < x.size(); ++i)
        d = std::max(d, std::fabs(static_cast<double>(i + 1) / n - searchedRank(y, x[i])));
    for (size_t j = 0; j < y.size(); ++j)
        d = std::max(d, std::fabs(searchedRank(x, y[j]) - static_cast<double>(j + 1) / m));
    return d;
}

std::pair<double, double> shiftWeights(std::vector<double> a, std::vector<double> b, std::vector<double> c)
{
    // h is the shift from b to a and g the shift from c to b. h must come first, because g's call
    // moves b away.
    const double h = hodgesLehmannShift(a, b), g = hodgesLehmannShift(std::move(b), std::move(c));
    if (h == 0 && g == 0)
        return {0.5, 0.5};
    // Opposite signs mean the middle lies above both neighbours or below both, so the nearer one
    // takes all the weight. Equal distances go to the right.
    if (h * g < 0)
        return std::fabs(g) > std::fabs(h) ? std::make_pair(1.0, 0.0) : std::make_pair(0.0, 1.0);
    // Otherwise the middle lies between them and each side is weighted by the other's shift: h = 1
    // and g = 3 give 0.75 and 0.25. A NaN shift makes both weights NaN, which fails the 0.55 test
    // in neighbourWeights.
    return {std::fabs(g / (h + g)), std::fabs(h / (h + g))};
}

namespace {

std::vector<double> targetValues(const SegmentUnion& u)
{
    return std::vector<double>(u.copyRatio->values.begin() + u.firstTarget, u.copyRatio->values.begin() + u.endTarget);
}

}  // namespace

std::pair<double, double> copyRatioWeights(const SegmentUnion& left, const SegmentUnion& middle,
                                           const SegmentUnion& right)
{
    if (left.targetCount <= 0 || middle.targetCount <= 0 || right.targetCount <= 0)
        return {-1, -1};
    return shiftWeights(targetValues(left), targetValues(middle), targetValues(right));
}

std::pair<double, double> distanceWeights(const SegmentUnion& left, const SegmentUnion& middle,
                                          const SegmentUnion& right)
{
    // The added 1 keeps the sum above zero when records touch. The subtraction is unsigned, so the
    // records must come in order along one contig. A left end of 100, a middle from 109 to 200 and
    // a right start of 229 give gaps 10 and 30, hence weights 0.75 and 0.25.
    const uint32_t gl = middle.start - left.end + 1, gr = right.start - middle.end + 1;
    const double sum = static_cast<double>(gl) + gr;
    return {gr / sum, gl / sum};
}

std::pair<double, double> AllelicFraction::alleleFractionWeights(SegmentUnion left, SegmentUnion middle,
                                                                 SegmentUnion right) const
{
    if (left.snpCount <= 0 || middle.snpCount <= 0 || right.snpCount <= 0)
        return {-1, -1};
    std::vector<double> fractions[3], inverses[3];
    const SegmentUnion* records[3] = {&left, &middle, &right};
    for (int s = 0; s < 3; ++s)
        for (int i = records[s]->firstSnp; i < records[s]->endSnp; ++i) {
            // Reading the counts as double keeps the division below from truncating. Sites and
            // fractionCache share the index i, so prepare must have filled the cache for these
            // sites.
            const double a = sites[static_cast<size_t>(i)].altCount, r = sites[static_cast<size_t>(i)].refCount;
            if (a + r == 0)
                throw std::runtime_error("Failed to estimate Alt allele fraction.");
            fractions[s].push_back(a / (a + r));
            inverses[s].push_back(1 / fractionCache[static_cast<size_t>(i)]);
        }
    // A record with a single site is too small for comparing distributions, so the shifts of the
    // inverse minor fractions decide.
    if (fractions[0].size() < 2 || fractions[1].size() < 2 || fractions[2].size() < 2)
        return shiftWeights(inverses[0], inverses[1], inverses[2]);
    const double dl = ksStatistic(fractions[0], fractions[1]), dr = ksStatistic(fractions[1], fractions[2]);
    // Two zero statistics would make total zero below. The even split sends neighbourWeights on to
    // the copy ratios.
    if (std::fabs(dl) < 1e-8 && std::fabs(dr) < 1e-8)
        return {0.5, 0.5};
    // The statistics decide only when they differ clearly and are not both close to their maximum
    // of 1.
    if (std::fabs(dl - dr) > 0.05 && (dl < 0.95 || dr < 0.95)) {
        const double nl = static_cast<double>(fractions[0].size()), nm = static_cast<double>(fractions[1].size()),
                     nr = static_cast<double>(fractions[2].size());
        // Scales each statistic by its sample sizes, so a gap backed by more sites counts for
        // more. With 4, 4 and 12 sites the factors are about 1.41 and 1.73; dl = 0.2 and dr = 0.6
        // then give the left side about 0.79.
        const double sl = std::sqrt(nl * nm / (nl + nm)), sr = std::sqrt(nm * nr / (nm + nr));
        const double total = dl * sl + dr * sr;
        return {dr * sr / total, dl * sl / total};
    }
    return shiftWeights(inverses[0], inverses[1], inverses[2]);
}

std::pair<double, double> AllelicFraction::neighbourWeights(SegmentUnion left, SegmentUnion middle,
                                                            SegmentUnion right) const
{
    std::pair<double, double> w = alleleFractionWeights(left, middle, right);
    if (std::max(w.first, w.second) > 0.55)
        return w;
    w = copyRatioWeights(left, middle, right);
    if (std::max(w.first, w.second) > 0.55)
        return w;
    // The last resort is returned as it is, even when it is an even split.
    return distanceWeights(left, middle, right);
}
