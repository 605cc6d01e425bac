// Gains, losses and neutral segments: a segment is called against a
// threshold learnt from the sample's own near-neutral signal, the raw values
// of the segments whose log2 mean lies below a cutoff, with their outliers
// left out.

#include <cmath>
#include <cstdio>

#include "algo/cnv/cnvdebug.h"
#include "algo/cnv/orderstats.h"
#include "algo/cnv/segments.h"

// Defined here, with the segment calls that read it, so the library of the
// CNV files' readers (tv_algo_cnv_readers) holds it.
int cnvDebugLevel = 0;

Segments::NeutralPool Segments::callSegments(double outlierCutoff, double neutralThreshold)
{
    std::vector<double> pool;
    for (const std::unique_ptr<Segment>& s : segments)
        if (!(std::log2(s->mean) >= outlierCutoff) && rawValues)
            pool.insert(pool.end(), rawValues + s->start, rawValues + s->end);
    double total = 0;
    for (double v : pool)
        total += v;
    int size = static_cast<int>(pool.size());
    double m = total / size;
    double sd = standardDeviation(pool.data(), size);
    std::vector<double> kept;
    for (double v : pool)
        if (std::fabs(v - m) < sd * neutralThreshold)
            kept.push_back(v);
    double threshold = standardDeviation(kept.data(), static_cast<int>(kept.size()));
    if (cnvDebugLevel == 2)
        fprintf(stderr, "Neutral count %d with mean %g and variance %g.\n", size, m, sd);
    if (cnvDebugLevel != 0)
        fprintf(stderr, "Filtering threshold to call variant: %g.\n", threshold);
    for (std::unique_ptr<Segment>& s : segments) {
        double l = std::log2(s->mean);
        s->call = l < -threshold ? -1 : l > threshold ? 1 : 0;
    }
    NeutralPool sizes;
    sizes.size = size;
    sizes.kept = static_cast<int>(kept.size());
    return sizes;
}

void Segments::mergeNeutralNeighbours()
{
    size_t i = 0;
    while (i + 1 < segments.size()) {
        Segment& left = *segments[i];
        const Segment& right = *segments[i + 1];
        if (left.contig == right.contig && left.call == 0 && right.call == 0) {
            // A segment of a signal without values has no copy to join.
            if (left.values.size() >= static_cast<size_t>(left.count) &&
                right.values.size() >= static_cast<size_t>(right.count)) {
                left.values.resize(static_cast<size_t>(left.count));
                left.values.insert(left.values.end(), right.values.begin(), right.values.begin() + right.count);
            } else {
                left.values.clear();
            }
            left.end = right.end;
            left.count += right.count;
            segments.erase(segments.begin() + static_cast<long>(i) + 1);
        } else {
            ++i;
        }
    }
}
