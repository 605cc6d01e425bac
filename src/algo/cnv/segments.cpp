/*
 * Holds the signal a segmentation works on, with its targets and contig runs, prepares that
 * signal, and manages the ranges cut from it. A Segments owns the working values; a Segment points
 * back to it and takes its own copy of the parameters and usually of its stretch of values, so
 * later changes to the owner reach those values only when setRange copies afresh. log2Transform
 * can drop targets and shift the indices behind them, so it belongs before any segments are made.
 */
#include "algo/cnv/segments.h"

#include <algorithm>
#include <boost/math/distributions/normal.hpp>
#include <cmath>
#include <cstring>
#include <stdexcept>

Segments::Segments() {}

Segments::Segments(const std::vector<const IntervalEntry*>& targets, const double* values)
    : numValues(static_cast<int>(targets.size())), targets(targets), rawValues(values)
{
    // The parameter hides the field of the same name. The caller's array must outlive later uses
    // of rawValues, such as callSegments.
    if (values)
        this->values.assign(values, values + targets.size());
    computeContigRuns();
}

// Defined here, where Segment is a complete type, as destroying the owned segments requires.
Segments::~Segments() {}

void Segments::setParameters(int minWidth, int nperm, int kmax, int nmin, const std::string& undoSplits, double alpha,
                             double eta, double trim, double undoPrune, double undoSD)
{
    this->minWidth = minWidth;
    this->nperm = nperm;
    this->kmax = kmax;
    this->nmin = nmin;
    this->undoSplits = undoSplits;
    this->alpha = alpha;
    this->eta = eta;
    this->trim = trim;
    this->undoPrune = undoPrune;
    // The fraction is cut off, not rounded: 2.7 becomes 2.
    this->undoSD = static_cast<int>(undoSD);
}

void Segments::computeContigRuns()
{
    contigRuns.clear();
    for (const IntervalEntry* t : targets) {
        // Only neighbours are compared, so a contig that returns after another one starts a second
        // run.
        if (contigRuns.empty() || contigRuns.back().contig != t->contig)
            contigRuns.push_back({t->contig, 0});
        ++contigRuns.back().count;
    }
}

void Segments::log2Transform()
{
    if (values.empty())
        return;
    size_t positive = 0;
    for (double v : values)
        if (v > 0)
            ++positive;
    if (positive == values.size()) {
        for (double& v : values)
            v = std::log2(v);
        return;
    }
    std::vector<double> kept;
    std::vector<const IntervalEntry*> keptTargets;
    for (size_t i = 0; i < values.size(); ++i)
        if (values[i] > 0) {
            kept.push_back(std::log2(values[i]));
            keptTargets.push_back(targets[i]);
        }
    // Values and targets are swapped together to stay parallel, and the count and the runs are
    // rebuilt because both follow from them.
    values.swap(kept);
    targets.swap(keptTargets);
    numValues = static_cast<int>(values.size());
    computeContigRuns();
}

namespace {

// The trimmed SD of Segments::trimmedSD over `v`.
double trimmedDeviation(const std::vector<double>& v, int n, double trim)
{
    if (n < 2)
        return 0;
    boost::math::normal_distribution<double> normal;
    double q = boost::math::quantile(normal, 1 - trim);
    double sum = 0;
    // Midpoint rule over 10000 strips of [-q, q]: sum becomes the variance of a standard normal
    // cut off at q. For trim = 0.025, q is about 1.96 and the sum about 0.76, so factor scales the
    // squares up by about 1.32.
    for (int i = 0; i <= 19998; i += 2) {
        double x = -q + (i + 1) * q / 10000;
        sum += boost::math::pdf(normal, x) * x * x / (1 - 2 * trim) * 2 * q / 10000;
    }
    double factor = 1 / sum;
    std::vector<double> d(static_cast<size_t>(n - 1));
    for (int k = 0; k + 1 < n; ++k)
        d[static_cast<size_t>(k)] = std::fabs(v[static_cast<size_t>(k + 1)] - v[static_cast<size_t>(k)]);
    std::sort(d.begin(), d.end());
    // Twice trim is left out, all from the largest differences: 101 values give 100 differences,
    // of which 95 stay at trim = 0.025.
    int keep = static_cast<int>(std::round((n - 1) * (1 - 2 * trim)));
    double squares = 0;
    for (int k = 0; k < keep; ++k)
        squares += d[static_cast<size_t>(k)] * d[static_cast<size_t>(k)];
    // The 2 is there because the difference of two independent values has twice the variance of
    // one.
    return std::sqrt(factor * squares / (2.0 * keep));
}

}  // namespace

double Segments::trimmedSD(double trimFraction) const
{
    return trimmedDeviation(values, numValues, trimFraction < 0 ? trim : trimFraction);
}

void Segments::smoothOutliers()
{
    double sd = trimmedDeviation(values, numValues, 0.025);
    double outlierSD = outlierSDScale * sd, smoothSD = smoothSDScale * sd;
    // Results go to a separate vector so that each value is tested against unsmoothed neighbours.
    // Every target in contigRuns needs a value, since the runs set the indices read.
    std::vector<double> out(values.size());
    std::vector<double> window;
    int s = 0;
    for (const ContigRun& run : contigRuns) {
        int e = s + run.count;
        for (int i = s; i < e; ++i) {
            int lo = std::max(s, i - smoothRegion), hi = std::min(e - 1, i + smoothRegion);
            double vi = values[static_cast<size_t>(i)];
            // Smallest distance by which the value lies above, or below, its neighbours. Just one
            // stays positive when it lies beyond all of them on one side. With an SD of 0 both
            // start at 0 and nothing is moved.
            double minAbove = 100 * outlierSD, minBelow = 100 * outlierSD;
            bool near = false;
            for (int j = lo; j <= hi && !near; ++j) {
                if (j == i)
                    continue;
                double d = vi - values[static_cast<size_t>(j)];
                if (std::fabs(d) <= outlierSD) {
                    near = true;
                } else {
                    minAbove = std::min(minAbove, d);
                    minBelow = std::min(minBelow, -d);
                }
            }
            double result = vi;
            if (!near && !(minAbove <= 0 && minBelow <= 0)) {
                // The median includes the value itself. With an SD of 0.1, a value of 1.0 between
                // 0 and 0.1 is over 0.4 from both and becomes 0.1 + 0.2 = 0.3.
                window.assign(values.begin() + lo, values.begin() + hi + 1);
                std::sort(window.begin(), window.end());
                size_t w = window.size();
                double m = w % 2 ? window[w / 2] : (window[w / 2 - 1] + window[w / 2]) / 2;
                if (minAbove > 0)
                    result = m + smoothSD;
                // Below every neighbour: applied last.
                if (minBelow > 0)
                    result = m - smoothSD;
            }
            out[static_cast<size_t>(i)] = result;
        }
        s = e;
    }
    values.swap(out);
}

void Segment::copyParameters(const Segments& from)
{
    minWidth = from.minWidth;
    alpha = from.alpha;
    nperm = from.nperm;
    pMethod = from.pMethod;
    kmax = from.kmax;
    nmin = from.nmin;
    eta = from.eta;
    trim = from.trim;
    undoPrune = from.undoPrune;
    undoSD = from.undoSD;
}

void Segment::copyOwnerValues()
{
    // A signal read without values (a segment file over targets alone)
    // leaves its segments without copies.
    if (owner->values.size() < static_cast<size_t>(end) || start < 0 || start > end) {
        values.clear();
        return;
    }
    values.assign(owner->values.begin() + start, owner->values.begin() + end);
}

Segment::Segment(Segments* owner) : owner(owner)
{
    copyParameters(*owner);
}

// Copies the other segment's current values, even if changed since they left the owner. The
// statistic, mean, sum, median and call are not carried over and start at their defaults.
Segment::Segment(const Segment& other)
    : contig(other.contig), owner(other.owner), start(other.start), end(other.end), count(other.count), tss(other.tss),
      values(other.values), minWidth(other.minWidth), alpha(other.alpha), nperm(other.nperm), pMethod(other.pMethod),
      kmax(other.kmax), nmin(other.nmin), eta(other.eta), trim(other.trim), undoPrune(other.undoPrune),
      undoSD(other.undoSD), hybrid(other.hybrid), delta(other.delta), ngrid(other.ngrid), tol(other.tol)
{}

Segment::Segment(const Segment& prototype, int start, int end)
    : contig(prototype.contig), owner(prototype.owner), start(start), end(end), count(end - start),
      minWidth(prototype.minWidth), alpha(prototype.alpha), nperm(prototype.nperm), pMethod(prototype.pMethod),
      kmax(prototype.kmax), nmin(prototype.nmin), eta(prototype.eta), trim(prototype.trim),
      undoPrune(prototype.undoPrune), undoSD(prototype.undoSD)
{
    copyOwnerValues();
}

Segment::Segment(const std::string& contig, int start, int end, Segments* owner, std::vector<double> values)
    : contig(contig), owner(owner), start(start), end(end), count(end - start), values(std::move(values))
{
    copyParameters(*owner);
    if (this->values.empty())
        copyOwnerValues();
}

void Segment::setRange(int newStart, int newEnd)
{
    // Decided before the old range is overwritten. Narrowing [10, 20) to [10, 15) leaves ten
    // values in place with count 5, so count, not values.size(), tells how many belong to the
    // segment.
    bool fresh = newEnd > end || newStart != start;
    start = newStart;
    end = newEnd;
    count = newEnd - newStart;
    if (fresh)
        copyOwnerValues();
}

double Segment::valueAt(int index) const
{
    if (index < start || index >= end)
        throw std::invalid_argument("Subsegment signal index should be between start and end points.");
    if (values.empty())
        throw std::invalid_argument("No valid signal is available.");
    return values[static_cast<size_t>(index - start)];
}
