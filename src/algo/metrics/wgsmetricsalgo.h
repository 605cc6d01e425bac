#ifndef ALGO_METRICS_WGSMETRICSALGO_H
#define ALGO_METRICS_WGSMETRICSALGO_H

// "WgsMetricsAlgo": how well the reference is covered by usable sequence.
// Per reference position of the traversed regions (N excluded) the depth of
// high-quality, non-redundant bases (overlapping mates once, capped); every
// base thrown away is booked by its reason (mapping quality, duplicate,
// unpaired, base quality, mate overlap, cap); the fraction of the territory
// at fourteen depths; and the sensitivity for heterozygous SNPs from a
// seeded simulation over the depth and quality distributions. Engines count
// steps into shard totals; the merger adds them; finish writes one file.

#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "algo/algo/algo.h"

class Read;

// The chance that a heterozygous SNP reaches the log-odds `logOdds`, from
// the base-quality distribution `q` and the depth distribution `p`, by
// `samples` simulated pileups (fixed generator start: reproducible).
double theoreticalHetSensitivity(const std::vector<double>& q, const std::vector<double>& p, int samples,
                                 double logOdds);

class WgsMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    struct Param {
        int32 minMapQual = 20;
        int32 minBaseQual = 20;
        int32 coverageCap = 250;
        bool includeUnpaired = false;
        bool baseQualHistogram = false;
        int32 sampleSize = 10000;
    };

    struct Stats {
        int64 territory = 0;
        double meanCoverage = 0, sdCoverage = 0, medianCoverage = 0, madCoverage = 0;
        double excMapq = 0, excDupe = 0, excUnpaired = 0, excBaseq = 0, excOverlap = 0, excCapped = 0;
        double excTotal = 0;
        double depthAtLeast[14] = {};
        double hetSnpSensitivity = 0, hetSnpQ = 0;
        std::vector<int64> baseQualHist, unfilteredDepthHist, highQualityDepthHist;

        void merge(const Stats& other);
        void finalize(const Param& param);
    };

    WgsMetricsAlgo(AlgoSettings* settings, int argc, char** argv);
    ~WgsMetricsAlgo() override;

    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // Derives the statistics, writes both tables and closes the output.
    void init() override;
    void finish() override;
    std::vector<std::string> outputFiles() const override;

    std::string outputPath;
    FILE* output = nullptr;
    Stats totals;
    Param param;
};

class WgsMetricsAlgo::Result : public Algo::Result {
public:
    int64_t memoryFootprint() const override;
    Stats stats;
};

class WgsMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, WgsMetricsAlgo* algo) : Algo::Engine(context, algo), param(&algo->param) {}

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

private:
    // Adds the good bases of `read` at counted positions of the window to
    // `into` (indexed from `intoStart`); bad ones to excBaseq.
    void addGoodBases(const Read& read, Locus from, Locus end, std::vector<int32>& into, Locus intoStart);

    const Param* param;
    Stats stats;
    std::vector<char> ref;
    std::vector<int32> unfiltered, highQuality, group;
    std::list<Read*> fetched;
    // The retained reads of the step, sorted by name to find the groups.
    std::vector<const Read*> retained;
};

#endif
