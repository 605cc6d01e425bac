#ifndef ALGO_METRICS_TARGETMETRIC_H
#define ALGO_METRICS_TARGETMETRIC_H

// The counting half of the hybrid-selection metrics ("HsMetricAlgo",
// hsmetricalgo.h): `TargetMetric` counts reads and aligned bases on, near
// and off the baits, on the targets, the five kinds of excluded bases and a
// 16-bit depth per target base (saturating at 32767), merges shard metrics,
// and derives the target-level summary (ratios, mean target coverage, the
// fold-80 penalty, depth thresholds, zero-coverage targets and the GC
// dropouts). The run-wide inputs it reads (`HsMetricParam`, `BaitDesign`
// and both target maps) belong to the algorithm's factory and are shared
// read-only by every shard metric.

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/metrics/readmetrics.h"
#include "readdata/reference/intervalset.h"

class Read;

struct HsMetricParam {
    int32 nearDistance = 250;
    int32 min_map_qual = 20;
    int32 min_base_qual = 20;
    bool clip_overlapping_reads = true;
    int16_t coverage_cap = 200;
};

// The bait design the summary prints, made once by the algorithm.
struct BaitDesign {
    std::string BAIT_SET;
    int64 BAIT_TERRITORY = 0;
    int64 TARGET_TERRITORY = 0;
    int64 GENOME_SIZE = 0;
    // Contig name to one GC fraction per target of the target map.
    std::map<std::string, std::vector<double>> gc;

    // The GC fraction of target `index` of `contig`; 0.5 when unknown.
    double gcOf(const std::string& contig, size_t index) const;
};

// The intervals of [start - w, end + w) around a read [a, b): clears `out`,
// moves `cursor` past the intervals that end (widened) before a, and
// appends those that overlap the widened read, stopping at the first one
// that starts (widened) past b.
void collectOverlaps(int32 a, int32 b, const std::vector<IntervalEntry>& intervals, int32& cursor, int32 w,
                     std::vector<const IntervalEntry*>& out);

// The reference positions of `read` that its mate also covers, as far as
// the read shows it (the mate's start only); 0 for a read that is not the
// left one of a pair on one contig with both mates mapped.
int64 mateOverlapBases(const Read& read);

typedef std::unordered_map<const IntervalEntry*, std::vector<int16_t>> DepthMap;

class TargetMetric : public ReadMetrics {
public:
    TargetMetric(const HsMetricParam* param, const BaitDesign* design, const TargetMap* targets, size_t targetCount,
                 const TargetMap* baits, size_t baitCount);

    void handleRead(const BAMRead& read, const RefWindow& ref) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // The target-level summary; once, after the last merge.
    void finalize() override;
    int64 size() const override;

    // Counters, in the order they are merged.
    int64 TOTAL_READS = 0;
    int64 PF_READS = 0;
    int64 pfBases = 0;
    int64 PF_UNIQUE_READS = 0;
    int64 selectedPairs = 0;
    int64 selectedUniquePairs = 0;
    int64 PF_UQ_READS_ALIGNED = 0;
    int64 PF_UQ_BASES_ALIGNED = 0;
    int64 ON_BAIT_BASES = 0;
    int64 NEAR_BAIT_BASES = 0;
    int64 OFF_BAIT_BASES = 0;
    int64 ON_TARGET_BASES = 0;
    int64 onTargetFromPairBases = 0;
    int64 PF_BASES_ALIGNED = 0;
    // Excluded bases, fractions of PF_BASES_ALIGNED after finalize.
    double excDupe = 0, excMapq = 0, excBaseq = 0, excOverlap = 0, excOffTarget = 0;

    DepthMap hqDepth;   // bases of at least min_base_qual
    DepthMap rawDepth;  // every counted base inside a target
    std::vector<int64> baseqHistogram;
    std::vector<int64> depthHistogram;  // filled by finalize
    int32 targetCursor = 0;
    int32 baitCursor = 0;

    // The target-level summary.
    double PCT_PF_READS = 0, PCT_PF_UQ_READS = 0, PCT_PF_UQ_READS_ALIGNED = 0;
    double PCT_SELECTED_BASES = 0, PCT_OFF_BAIT = 0, ON_BAIT_VS_SELECTED = 0, MEAN_BAIT_COVERAGE = 0;
    double FOLD_ENRICHMENT = 0, MEAN_TARGET_COVERAGE = 0, ZERO_CVG_TARGETS_PCT = 0, FOLD_80_BASE_PENALTY = 0;
    // At depths 1, 2, 10, 20, 30, 40, 50 and 100.
    double PCT_TARGET_BASES[8] = {};
    double AT_DROPOUT = 0, GC_DROPOUT = 0;

protected:
    const HsMetricParam* param;
    const BaitDesign* design;
    const TargetMap* targets;
    size_t targetCount;
    const TargetMap* baits;
    size_t baitCount;

private:
    void countBases(const Read& read, Locus countEnd);
    void coverageStats();
    void gcDropout();
    void dumpDepths() const;

    // The target and bait lists of the contig being counted.
    const char* contig = nullptr;
    const std::vector<IntervalEntry>* contigTargets = nullptr;
    const std::vector<IntervalEntry>* contigBaits = nullptr;
    // Scratch of one read: no allocation per read once warm.
    struct Block {
        Locus start, end;
        int32 readStart;
    };
    std::vector<Block> blocks;
    std::vector<const IntervalEntry*> T, B;
};

#endif
