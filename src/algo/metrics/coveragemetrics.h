#ifndef ALGO_METRICS_COVERAGEMETRICS_H
#define ALGO_METRICS_COVERAGEMETRICS_H

// "CoverageMetrics": the depth of every traversed locus, in total and per
// group of read groups of each partition (by sample, read group, library,
// platform or center), written as a per-locus table in genome order, with
// depth histograms per interval, for the run and per gene for the summary
// tables. Each shard's engine counts its loci into flat per-read-group
// arrays, writes its lines to a part file and hands the part and its
// accumulators back; the merger appends the parts and merges the
// accumulators interval by interval.

#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/metrics/coveragestats.h"
#include "algo/metrics/refseqgenelist.h"
#include "readdata/reads/read.h"

// The five partition kinds in their fixed order; bit k of a mask is kind k.
enum PartitionKind {
    KIND_SAMPLE,
    KIND_READGROUP,
    KIND_LIBRARY,
    KIND_PLATFORM,
    KIND_CENTER,
    KIND_COUNT
};

// A read group's value index per kind, -1 where it lacks the tag.
struct GroupFields {
    int32 fields[KIND_COUNT];
};

// The counters of one read group at one locus.
struct LocusCounts {
    int32 depth, a, c, g, t, n, d;
};

// One partition: its mask, its groups in key order (each by its first read
// group) and the group of every read group.
struct Partition {
    int32 mask;
    std::vector<int32> groupFirstReadGroup;
    std::vector<int32> groupOf;  // per merged read group
    std::vector<std::string> labels;
};

struct GeneCoverage {
    CoverageStats stats;
    std::string name;
};

class CoverageMetrics : public Algo {
public:
    class Engine;
    class Result;

    CoverageMetrics(AlgoSettings* settings, int argc, char** argv);
    ~CoverageMetrics() override;

    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    void init() override;
    void finish() override;
    std::vector<std::string> outputFiles() const override;
    // The tables named from the output: every partition's, whether or not
    // the run fills it.
    std::vector<std::string> derivedOutputFiles() const override;
    std::vector<std::string> inputFiles() const override { return {geneListPath}; }

    // "sample", "sample_library", ... for a mask.
    static std::string partitionName(int32 mask);
    // The output path, ".", the partition name, "_" and the suffix.
    std::string summaryFileName(int32 mask, const char* suffix) const;
    // The summary step of a finished interval (the summary tables).
    void finishInterval(const Interval& interval, const CoverageStats& stats);
    // The partitions' groups and labels from the read groups (the constructor's step).
    void buildPartitions(const std::set<int32>& masks, const std::vector<InputReadGroup>& readGroups);
    // The end-of-run summary writers, in this order.
    void writeSummary();
    void writeStatistics();
    void writeCumulativeCoverage();
    void writeIntervalStatistics();
    void writeGeneSummary();

    // Options.
    int32 minMapQual = -1, maxMapQual = 2147483647, minBaseQual = -1, maxBaseQual = 127, countType = 0;
    bool overlappingTranscriptCountMultiple = false, printBaseCounts = false, omitBaseOutput = false,
         omitLocusStat = false, omitIntervalStat = false, omitSampleStat = false, includeRefN = false,
         ignoreDelSites = false, includeDel = false;
    std::vector<int32> covThresholds;

    std::vector<Partition> partitions;  // ascending mask
    std::vector<std::vector<std::string>> partitionValueNames;
    std::vector<GroupFields> groupFields;
    HistogramBins bins;

    CoverageStats total, current;
    std::unique_ptr<Interval> currentInterval;
    std::string currentContig;  // the text currentInterval points to

    std::string outputPath;
    FILE* output = nullptr;
    std::unique_ptr<RefSeqGeneList> geneList;
    std::string geneListPath;
    std::vector<GeneCoverage> geneCoverage;
    // Per partition: the open interval-summary table and its path.
    std::vector<FILE*> intervalSummaryFiles;
    std::vector<std::string> intervalSummaryPaths;
    // Per partition, element j: the bins of the (j+1)-th highest group
    // median edge over the finished intervals.
    std::vector<std::vector<DepthHistogram>> intervalStats;

    // Empty accumulators shaped for the run's partitions and groups.
    CoverageStats emptyStats() const;

private:
    FILE* openTable(int32 mask, const char* suffix, std::string& path) const;
    // The five group columns and the threshold columns of a header.
    std::string groupColumns(const Partition& part) const;
    // A group's cells: depth sum, mean over `count`, quantiles, thresholds.
    std::string groupCells(const DepthStats& s, double mean) const;
};

class CoverageMetrics::Result : public Algo::Result {
public:
    int64_t memoryFootprint() const override;

    std::string tmpPath;
    CoverageStats stats;
};

class CoverageMetrics::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, CoverageMetrics* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

private:
    struct Block {
        Locus start, end;  // reference
        int32 readStart;   // read offset at start
        bool deletion;
    };
    struct Walk {
        const Read* read;
        Locus windowStart, windowEnd;
        CigarBlockIter it;
        Block block;
        bool has;
    };

    CoverageMetrics* owner() const { return static_cast<CoverageMetrics*>(algo); }
    bool mapqOk(const Read& read) const;
    void startWalk(const Read& read, Locus from, Locus end, Walk& w) const;
    bool nextBlock(Walk& w) const;
    void countBlock(const Read& read, const Block& b, Locus from);
    void countPairBlock(const Read& first, const Block& fb, const Read& second, const Block& sb, Locus a, Locus b,
                        Locus from);
    void countPair(const Read& first, const Read& second, Locus from, Locus end);
    void writeLocus(const char* contig, Locus p, size_t i, int64 totalDepth);

    CoverageMetrics::Result* result = nullptr;
    FILE* part = nullptr;
    std::vector<char> ref;
    // Per merged read group, one entry per locus of the step.
    std::vector<std::vector<LocusCounts>> counts;
    // Per partition, per group: the summed counters at the current locus.
    std::vector<std::vector<LocusCounts>> groupSums;
    std::vector<int64> rankScratch;
    std::list<Read*> fetched, pairs;
    std::string line;
};

#endif
