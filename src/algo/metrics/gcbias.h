#ifndef ALGO_METRICS_GCBIAS_H
#define ALGO_METRICS_GCBIAS_H

// "GCBias": how read coverage depends on the reference's GC content. Every
// window start of the traversed reference gets the GC percentage of the 100
// bases from it (no value with more than 4 N); per GC value the run counts
// the windows, and the reads whose alignment starts at such a window (a
// forward read at its start + 1, a reverse read at its end - 100) with their
// bases and errors. A detail table (one row per GC value) goes to the output
// and a summary (dropouts, normalised coverage of five GC ranges) to the
// `--summary` file, each for the groups asked for: all reads, and per
// sample, library or read group, optionally also without duplicates.
//
// The engine works per step: it fetches the reference under the step and
// its reads' windows once and derives every window's GC from running
// counts over it; each window start of a shard is counted once.

#include <set>
#include <string>
#include <vector>

#include "algo/metrics/readmetricsalgo.h"

struct AccumulationGroup {
    const char* level;  // "ALL_READS", "SAMPLE", "LIBRARY" or "READ_GROUP"
    bool unique;        // duplicates left out
    std::string name;
};

struct GCDetailRow {
    int gc;
    int64 windows;
    int64 readStarts;
    int meanBaseQuality;
    double normalizedCoverage;
    double errorBarWidth;
};

// The counts of one group, and the values finalisation derives from them.
struct GCBiasCounts {
    int64 readStarts[101] = {};
    int64 bases[101] = {};
    int64 errors[101] = {};
    int64 totalClusters = 0;
    int64 alignedReads = 0;
    bool finalized = false;
    std::vector<GCDetailRow> rows;
    double atDropout = 0, gcDropout = 0;
    double gcNc[5] = {};
};

class GCBiasMetricMetricBuilder : public ReadMetricsFactory {
public:
    ReadMetrics* create() const override;

    int windowSize = 100;
    bool alsoIgnoreDuplicates = false;
    std::set<std::string> levels;
    const std::vector<AccumulationGroup>* groups = nullptr;
};

class GCBiasMetric : public ReadMetrics {
public:
    explicit GCBiasMetric(const GCBiasMetricMetricBuilder* params);

    // Reads reach the metric through the engine only.
    void handleRead(const BAMRead& read, const RefWindow& ref) override;
    void merge(const ReadMetrics& other) override;
    void reset() override;
    // Once; a second call changes nothing.
    void finalize() override;
    int tableCount() const override { return 1; }
    void titles(std::vector<std::string>& out) const override;
    void lines(std::vector<std::vector<std::string>>& out) const override;
    int64 readCount() const override { return 0; }
    int64 size() const override;
    void summaryTitle(std::string& out) const;
    void summaryLines(std::vector<std::string>& out) const;

    const GCBiasMetricMetricBuilder* params;
    // The windows per GC value: the same for every group.
    int64 windows[101] = {};
    std::vector<GCBiasCounts> counts;  // per group, in list order
    std::vector<int> reported;         // per group

private:
    void finalizeGroup(GCBiasCounts& c);
    // The level label and the SAMPLE, LIBRARY and READ_GROUP cells.
    std::string groupCells(size_t g, bool beforeValues) const;
};

class GCBias : public ReadMetricsAlgo {
public:
    class Engine;

    GCBias(AlgoSettings* settings, int argc, char** argv);
    ~GCBias() override;
    std::vector<std::string> outputFiles() const override;

    // Finalises the merged metric and writes the summary file, then the
    // framework writes the detail table.
    void init() override;
    void finish() override;
    Algo::Engine* createEngine(EngineContext* context) override;

    std::string summaryPath;
    FILE* summary = nullptr;
    std::vector<AccumulationGroup> groups;
    // Per merged read group (its index), the groups its reads belong to.
    std::vector<std::vector<int>> groupsOfReadGroup;
};

class GCBias::Engine : public ReadMetricsAlgo::Engine {
public:
    Engine(EngineContext* context, GCBias* algo) : ReadMetricsAlgo::Engine(context, algo) {}

    // Counts the windows of the step and offers every read to every group.
    void processReads(std::list<Read*>& reads, Locus windowStart, Locus stepEnd, Locus windowEnd) override;

private:
    // The GC value of the window at `i`, -1 when it holds more than 4 N or
    // is not computed (before position 1, in a contig's last 100 bases).
    int windowGC(int64 i) const;
    // Mismatched, inserted and deleted bases of `read` against the buffer.
    int64 countMismatchesWithInsDel(const Read& read) const;

    // The step's reference [bufferStart, bufferStart + bufferLength) and
    // running counts of GC and N over it (entry k: bases before offset k).
    std::vector<char> buffer;
    std::vector<int32> gcBefore, nBefore;
    int64 bufferStart = 0, bufferLength = 0, contigLength = 0;
};

#endif
