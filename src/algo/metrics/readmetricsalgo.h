#ifndef ALGO_METRICS_READMETRICSALGO_H
#define ALGO_METRICS_READMETRICSALGO_H

// The base of the per-read metric algorithms ("QualityYield",
// "MeanQualityByCycle", "AlignmentStat", ...): an algorithm that is a list
// of metrics (readmetrics.h), one factory and one run-wide object per
// metric. Each worker's engine makes fresh metric objects per shard and
// shows them every read the shard owns once (with its overlapping mate when
// the step holds it, and the reference bases under the step's reads); the
// shard's objects travel as its result and are merged on the merger thread
// in genome order; `finish` writes every metric's tables, in metric order,
// into the one output file and closes it with a checked close.
//
// A derived algorithm adds its constructor (options, output, factories
// through addMetric) and, where needed, its own engine or end-of-run step.

#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/metrics/readmetrics.h"

class BAMRead;
class OptionParser;
class Read;

class ReadMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    // Traversal mode only; no output, no metrics yet.
    ReadMetricsAlgo(AlgoSettings* settings, const char* name);
    ~ReadMetricsAlgo() override;

    // Writes the tables and closes the output (its failure is a
    // std::runtime_error); the metrics and factories are released.
    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // The reads without coordinates count too.
    bool ignoresUnmappedReads() override { return false; }
    std::vector<std::string> outputFiles() const override;
    // Merges a shard's metric objects into the run-wide ones; deletes the
    // result.
    virtual void mergeMetrics(Algo::Result* result);

    std::string outputPath;
    FILE* output = nullptr;
    std::string outputErrorName;  // the name its open failures start with, when any
    // Entry i of `metrics` was made by factory i.
    std::vector<std::unique_ptr<ReadMetrics>> metrics;
    std::vector<std::unique_ptr<ReadMetricsFactory>> factories;

protected:
    // Help mode: prints the usage (pattern after "--algo NAME ") and the
    // option table when given, and marks the help mode supported; true when
    // the constructor is to end there.
    bool printHelp(const char* pattern, const OptionParser* options);
    // The constructor steps shared by every derived algorithm, after its
    // options: the output argument among argv[first, argc), the input
    // checks, and the output file.
    void openOutput(int argc, char** argv, int first);
    // Appends a factory and its run-wide metric.
    void addMetric(ReadMetricsFactory* factory);
};

class ReadMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, ReadMetricsAlgo* algo);
    ~Engine() override;

    // Fresh metric objects from every factory.
    void beginShard() override;
    // Shows the metrics the reads the step owns (stepReadCutoff).
    void exec(Locus from, Locus to) override;
    // The current batch of reads without coordinates, each with no mate and
    // a one-byte empty reference.
    void processUnmapped() override;
    // Hands the shard's metric objects over.
    Algo::Result* endShard() override;

    // `reads` in position order, possibly none; the reference window
    // [windowStart, windowEnd) covers them. stepEnd is the end of the
    // current step; this version does nothing without reads.
    virtual void processReads(std::list<Read*>& reads, Locus windowStart, Locus stepEnd, Locus windowEnd);

    ReadMetricsAlgo* owner() const { return static_cast<ReadMetricsAlgo*>(algo); }

protected:
    // The overlapping mate the step paired with `read`, or null.
    const BAMRead* mateOf(const Read* read) const;
    // Fills the reference buffer for [start, end) of the current contig;
    // zeros where the reference has no bases.
    RefWindow loadReference(Locus start, Locus end);

    std::vector<ReadMetrics*> shardMetrics;  // owned until endShard
    bool pairMates = false;
    // The start of the current step (0 for a batch of unmapped reads).
    Locus stepFrom = 0;

    // Scratch reused by every step: no allocation per read once warm.
    std::list<Read*> fetched;
    std::list<Read*> pairCopy;
    std::list<Read*> pairs;
    std::list<Read*> spareNodes;
    // Read to mate, sorted by the read's address.
    std::vector<std::pair<const Read*, const Read*>> mates;
    std::vector<char> refBuffer;
};

class ReadMetricsAlgo::Result : public Algo::Result {
public:
    explicit Result(std::vector<ReadMetrics*>&& m) : metrics(std::move(m)) {}
    ~Result() override;
    // What the metric objects hold, at least the 1024-byte floor.
    int64_t memoryFootprint() const override;

    std::vector<ReadMetrics*> metrics;  // owned
};

#endif
