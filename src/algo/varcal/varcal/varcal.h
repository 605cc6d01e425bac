#ifndef ALGO_VARCAL_VARCAL_H
#define ALGO_VARCAL_VARCAL_H

// "VarCal": the training half of variant quality recalibration. Its engines
// read the sites of one indexed input VCF (and of aggregate VCFs) shard by
// shard, keep those of the chosen variant type whose FILTER passes, read
// the chosen INFO annotations and mark each site from the training
// resources at its position; the merger appends every shard's data points
// in shard-plan order, and `finish` trains on the whole set. The algorithm
// owns the caches it opens in `init`; each engine reads through copies of
// them, which share their indexes and must go before them.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/varcal/gmmparam.h"
#include "algo/varcal/shardtimer.h"
#include "algo/varcal/tranche.h"
#include "algo/varcal/variantdatum.h"
#include "base/javarandom.h"

class GaussianMixtureModel;
class VCFCache;
struct VCFLine;

// One training resource: its sites and what they say of the call set's
// sites at the same positions.
struct TrainingSource {
    std::unique_ptr<VCFCache> cache;
    bool known = false;
    bool training = false;
    bool bad = false;
    bool truth = false;
    bool consensus = false;
    double prior = 0.0;
    std::string name;

    TrainingSource();
    ~TrainingSource();
    TrainingSource(TrainingSource&&) noexcept;
    // A copy for another thread: the same flags, a cache copy of its own.
    TrainingSource copyForEngine() const;
};

// The source a `--resource_param` text describes, "NAME,key=value,...",
// without its file (the caller gives it its cache). Throws
// std::invalid_argument on a text without a comma or that does not begin
// with a name, on a key other than known, training, bad, truth, consensus
// and prior, on a flag that is not true or false, and on a prior that is
// no number from 0 to 100.
TrainingSource parseTrainingSource(const std::string& params);

// The assembly named in a reference path, for the recalibration VCF's
// contig lines: hg18, hg19, b36, b37 (also for v37) or hg38, the first
// found; hg19 when none is.
const char* guessAssembly(const char* referencePath);

// Four bytes of /dev/urandom as a signed 32-bit seed (bytes a failing read
// leaves count as 0, after the system's error is printed).
int64_t urandomSeed();

class VarCal : public Algo {
public:
    class Engine;
    class Result;

    VarCal(AlgoSettings* settings, int argc, char** argv);
    ~VarCal() override;

    // Opens the aggregate files, the training sources and the input, in
    // that order. No job-mode check: a sharded run collects its shards, a
    // run without traversal collects nothing.
    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    std::vector<std::string> outputFiles() const override;
    // The recal file (the first output) is a VCF under any name; the
    // tranches and the plot get no index.
    std::string indexBeside(const std::string& output, size_t position) const override
    {
        return position == 0 ? vcfIndexBeside(output) : std::string();
    }
    // The tranches and the plot are streams; the recal file is a VCF.
    bool writesStandardOutput(size_t position) const override { return position != 0; }
    // The calls, the resources and the aggregate calls; the calls and the
    // aggregate calls one set (a file twice would count its sites twice).
    std::vector<std::string> inputFiles() const override;
    std::vector<std::vector<std::string>> distinctInputSets() const override;
    // Half a megabase: a called genome's shards take about the same time
    // each, so at the default megabase the last of the medium genome's 25
    // shards ran alone at -t 8 (4 rounds of work for 3.1 on average); with
    // twice the shards the last round is shorter. Points do not depend on
    // the shard plan.
    uint32_t preferredShardLength() const override { return 500000; }

    int varType = kVarTypeSnp;
    std::string varTypeText = "SNP";
    bool allPoly = false;
    double targetTitv = 2.15;
    int plotSampleSize = 1000;
    int plotSimuSteps = 60;
    std::vector<std::string> annotationNames;
    // The names as the engines look INFO keys up (made by init).
    std::unique_ptr<AnnotationKeys> annotationKeys;
    std::string outputPath;
    std::string plotPath;
    std::string inputPath;
    std::vector<double> trancheTargets;
    // Each --tranche value as given, for the messages that name it.
    std::vector<std::string> trancheTexts;
    std::string tranchesPath;
    std::set<std::string> ignoredFilters;
    std::vector<std::string> aggregatePaths;
    std::vector<std::pair<std::string, std::string>> resourcePairs;
    // The files the options named, opened to check their contigs and kept
    // for init (loading an index again cost milliseconds of serial start-up
    // per file): the input, the resource whose parameters come next, and
    // one per resource pair. Null without a reference: init opens them.
    std::unique_ptr<VCFCache> checkedInput;
    std::unique_ptr<VCFCache> checkedResource;
    std::vector<std::unique_ptr<VCFCache>> resourceCaches;
    // Every point of the run in shard-plan order; the points live in
    // shardData, one vector per shard, which never moves them again.
    std::vector<VariantDatum*> data;
    std::vector<PointVector> shardData;
    std::vector<double> means, sigmas;
    GmmParam param;
    // The text of --prior_counts, for its range message (checked once the
    // annotations are known).
    std::string priorCountsText = "20";
    std::vector<Contig> refContigs;
    std::map<std::string, int> refContigIndex;
    int64_t seed = 47382911;
    std::unique_ptr<JavaUtil::Random> generator;
    // One per aggregate path, opened and checked as the option is read
    // (null without a reference: init opens them).
    std::vector<std::unique_ptr<VCFCache>> aggregateCaches;
    std::vector<TrainingSource> trainingSources;
    std::unique_ptr<VCFCache> inputCache;
    // "\"DRIVER_COMMAND_LINE --algo VarCal ...\"", for the output's header.
    std::string commandLineText;
    // The recalibration VCF's command-line item without its "##" (set when
    // the file is written), which the tranches file repeats.
    std::string runLine;
    // The run's identity (32 hex digits, set when the recalibration VCF is
    // written), which both files carry.
    std::string runId;
    // The plot's grid, held from set-up (reserved, not filled): its points,
    // and the same as pointers twice, as the plot and the models take them.
    std::vector<VariantDatum> plotGrid;
    std::vector<VariantDatum*> plotGridPoints;
    std::vector<Datum*> plotGridData;
    // Maps in the first chunk of points (preparePointChunk) while the run
    // sets up: 3-5 ms of filling fresh huge pages that every engine's first
    // shard waited for. Joined by the destructor.
    std::thread chunkAhead;

    // The training run's steps (finish).
    void recalibrate();
    void normalizeData(JavaUtil::Random& rng);
    // std::runtime_error naming the cause when no point is a training site.
    void refuseWithoutTrainingSites() const;
    // Ends the run as a model that cannot score does when the positive
    // training set is empty.
    void endWithoutPositiveSet(size_t positive) const;
    // Ends the run (status 1, no output) naming the model that could not
    // score and the sites it was trained on, and `remedy` where a Gaussian
    // of it held too few of them.
    [[noreturn]] void endWithModelThatCannotScore(const GaussianMixtureModel& model, bool positiveModel, size_t sites,
                                                  const std::string& remedy) const;
    // Ends the run (status 1, no output) when the positive model learnt
    // nothing of a set too small for its Gaussians, or scored a site above
    // the density its Gaussians reach at their means; the text names the
    // set, the Gaussians and a --max_gaussians the set can train.
    void endWithThinPositiveModel(const GaussianMixtureModel& good, size_t positive) const;
    // The one warning of a run whose negative model learns nothing: its set
    // of `negative` sites is empty or smaller than its `components`
    // Gaussians need. It names a --bad_lod_thresh that gives it enough.
    void warnOfThinNegativeSet(size_t negative, int components) const;
    // What gives a negative model of `components` Gaussians `target`
    // sites, from the positive scores the data points hold: a
    // --bad_lod_thresh, fewer Gaussians with one, or why none does.
    std::string moreNegativeSites(size_t target, int components) const;
    void createTranches(const std::vector<VariantDatum*>& scored);
    // The recalibration VCF of the scored points.
    void writeRecalFile(const std::vector<VariantDatum*>& scored);
    // At set-up with --plot_file: refuses a grid of --plot_simu_steps that
    // cannot be held beside what the run takes itself, and warns of one
    // that lays no grid; takes the grid's memory (plotGrid) for the run, so
    // that what the run allocates meanwhile cannot take it, and has a
    // failed allocation name it (setOutOfMemoryNote).
    void holdPlotGrid();
    void writePlotData(std::vector<VariantDatum*>& sample, GaussianMixtureModel& good, GaussianMixtureModel& bad);
    // Every value back on its own scale: value * sigma + mean.
    void denormalize(const std::vector<VariantDatum*>& points) const;

private:
    // One option's value into its field.
    void takeOption(const std::string& option, const char* value, std::string& pendingResource);
    // The checks and defaults that follow the last option.
    void completeOptions(int argc, char** argv);
    // Throws when two --tranche targets that differ are one as the tranches
    // file writes them (two decimals).
    void refuseTranchesOfOneName() const;
    // The collected points, one line each, on standard error (--debug).
    void dumpData() const;
    // A shard's points into the data set (mergeResult).
    void takePoints(Result& result);
};

class VarCal::Result : public Algo::Result {
public:
    int64_t memoryFootprint() const override;
    // The shard's points, in blocks.
    std::vector<PointVector> data;
    // Bytes of annotation values kept on the heap, outside the blocks.
    int64_t heapBytes = 0;
};

class VarCal::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, VarCal* algo);
    ~Engine() override;

    // Points every cache at the shard's contig.
    void beginShard() override;
    // The sites whose position lies in [from, to), then the resources'
    // marks on every point of the shard at their positions.
    void exec(Locus from, Locus to) override;
    // The points leave with their priors turned into log10 odds.
    Algo::Result* endShard() override;

private:
    VarCal* owner() const { return static_cast<VarCal*>(algo); }
    // Data points of the fetched lines of `cache` owned by the step [from,
    // to).
    void makeData(Locus from, Locus to, const VCFCache& cache, bool aggregate);
    // The sites whose position lies in [from, to), marked (exec).
    void collect(Locus from, Locus to);
    // Ends the run naming the file, line and annotation of a value that is
    // no finite number.
    [[noreturn]] void refuseValue(const VCFCache& cache, const VCFLine& line, const BadAnnotation& bad) const;
    // Marks of one source's lines overlapping [from, to).
    void markFromSource(TrainingSource& source, Locus from, Locus to);
    // The Phred priors of the points from `first` on as log10 odds.
    void priorsToOdds(size_t first);

    std::vector<std::unique_ptr<VCFCache>> aggregateCaches;
    std::vector<TrainingSource> sources;
    std::unique_ptr<VCFCache> input;
    std::vector<VCFLine*> lines;
    PointChunks data;
    // (position, index) of the step's points, sorted.
    std::vector<std::pair<uint32_t, uint32_t>> byPosition;
    int contigIndex = -1;
    int64_t heapBytes = 0;
    // The last prior turned into odds, and its odds: most points share
    // one of a few priors.
    double lastPrior = 0;
    double lastOdds = 0;
    bool haveOdds = false;
    ShardStepTimer stepTimer{"fetch_db"};
    BadAnnotation bad;
};

#endif
