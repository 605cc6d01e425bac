#ifndef ALGO_METRICS_HSMETRICALGO_H
#define ALGO_METRICS_HSMETRICALGO_H

// "HsMetricAlgo": hybrid-selection (capture) metrics. Given the targets an
// experiment means to sequence and the baits that capture them (two
// Picard-style interval lists), one file with a 50-column summary line
// (reads and bases on, near and off the baits, on the targets, excluded
// bases, target coverage, library size and the hybrid-selection penalties)
// and a coverage histogram of `coverage_cap` + 1 rows. A per-read metric
// (readmetricsalgo.h): its counting is `TargetMetric` (targetmetric.h);
// `HsMetric` adds the hybrid-selection values and the tables. The factory
// owns the lists, the settings and the bait design; the design's GC
// fractions come from the reference in `init`.

#include <memory>
#include <string>

#include "algo/metrics/readmetricsalgo.h"
#include "algo/metrics/targetmetric.h"

// The number of distinct molecules behind `pairs` selected pairs of which
// `uniquePairs` are not duplicates; 0 without duplicates.
int64 hsLibrarySize(int64 pairs, int64 uniquePairs);

class HsMetric : public TargetMetric {
public:
    using TargetMetric::TargetMetric;

    // The target-level summary, then the hybrid-selection values.
    void finalize() override;
    void reset() override;
    int tableCount() const override { return 2; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64 readCount() const override { return TOTAL_READS; }

    // The multiplier of sequencing needed to bring 80 % of the target bases
    // to `goal` depth, for a library of `librarySize` molecules; -1 when the
    // search finds none.
    double hsPenalty(int64 librarySize, int goal) const;

    double BAIT_DESIGN_EFFICIENCY = 0, PCT_USABLE_BASES_ON_BAIT = 0, PCT_USABLE_BASES_ON_TARGET = 0;
    int64 HS_LIBRARY_SIZE = 0;
    // At goal depths 10, 20, 30, 40, 50 and 100.
    double HS_PENALTY[6] = {};
};

class HsMetricBuilder : public ReadMetricsFactory {
public:
    HsMetricBuilder(HsMetricParam param, std::unique_ptr<IntervalSet> targetList, std::unique_ptr<IntervalSet> baitList,
                    std::unique_ptr<BaitDesign> design);
    ReadMetrics* create() const override;

    HsMetricParam param;
    std::unique_ptr<IntervalSet> targetList;
    std::unique_ptr<IntervalSet> baitList;
    std::unique_ptr<BaitDesign> design;
    // The lists' maps, built once before any metric exists.
    const TargetMap* targets;
    const TargetMap* baits;
};

class HsMetricAlgo : public ReadMetricsAlgo {
public:
    HsMetricAlgo(AlgoSettings* settings, int argc, char** argv);

    // The mode check, then the GC fraction of every target from the
    // reference (a failed fetch ends the run).
    void init() override;
    std::vector<std::string> inputFiles() const override { return {targetsPath, baitsPath}; }

private:
    std::string targetsPath, baitsPath;
};

#endif
