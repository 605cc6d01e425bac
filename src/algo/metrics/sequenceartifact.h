#ifndef ALGO_METRICS_SEQUENCEARTIFACT_H
#define ALGO_METRICS_SEQUENCEARTIFACT_H

// "SequenceArtifactMetricsAlgo": how often each single-base substitution is
// seen at each (2k+1)-base reference context, per library, counted by read
// orientation (damage before adapter ligation: the pre-adapter view) and by
// reference strand (damage during capture: the bait-bias view), dbSNP
// positions left out. Engines count the positions of their steps into flat
// arrays of eight counts per substitution and context; the merger adds the
// shard arrays; finish derives rates and Phred scores, the worst contexts,
// the error summary and the oxidation view, and writes six tables named from
// one output prefix.

#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/algo.h"

class Read;
class VCFCache;

// The eight counts of one substitution at one context, in table order.
struct ArtifactTally {
    int64 proRef = 0, proAlt = 0, conRef = 0, conAlt = 0;
    int64 fwdRef = 0, fwdAlt = 0, revRef = 0, revAlt = 0;

    void add(const ArtifactTally& o);
};

// A tally with its rates and Phred scores (every rate at least 1e-10, every
// score at most 100).
struct ArtifactCounts : ArtifactTally {
    double preRate = 0, preScore = 0;
    double fwdRate = 0, revRate = 0, baitRate = 0, baitScore = 0;

    void computeRates();
};

// Rates as the tables print them: rounded to a millionth through a float,
// fixed with six decimals.
std::string formatRate6(double rate);

class SequenceArtifactMetricsAlgo : public Algo {
public:
    class Engine;
    class Result;

    struct Param {
        std::string dbsnp;
        int32 minBaseQual = 20;
        int32 minMapQual = 30;
        int32 minInsertSize = 60;
        int32 maxInsertSize = 600;
        bool includeUnpaired = false;
        bool includeDuplicates = false;
        bool includeNonPfReads = false;
        bool tandemReads = false;
        int32 contextSize = 1;
    };

    SequenceArtifactMetricsAlgo(AlgoSettings* settings, int argc, char** argv);
    ~SequenceArtifactMetricsAlgo() override;

    Algo::Engine* createEngine(EngineContext* context) override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    // Rates, rows and the six tables; every file closed with a check, the
    // first failure thrown after all were tried.
    void init() override;
    void finish() override;
    // The tables named from the output prefix, and the known sites.
    std::vector<std::string> derivedOutputFiles() const override;
    std::vector<std::string> inputFiles() const override { return {param.dbsnp}; }

    // The six tables of one library as text, appended to the six strings
    // (pre-adapter detail, bait-bias detail, pre-adapter summary, bait-bias
    // summary, error summary, oxidation), in that order.
    void renderLibrary(size_t library, std::string* out) const;

    Param param;
    std::string prefix;
    // 12 * 16^k tallies per library, in record order.
    std::vector<std::vector<ArtifactTally>> counts;
    std::vector<std::string> libraries;
    // The library index of each read group of the inputs (by its index);
    // `unknownLibrary` for reads without a read group (-1 when none has
    // that library).
    std::vector<int32> libraryOfReadGroup;
    int32 unknownLibrary = -1;
    std::string sampleAlias;
    std::unique_ptr<VCFCache> dbsnp;

private:
    std::vector<FILE*> files;
    std::vector<std::string> paths;
};

class SequenceArtifactMetricsAlgo::Result : public Algo::Result {
public:
    int64_t memoryFootprint() const override;
    std::vector<std::vector<ArtifactTally>> counts;
};

class SequenceArtifactMetricsAlgo::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, SequenceArtifactMetricsAlgo* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

private:
    void countRead(const Read& read, Locus s, Locus e);

    SequenceArtifactMetricsAlgo* owner;
    const Param* param;
    int32 k;
    std::vector<std::vector<ArtifactTally>> counts;
    std::unique_ptr<VCFCache> dbsnp;
    std::vector<char> ref;
    // Positions of [s, e) a dbSNP record covers, indexed from s.
    std::vector<uint8_t> excluded;
    Locus refStart = 0;  // position of ref[0]
    Locus countStart = 0;
    std::list<Read*> fetched;
};

#endif
