#ifndef ALGO_METRICS_COVERAGESTATS_H
#define ALGO_METRICS_COVERAGESTATS_H

// The accumulators of the coverage metrics: the depth bins of a run
// (`HistogramBins`), depth histograms per group of read groups
// (`DepthHistogram`, `DepthStats`) and one accumulator of coverage
// (`CoverageStats`: loci, depth sum, per partition and group the depth
// histogram, and per partition the histograms of the ranked group depths).
// Groups are held in flat vectors in the partition's key order, so a locus
// adds to them by index.

#include <algorithm>
#include <string>
#include <vector>

#include "base/types.h"

class HistogramBins {
public:
    // Edges and the depth-to-bin table; false with the option at fault in
    // `problem` when the options cannot make bins (high not above low, a
    // negative low, fewer than 1 or more than 32767 bins).
    bool build(int32 low, int32 high, int32 binCount, bool logScale, std::string& problem);

    int binOf(int64 depth) const
    {
        if (depth < 0)
            return 0;
        if (depth < static_cast<int64>(table.size()))
            return table[static_cast<size_t>(depth)];
        if (depth >= high)
            return static_cast<int>(edges.size()) - 1;
        // Depths beyond the table (a very high `high`): by the edges.
        return static_cast<int>(std::upper_bound(edges.begin(), edges.end(), depth) - edges.begin()) - 1;
    }
    size_t binTotal() const { return edges.size(); }

    int32 low = 1, high = 500, binCount = 499;
    bool logScale = true;
    std::vector<int32> edges;
    // Bin by depth for the depths below min(high, 65536).
    std::vector<int16_t> table;
};

struct DepthHistogram {
    std::vector<int64> counts;  // empty until the first value
    int64 n = 0;
    const HistogramBins* bins = nullptr;

    void add(int64 depth)
    {
        if (counts.empty())
            counts.assign(bins->binTotal(), 0);
        ++counts[static_cast<size_t>(bins->binOf(depth))];
        ++n;
    }
    // Copies `other` when empty, else adds it bin by bin.
    void merge(const DepthHistogram& other);
};

struct DepthStats : DepthHistogram {
    int64 depthSum = 0;

    void add(int64 depth)
    {
        DepthHistogram::add(depth);
        depthSum += depth;
    }
    void merge(const DepthStats& other)
    {
        DepthHistogram::merge(other);
        depthSum += other.depthSum;
    }
};

struct CoverageStats {
    int64 loci = 0;
    int64 depthSum = 0;
    // Per partition (the run's order), per group (key order).
    std::vector<std::vector<DepthStats>> groupStats;
    // Per partition, element j: the (j+1)-th highest group depth.
    std::vector<std::vector<DepthHistogram>> rankStats;

    void merge(const CoverageStats& other);
    int64 bytes() const;
};

#endif
