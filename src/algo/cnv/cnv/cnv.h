#ifndef ALGO_CNV_CNV_H
#define ALGO_CNV_CNV_H

// "CNV": copy number from targeted sequencing. The engines count, per
// sample and per padded target, the reads that start in their step and
// overlap the target; the merger adds the shards' counts into one matrix.
// Finish does what the run mode asks: it writes the read-count table and
// stops (--create_coverage), builds a panel of normals from the samples and
// saves it (--create_pon), or normalises the one sample against a panel
// (--pon), segments its log2 copy ratios and writes the segment table.
// Only the panel and call modes load the copy-number module (the
// decomposition and the panel file).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/cnv/panelofnormals.h"
#include "algo/cnv/targetweightmatrix.h"
#include "readdata/reference/intervalset.h"

class Read;
struct InputReadGroup;

class CNV : public Algo {
public:
    class Engine;
    class Result;

    CNV(AlgoSettings* settings, int argc, char** argv);
    ~CNV() override;

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // The output; the tables named from it (the target weights, the
    // tangent-normalized table, the debug and panel dumps) are derived; the
    // target file, the panel (call mode only: the others leave it unread)
    // and the coverage table are read.
    std::vector<std::string> outputFiles() const override;
    std::vector<std::string> derivedOutputFiles() const override;
    std::vector<std::string> inputFiles() const override;
    // The read-count table is read once, as a text stream.
    std::vector<std::string> streamedInputFiles() const override { return {coveragePath}; }
    void printParameters(FILE* out) const;

    // One contig's counted targets: starts ascending, the running maximum
    // of their ends (so a read finds its first target by a binary search
    // even where targets of the file still overlap) and their rows.
    struct ContigRows {
        std::vector<uint32_t> starts, ends, maxEnds;
        std::vector<int> rows;
    };

    std::string outputPath;
    std::string targetWeightsPath;
    std::string targetPath;
    std::map<std::string, int> targetIndex;
    std::vector<const IntervalEntry*> targets;
    TargetMap contigTargets;
    std::map<std::string, ContigRows> contigRows;
    std::vector<std::string> sampleNames;
    std::map<std::string, int> sampleIndex;
    int numSamples = 0;
    int numTargets = 0;
    bool createPon = false;
    bool createCoverage = false;
    bool countsFromFile = false;
    std::unique_ptr<PanelOfNormals> panel;
    std::string ponPath;
    std::string coveragePath;
    bool noQc = false;
    bool dumpPon = false;
    // Targets left out because the intervals (--interval) do not hold them.
    size_t targetsOutsideIntervals = 0;
    // Of those, the ones the intervals hold before the padding.
    size_t targetsHeldUnpadded = 0;
    std::unique_ptr<TargetWeightMatrix> counts;
    std::unique_ptr<TargetWeightMatrix> coverageCounts;

    int targetPadding = 250;
    double minMedianTargetPercentile = 25;
    double maxZeroSamplePercentile = 2;
    double maxZeroTargetPercentile = 5;
    double outlierMedianSamplePercentile = 2.5;
    double truncatePercentile = 0.1;
    int numEigenSamples = -1;
    double alpha = 0.01;
    int nperm = 10000;
    int minTargetPerSegment = 2;
    int kmax = 25;
    int nmin = 200;
    double trim = 0.025;
    std::string undoSplits;
    double undoPrune = 0.05;
    int undoSD = 3;
    double outlierCutoff = 0.1;
    double neutralThreshold = 2.0;
    double eta = 0.05;
    std::unique_ptr<IntervalSet> targetSet;

private:
    void parseOptions(int argc, char** argv);
    void applyOption(const std::string& option, const char* value);
    void checkSettings();
    std::vector<Contig> referenceContigs() const;
    void checkTargetsOnContig(const std::vector<IntervalEntry>& list, const Contig& contig) const;
    void checkNestedTargets(const std::vector<IntervalEntry>& list) const;
    void padAndSplitTargets(std::vector<IntervalEntry>& list, uint32_t length) const;
    size_t keepTargetsInIntervals(std::vector<IntervalEntry>& list, const std::vector<IntervalEntry>& unpadded,
                                  const char* contig, size_t& heldUnpadded) const;
    size_t targetsOffReference(const std::vector<Contig>& contigs) const;
    void checkTargetNames(const std::vector<IntervalEntry>& list) const;
    std::string paddingHint() const;
    void prepareTargets();
    void numberTargets();
    void setUpSamples();
    void checkTableSamples() const;
    void checkMode();
    void normalizeByTotals();
    void buildPanel();
    std::string cleaningFailure(const TargetWeightMatrix::PanelCleaning& c) const;
    std::unique_ptr<TargetWeightMatrix> cleanedForPanel() const;
    void qcRound(const std::vector<double>& factors, int qcK);
    void callSample(TargetWeightMatrix& matrix);
};

class CNV::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, CNV* algo) : Algo::Engine(context, algo) {}

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

    CNV* owner() const { return static_cast<CNV*>(algo); }

private:
    int sampleOf(const Read& read);
    void countRead(const ContigRows& rows, const Read& read);

    std::vector<Read*> fetched;
    // Rows counted in this shard, the slot of each in `shardCounts`
    // (numSamples counts per slot), -1 for a row not counted yet.
    std::vector<int> touchedRows;
    std::vector<int> rowSlot;
    std::vector<int32_t> shardCounts;
    std::unordered_map<const InputReadGroup*, int> groupSample;
    const char* rowsContig = nullptr;
    const ContigRows* rowsOfContig = nullptr;
};

class CNV::Result : public Algo::Result {
public:
    std::vector<int> rows;
    std::vector<int32_t> counts;  // rows.size() x numSamples
    int64_t memoryFootprint() const override
    {
        return 1024 + static_cast<int64_t>(rows.size() * sizeof(int) + counts.size() * sizeof(int32_t));
    }
};

#endif
