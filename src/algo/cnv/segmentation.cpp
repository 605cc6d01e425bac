// Circular binary segmentation of a sample's signal: each contig run is
// tested for its best arc, split where the split is significant and its
// pieces tested again, right to left; weak splits may then be undone, and
// every segment gets its mean copy ratio.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "algo/cnv/cnvdebug.h"
#include "algo/cnv/orderstats.h"
#include "algo/cnv/segments.h"
#include "algo/cnv/stoppingboundary.h"

namespace {

// The owned pieces of a contig run from left to right, each starting where the one before ends;
// the undo steps rely on this when they join neighbours.
typedef std::vector<std::unique_ptr<Segment>> Pieces;

void appendPieces(Pieces& to, Pieces&& from)
{
    for (std::unique_ptr<Segment>& p : from)
        to.push_back(std::move(p));
}

// Centres the first `count` values of the segment's own copy and returns
// the sum of their squares.
double centre(Segment& s)
{
    // The values 1, 2, 6 have mean 3, become -2, -1, 3 and return 14. The segment must not be
    // empty, as the mean divides by its count.
    double total = 0;
    for (int i = 0; i < s.count; ++i)
        total += s.values[static_cast<size_t>(i)];
    double mean = total / s.count;
    double squares = 0;
    for (int i = 0; i < s.count; ++i) {
        double& v = s.values[static_cast<size_t>(i)];
        v -= mean;
        squares += v * v;
    }
    return squares;
}

const char* modeName(bool hybrid)
{
    return hybrid ? "Hybrid" : "Brute-force";
}

// The permutation test of the best arc: true when the split is significant.
// `critical` is the largest number of exceedances that still counts as
// significant.
bool significantByPermutation(const Segment& s, const Segment& arc, int critical, MTRandom& random,
                              const std::vector<int>& boundary)
{
    // The boundary table is read as a triangle, where the row for `critical` starts at critical *
    // (critical + 1) / 2 and has one entry per number of exceedances from 0 to critical. For
    // critical = 2 the row is entries 3 to 5, and k moves on by one with each exceedance.
    size_t k = static_cast<size_t>(critical) * (critical + 1) / 2;
    int exceedances = 0;
    Segment copy(s);
    for (int np = 0; np < s.nperm; ++np) {
        // Each draw starts from the unshuffled values of s, which stay as they are; only the copy
        // is changed.
        copy.permute(s.values.data(), random);
        double statistic = s.hybrid ? copy.hybridMaxStatistic(s.kmax) : copy.maxArc()->statistic;
        if (statistic >= arc.statistic) {
            ++exceedances;
            ++k;
        }
        // This test must precede the look at the boundary: one exceedance too many has already
        // moved k into the next row of the table.
        if (exceedances > critical) {
            if (cnvDebugLevel == 2)
                fprintf(stderr, "nrej reached %d with np = %d in %s mode.\n", critical, np, modeName(s.hybrid));
            return false;
        }
        // Enough permutations have passed with this few exceedances, so the split is accepted
        // without drawing the rest.
        if (np + 1 >= boundary[k]) {
            if (cnvDebugLevel == 2)
                fprintf(stderr, "seg bdry reached %d with np = %d in %s mode.\n", boundary[k], np, modeName(s.hybrid));
            return true;
        }
    }
    return true;
}

void noteNewSegment(int from, int to)
{
    if (cnvDebugLevel != 0)
        fprintf(stderr, "Identified new segment: %d -> %d.\n", from, to);
}

}  // namespace

// Takes over the segment and returns its final pieces from left to right. The recursive calls
// share one random stream, so changing their order, or adding a draw, changes later tests and can
// change the segments. Hence the right part is segmented first and its pieces are appended last.
Pieces Segment::segment(std::unique_ptr<Segment> self, MTRandom& random, const std::vector<int>& boundary)
{
    Segment& s = *self;
    if (cnvDebugLevel != 0)
        fprintf(stderr, "Performing segmentation on segment from %d to %d (%d probes).\n", s.start, s.end, s.count);
    Pieces result;
    int n = s.count;
    // Too short for two pieces of minWidth: with minWidth 2, three probes stay together.
    if (n < 2 * s.owner->minWidth) {
        result.push_back(std::move(self));
        return result;
    }
    s.tss = centre(s);
    // The short-arc statistic needs n > 4 kmax (the CNV options ensure it);
    // a segment that would break it is tested by brute force.
    s.hybrid = s.pMethod == "hybrid" && s.nmin < n && s.kmax >= 1 && n > 4 * s.kmax;
    // The share of the segment taken by the shortest arc longer than kmax: kmax = 25 and n = 200
    // give 26 / 200 = 0.13.
    if (s.hybrid)
        s.delta = (s.kmax + 1.0) / n;
    std::unique_ptr<Segment> arc = s.maxArc();
    double b = std::sqrt(arc->statistic);
    // Also holds for NaN, so a statistic that is no number ends the search here.
    if (!(b > 0.1)) {
        result.push_back(std::move(self));
        return result;
    }
    // Lowered by a hair so that a permutation equal to the observed arc but for rounding still
    // counts as an exceedance. b was taken before and keeps the full value.
    arc->statistic *= 0.99999;
    bool split;
    // A strong arc with at least 10 probes inside and 10 outside is accepted without using random
    // numbers.
    if (b >= 7 && arc->count >= 10 && n - arc->count >= 10) {
        split = true;
    } else {
        int critical;
        if (s.hybrid) {
            // The long arcs use up p1 of alpha by formula, and the permutations of short arcs get
            // the rest: nperm = 10000, alpha = 0.01 and p1 = 0.00395 leave 60.5, so critical is
            // 60. If p1 alone exceeds alpha, -1 rejects the split without a draw.
            double p1 = tailProbability(b, s.delta, n, s.ngrid, s.tol);
            critical = p1 > s.alpha ? -1 : static_cast<int>(s.nperm * (s.alpha - p1));
        } else {
            critical = static_cast<int>(s.nperm * s.alpha);
        }
        split = critical >= 0 && significantByPermutation(s, *arc, critical, random, boundary);
    }
    if (!split) {
        result.push_back(std::move(self));
        return result;
    }
    int start = s.start, end = s.end, as = arc->start, ae = arc->end;
    // The arc [as, ae) reaches the right end, so there is just one border and the two border tests
    // below are not needed.
    if (ae == end) {
        s.setRange(start, as);
        Pieces arcPieces = segment(std::move(arc), random, boundary);
        result = segment(std::move(self), random, boundary);
        appendPieces(result, std::move(arcPieces));
        return result;
    }
    // Each border of the arc is tested on its own: pL compares [start, as) with [as, ae), pR
    // compares [as, ae) with [ae, end). Both read s.values, which begins at `start`, hence the
    // offset as - start; they must run before setRange changes s.
    double pL = s.changePointPValue(as - start, ae - as, s.values.data(), random);
    double pR = arc->changePointPValue(ae - as, end - ae, s.values.data() + (as - start), random);
    // Both borders significant gives three pieces, only the right one [start, ae) and [ae, end),
    // only the left one [start, as) and [as, end).
    if (pR <= s.alpha) {
        // Built from *arc, so it has to come before the arc is moved away or freed.
        std::unique_ptr<Segment> right(new Segment(*arc, ae, end));
        noteNewSegment(ae, end);
        Pieces rightPieces = segment(std::move(right), random, boundary);
        if (pL <= s.alpha) {
            noteNewSegment(start, as);
            noteNewSegment(as, ae);
            s.setRange(start, as);
            Pieces arcPieces = segment(std::move(arc), random, boundary);
            result = segment(std::move(self), random, boundary);
            appendPieces(result, std::move(arcPieces));
        } else {
            noteNewSegment(start, ae);
            s.setRange(start, ae);
            arc.reset();
            result = segment(std::move(self), random, boundary);
        }
        appendPieces(result, std::move(rightPieces));
        return result;
    }
    if (pL <= s.alpha) {
        noteNewSegment(as, end);
        noteNewSegment(start, as);
        arc->setRange(as, end);
        s.setRange(start, as);
        Pieces arcPieces = segment(std::move(arc), random, boundary);
        result = segment(std::move(self), random, boundary);
        appendPieces(result, std::move(arcPieces));
        return result;
    }
    // Neither border holds by itself, so the segment stays whole although its arc passed the test.
    result.push_back(std::move(self));
    return result;
}

void Segments::prepare(bool smooth, bool log2)
{
    // The order matters: smoothing works on the transformed values and needs the contig runs, and
    // the deviation used by undoSDSplits is measured after smoothing.
    if (log2)
        log2Transform();
    computeContigRuns();
    // An empty run stands in when there are none; segmentAllContigs skips it by its count of 0.
    if (contigRuns.empty())
        contigRuns.push_back({std::string(), 0});
    if (smooth)
        smoothOutliers();
    trimmedSDValue = trimmedSD(-1);
    boundary = &stoppingBoundary(nperm, alpha, eta);
}

// Joins the longest run of adjacent pieces whose joining raises the residual
// sum of squares of the contig by at most the factor 1 + undoPrune: for
// each run length, the cheapest run is kept while it stays within that
// tolerance, and the last one kept is joined.
void Segments::undoPruneSplits(Pieces& pieces)
{
    size_t count = pieces.size();
    if (count < 2)
        return;
    // Works on the signal itself, not on the centred copies. The residual is the sum of squares
    // less sum * sum / count of each piece: 1, 1 | 3, 3 gives 20 - (2 + 18) = 0, and joined 20 -
    // 64 / 4 = 4, so with undoPrune = 0.05 the split stays.
    double ss = 0;
    for (int i = pieces.front()->start; i < pieces.back()->end; ++i)
        ss += values[static_cast<size_t>(i)] * values[static_cast<size_t>(i)];
    double explained = 0;
    for (std::unique_ptr<Segment>& p : pieces) {
        p->sum = std::accumulate(values.begin() + p->start, values.begin() + p->end, 0.0);
        explained += p->sum * p->sum / p->count;
    }
    double w = ss - explained;
    size_t joinAt = count, joinLength = 0;
    // j counts the borders removed, so a run covers the j + 1 pieces k to k + j.
    for (size_t j = 1; j < count; ++j) {
        double d = 0;
        size_t bestK = count;
        for (size_t k = 0; k + j < count; ++k) {
            double outside = 0, runSum = 0, runCount = 0;
            for (size_t i = 0; i < count; ++i) {
                const Segment& p = *pieces[i];
                if (i >= k && i <= k + j) {
                    runSum += p.sum;
                    runCount += p.count;
                } else {
                    outside += p.sum * p.sum / p.count;
                }
            }
            double r = ss - (outside + runSum * runSum / runCount);
            // bestK == count means no run seen yet, so the first one is taken whatever d holds.
            if (bestK == count || r < d) {
                d = r;
                bestK = k;
            }
        }
        // The first run length beyond the tolerance ends the search; longer ones are not tried.
        if (!(d <= (1 + undoPrune) * w))
            break;
        joinAt = bestK;
        joinLength = j;
    }
    if (joinAt == count)
        return;
    if (cnvDebugLevel != 0)
        fprintf(stderr, "Skip segments %d - %d.\n", static_cast<int>(joinAt + 1),
                static_cast<int>(joinAt + joinLength));
    Segment& first = *pieces[joinAt];
    // The end is read from the last piece of the run before that piece is erased. With joinAt = 1
    // and joinLength = 2, piece 1 grows over 2 and 3, which then go.
    first.setRange(first.start, pieces[joinAt + joinLength]->end);
    pieces.erase(pieces.begin() + static_cast<long>(joinAt) + 1,
                 pieces.begin() + static_cast<long>(joinAt + joinLength) + 1);
}

namespace {

double rangeMedian(const std::vector<double>& values, const Segment& p)
{
    // A copy, so that taking the median cannot disturb the order of the signal.
    std::vector<double> copy(values.begin() + p.start, values.begin() + p.end);
    return medianOf(copy.data(), p.count, true);
}

}  // namespace

void Segments::undoSDSplits(Pieces& pieces)
{
    if (pieces.size() < 2)
        return;
    double threshold = undoSD * trimmedSDValue;
    for (std::unique_ptr<Segment>& p : pieces)
        p->median = rangeMedian(values, *p);
    // Joins the closest pair of neighbours, one per pass, until the smallest difference reaches
    // the threshold. With undoSD = 3 and a deviation of 0.2 the threshold is 0.6: medians 0, 0.5,
    // 1.5 lose the first border, then the joined piece is compared anew.
    while (pieces.size() > 1) {
        size_t best = 0;
        double smallest = std::fabs(pieces[0]->median - pieces[1]->median);
        for (size_t i = 1; i + 1 < pieces.size(); ++i) {
            double d = std::fabs(pieces[i]->median - pieces[i + 1]->median);
            // Strict, so the leftmost of equal differences is joined first.
            if (d < smallest) {
                smallest = d;
                best = i;
            }
        }
        if (!(smallest < threshold))
            return;
        Segment& joined = *pieces[best];
        joined.setRange(joined.start, pieces[best + 1]->end);
        // Only the joined piece has changed; the other medians still hold.
        joined.median = rangeMedian(values, joined);
        pieces.erase(pieces.begin() + static_cast<long>(best) + 1);
    }
}

void Segments::segmentAllContigs()
{
    if (!boundary)
        boundary = &stoppingBoundary(nperm, alpha, eta);
    std::vector<int> runStart(contigRuns.size());
    // Running sums of the counts: runs of 5, 3 and 4 values start at 0, 5 and 8.
    for (size_t r = 1; r < contigRuns.size(); ++r)
        runStart[r] = runStart[r - 1] + contigRuns[r - 1].count;
    // The draw order follows the contig names; a name split into several
    // runs has each run segmented on its own, in target order.
    std::vector<size_t> order(contigRuns.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [this](size_t a, size_t b) { return contigRuns[a].contig < contigRuns[b].contig; });
    // The fixed seed makes a run repeatable. The contigs share the generator, so a change in one
    // can alter the draws of those after it in name order.
    MTRandom random(25);
    // Filed by run index, so that the segments come out in target order although the runs are
    // worked on by name.
    std::vector<Pieces> runPieces(contigRuns.size());
    for (size_t r : order) {
        const ContigRun& run = contigRuns[r];
        if (run.count == 0)
            continue;
        if (cnvDebugLevel != 0)
            fprintf(stderr, "Perform segmentation on contig %s.\n", run.contig.c_str());
        std::unique_ptr<Segment> whole(new Segment(run.contig, runStart[r], runStart[r] + run.count, this));
        Pieces pieces = Segment::segment(std::move(whole), random, *boundary);
        // Other values of undoSplits leave the pieces as found.
        if (undoSplits == "prune")
            undoPruneSplits(pieces);
        else if (undoSplits == "sdundo")
            undoSDSplits(pieces);
        if (cnvDebugLevel != 0)
            fprintf(stderr, "Contig %s: number of segments: %lu.\n", run.contig.c_str(),
                    static_cast<unsigned long>(pieces.size()));
        runPieces[r] = std::move(pieces);
    }
    for (Pieces& pieces : runPieces)
        appendPieces(segments, std::move(pieces));
    for (std::unique_ptr<Segment>& s : segments) {
        // Summed afresh from the signal, since joins have changed the ranges. The mean is taken of
        // log2 values and then raised, which makes it a geometric mean: 1 and -1 give 2^0 = 1.
        double total = std::accumulate(values.begin() + s->start, values.begin() + s->end, 0.0);
        s->mean = std::pow(2.0, total / s->count);
    }
    if (cnvDebugLevel != 0)
        fprintf(stderr, "Total number of segments: %lu.\n", static_cast<unsigned long>(segments.size()));
}
