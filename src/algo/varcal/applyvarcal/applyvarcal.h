#ifndef ALGO_VARCAL_APPLYVARCAL_H
#define ALGO_VARCAL_APPLYVARCAL_H

// "ApplyVarCal": filters a call set with what VarCal trained. Every record
// whose ALT differs from REF is joined with the recalibration VCF's record
// of the same site (same POS and END), gains its INFO entries (VQSLOD,
// culprit, training flags) and a FILTER value from its VQSLOD, by tranche
// or by a cutoff, under the model of its variant class. Engines write each
// shard's records into a part through their own writer clone; the merger
// joins the parts in plan order. The algorithm owns its models, its input
// reader and its writer; engines own clones of all three.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/varcal/shardtimer.h"
#include "algo/varcal/vqsrmodel.h"
#include "readdata/reference/interval.h"
#include "readdata/vcf/vcfwriter.h"

class VCFCache;
struct VCFLine;

class ApplyVarCal : public Algo {
public:
    class Engine;
    class Result;

    ApplyVarCal(AlgoSettings* settings, int argc, char** argv);
    ~ApplyVarCal() override;

    // Loads the models, opens input and output and writes the header.
    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    void addStats(StatsMap& stats) override;
    std::vector<std::string> outputFiles() const override { return {outputPath}; }
    std::string indexBeside(const std::string& output, size_t) const override { return vcfIndexBeside(output); }
    // The calls and each model's recal and tranches files (named by
    // --recal and --tranches_file, or inside a --vqsr_model list).
    std::vector<std::string> inputFiles() const override;

    std::vector<std::unique_ptr<VqsrModel>> models;
    std::string inputPath, outputPath;
    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<VCFCache> input;
    std::vector<Contig> refContigs;
    std::map<std::string, int> refContigIndex;
    std::set<std::string> ignoredFilters;
    std::string commandLine;

private:
    void takeModel(const char* value);
    // A model's recal file holds whole records the reference can hold and
    // comes from the run that wrote its tranches file.
    void checkRecalFile(VqsrModel& m);
    // After the traversal: refuses a model none of whose records found a
    // recal line, and warns of those that did not.
    void checkJoins() const;
    // The recal files' INFO and command-line lines, the models' FILTER
    // lines.
    void collectModelHeaders(std::map<std::string, std::string>& infos, std::map<std::string, std::string>& filters,
                             std::vector<std::string>& commandLines);
    void writeHeader();
};

class ApplyVarCal::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::string partPath;
    // Per model: the shard's records joined with a recal record, and those
    // that found none.
    std::vector<std::pair<uint64_t, uint64_t>> joins;
};

class ApplyVarCal::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, ApplyVarCal* algo);
    ~Engine() override;
    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

private:
    ApplyVarCal* owner() const { return static_cast<ApplyVarCal*>(algo); }

    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<VCFCache> input;
    std::vector<std::unique_ptr<VqsrModel>> models;
    std::vector<VCFLine*> lines;
    std::string partPath;
    EditedLine edited;
    std::string text;
    ShardStepTimer stepTimer{"fetch_db"};
};

// The ID of a structured header line ("##X=<ID=...,...>"), commas inside
// double quotes not splitting; "" when it has none.
std::string headerLineId(const std::string& line);

#endif
