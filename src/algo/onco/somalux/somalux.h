#ifndef ALGO_ONCO_SOMALUX_H
#define ALGO_ONCO_SOMALUX_H

// "Somalux": small variants and structural variants of a tumor/normal pair
// in one pass. It owns a small-variant detector (RAzizazuvizuNovo) and,
// unless disabled, the structural-variant evidence detector (TNsv); one
// combined engine per worker feeds every shard to both, and the merger
// routes each shard's pair of results to its owner. At the end of a normal
// or solver run the structural-variant pipeline turns the evidence files
// into calls, which are joined with the small-variant calls into the
// output (somaluxjoin.h). Intermediates made by the run are read back under
// their staged names and dropped unless kept.
//
// The constructor leaves one of four states: merge (a merge option: the
// partial files of sharded runs are joined, nothing else runs), normal
// (traversal), sharded (one run of a sharded set: the partial VCF and the
// two evidence files stay for the merge runs) and solver (--sv_solver over
// the joined files of a sharded set).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/TNsv/tnsv.h"
#include "algo/algo/optionparser.h"
#include "algo/algo/partialrun.h"
#include "algo/onco/somalux/razizazuvizunovo.h"

class Somalux : public Algo {
public:
    class Engine;
    class Result;

    // The run settings every engine copies.
    struct RunSettings {
        int32_t svMaskExt = 1000;
        const char* svMapCmd = nullptr;  // the option's own argument
        bool outputSvPileup = false;
        bool svDebug = false;
        int32_t mergeMode = 0;  // 1 --merge, 2 --merge_sv_data, 3 --merge_sv_mate
        bool svSolver = false;
        bool svDisabled = false;
        bool snvIndelDisabled = false;
        bool keepTmpOutput = false;
    };

    // The four states the constructor can leave.
    enum State {
        STATE_MERGE,
        STATE_NORMAL,
        STATE_SHARDED,
        STATE_SOLVER
    };

    Somalux(AlgoSettings* settings, int argc, char** argv);
    ~Somalux() override;

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    void addStats(StatsMap& stats) override;
    // The output and the files named by --area_info, --pre_output,
    // --sv_data_tmp_output and --sv_mate_tmp_output where the run writes
    // them; each appears only when the run succeeds.
    std::vector<std::string> outputFiles() const override;
    // The intermediates --keep_tmp_output publishes under names made from
    // the output (OUT_pre.vcf.gz, OUT_sv.data.data.vcf.gz, ...).
    std::vector<std::string> derivedOutputFiles() const override;
    // The known sites, COSMIC, panel and given-alleles files, and what a
    // solver or merge run reads.
    std::vector<std::string> inputFiles() const override;
    bool runsAlignerOnReference() const override { return run.svMapCmd != nullptr; }

    // The option table (139 entries and the null end).
    static const std::vector<OptionEntry>& optionTable();
    // The number checks of the options: the value, or std::runtime_error
    // "NAME: Invalid OPTION value TEXT" (not one whole number: "1.5", "7x")
    // or "NAME: OPTION val
    // TEXT is RANGE" (out of range or overflow).
    static int parseIntOption(const char* value, const char* option, const std::string& algoName, int min, int max);
    static double parseDoubleOption(const char* value, const char* option, const std::string& algoName, double min,
                                    double max);

    // The effective parameters, one "name=value" per line, for tests.
    std::string describe() const;

    RunSettings run;
    State state = STATE_NORMAL;
    std::string outputPath;
    std::string smallVariantVcf;
    std::string svDataFile;
    std::string svMateFile;
    std::string svVcf;
    RAzizazuvizuNovo::Param smallParam;
    RAzizazuvizuNovo::Names smallVariantNames;
    TNsv::OncoSVAlgoParam svParam;
    // Normal sample, tumor sample, evidence base name, data and mate
    // evidence files; the sixth stays empty.
    std::string svNames[6];
    std::unique_ptr<RAzizazuvizuNovo> novoDetector;
    std::unique_ptr<TNsv> svDetector;

private:
    void readOptions(int argc, char** argv);
    void setDetectors(const char* value, bool disable);
    void applyOptionMap();
    void applySynOptions();
    void applyReadOptions();
    void applyThresholdOptions();
    void applySvOptions();
    void settleMode(int argc, char** argv);
    void mergePartialFiles(const std::vector<std::string>& files);
    void mergeEvidenceFiles(const std::vector<std::string>& files);
    void writeMergedEvidence();
    void buildDetectors();
    void nameIntermediates();
    void requireSolverInputs() const;
    void requirePreOutputRun(const VCFHeader& pre, const PartialRun& ownRun, const RegionMap* intervals,
                             const std::vector<std::pair<std::string, long>>& contigs) const;
    // The meta line of the small-variant VCF of a sharded run or of a
    // normal run's pre-output: the run's words as TNsvRun gives them (the
    // reference, each input with its size and header digest, the shards, the
    // intervals' name and digest). A --merge puts in its place the one of
    // the joined file, with every part's shards.
    static constexpr const char* kRunKey = "SomaluxRun";
    static constexpr const char* kMergedRunKey = "SomaluxMergedRun";
    // The run a part of --merge or a pre-output names: its merged line or
    // its run line, else the words of its command line (the inputs by name
    // only, the first part's shards for a merge: `recorded` false). False
    // when it names none.
    static bool smallVariantRun(const VCFHeader& header, const std::string& algorithm, PartialRun& run, bool& recorded);
    // The algorithms the ##TarvesimCommandLine lines of a header name, and
    // the run the line of `algorithm` names (false without one).
    static std::vector<std::string> commandLineAlgorithms(const VCFHeader& header);
    static bool commandLineRun(const VCFHeader& header, const std::string& algorithm, PartialRun& run);
    // The end of a normal or solver run: the structural-variant pipeline
    // over the finished evidence files, then the join of its calls with the
    // small-variant VCF into the output.
    void runSvPipeline(int tumorSampleId, const TNsv::OncoSVAlgoParam& detectorParam);
    void joinCalls();
    std::vector<std::string> referenceContigs() const;
    // The option's text, or null when it was not given.
    const char* option(const char* name) const;
    bool given(const char* name) const { return options_.count(name) != 0; }
    int intOption(const char* name, int min, int max) const;
    double doubleOption(const char* name, double min, double max) const;

    std::map<std::string, std::string> options_;
    std::vector<std::string> argumentWords_;
    bool svMaskExtGiven_ = false;
    // Intermediates named by the user (--pre_output, --sv_data_tmp_output,
    // --sv_mate_tmp_output) are outputs of their own and stay.
    bool preOutputGiven_ = false;
    bool svDataGiven_ = false;
    bool svMateGiven_ = false;
    // --merge: the partial small-variant VCFs, joined at finish by a
    // detector built only for the join.
    std::unique_ptr<RAzizazuvizu> mergeJoin_;
    // --merge_sv_data, --merge_sv_mate: the first part's header and the
    // parts, joined at finish.
    VCFHeader evidenceHeader_;
    std::vector<std::string> evidenceParts_;
    // What the aligner was sent and gave back, for the run's report.
    std::string realignReport_;
};

class Somalux::Result : public Algo::Result {
public:
    ~Result() override;
    // What the two parts hold until their merge, at least the base value:
    // a flat 1024 would let shards of large parts pile up unaccounted.
    int64_t memoryFootprint() const override;

    RAzizazuvizu::Result* small = nullptr;
    TNsv::Result* sv = nullptr;
};

class Somalux::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, Somalux* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

    std::unique_ptr<RAzizazuvizuNovo::Engine> novoEngine;
    std::unique_ptr<TNsv::Engine> svEngine;
    RunSettings run;
};

#endif
