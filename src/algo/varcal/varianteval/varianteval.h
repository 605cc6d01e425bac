#ifndef ALGO_VARCAL_VARIANTEVAL_H
#define ALGO_VARCAL_VARIANTEVAL_H

// "VariantEvaluator": call sets measured against comparison call sets, site
// by site. Every record of an evaluation track, and every record of a
// comparison track that no evaluation record at its position claims, becomes
// a SitePair; the pair is sorted into strata (comparison track, evaluation
// track, a fixed "none" expression, known/novel) and counted by each
// evaluator in the cell of every stratum combination it belongs to. Engines
// count a shard into their own cell table, which the result takes over; the
// merger adds the tables in plan order and finish writes one report table
// per evaluator. The engine reads no reads: only the VCF tracks, through its
// own copy of each track's cache, step by step.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/varcal/varianteval/evaltypes.h"

class VCFCache;
struct VCFLine;

class VariantEvaluator : public Algo, public VariantEvalTypes {
public:
    class Engine;
    class Result;

    VariantEvaluator(AlgoSettings* settings, int argc, char** argv);
    ~VariantEvaluator() override;

    // The job-mode check, then the stratifiers, evaluators and cell table.
    void init() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // Writes the report and releases the tracks' caches.
    void finish() override;
    std::vector<std::string> outputFiles() const override { return {outputPath}; }
    std::vector<std::string> inputFiles() const override;

    // The report of the merged totals to `out`.
    void writeReport(FILE* out) const;

    // Tracks in byte order of their names.
    std::vector<std::string> evalPaths, evalNames, compPaths, compNames;
    std::vector<int32_t> knownTracks;  // ascending comparison track indices
    std::string outputPath;
    std::vector<std::unique_ptr<Evaluator>> evaluators;
    std::vector<std::unique_ptr<Stratifier>> stratifiers;
    std::vector<std::vector<std::string>> strataNames;
    uint32_t cellCount = 0;
    std::unique_ptr<Result> totals;
    std::vector<std::unique_ptr<VCFCache>> evalCaches, compCaches;
};

class VariantEvaluator::Result : public Algo::Result {
public:
    ~Result() override;
    int64_t memoryFootprint() const override;

    uint64_t processedLoci = 0;
    // Entry c * evaluators + k: evaluator k's counters for stratum
    // combination c, or null.
    std::vector<Evaluation*> cells;
};

class VariantEvaluator::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, VariantEvaluator* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

private:
    // A pair of the current step with the position and arrival order that
    // sort it: by POS, then evaluation pairs before comparison pairs, each
    // in track and file order.
    struct Pending {
        uint32_t pos;
        uint32_t order;
        SitePair pair;
    };

    void collect(Locus from, Locus to);
    // The pairs of one position, [begin, end) of `pending`.
    void evaluatePosition(size_t begin, size_t end);
    // Every evaluator updates every stratum combination of the pair.
    void count(const SitePair& pair);

    VariantEvaluator* owner;
    std::vector<std::unique_ptr<VCFCache>> evalCaches, compCaches;
    std::vector<Evaluation*> cells;
    uint64_t processedLoci = 0;
    // Scratch reused by every step.
    std::vector<VCFLine*> lines;
    std::vector<Pending> pending;
    std::vector<std::vector<uint8_t>> bits;
    std::vector<std::vector<uint32_t>> setBits;
    std::vector<size_t> digit;
};

#endif
