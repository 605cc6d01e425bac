#ifndef ALGO_MODEL_ML_TNMODELAPPLYALGO_H
#define ALGO_MODEL_ML_TNMODELAPPLYALGO_H

// "TNModelApply": scores every record of a tumor/normal VCF that starts in
// the run's regions with a trained model file, writing INFO "ML_PROB" and
// the FILTER decision (tnmodel.h) to the output VCF. Engines score their
// shards on a shared, read-only model set and write each shard into a part
// through their writer clone; the merger joins the parts in plan order and
// sums the counts; finish reports them on standard output.

#include <memory>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/model/ml/variantmodel.h"
#include "readdata/vcf/vcfrecord.h"
#include "readdata/vcf/vcfwriter.h"

class TNModel;
class VCFCache;
class VCFHeader;
struct VCFLine;

class TNModelApplyAlgo : public Algo {
public:
    class Engine;
    class Result;

    // Parses and checks the words, opens the input and loads the model
    // file; every failure is an exception naming the problem.
    TNModelApplyAlgo(AlgoSettings* settings, int argc, char** argv);
    ~TNModelApplyAlgo() override;

    // Writes the output header; runs in every job mode.
    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    std::vector<std::string> outputFiles() const override { return {outputPath}; }
    std::string indexBeside(const std::string& output, size_t) const override { return vcfIndexBeside(output); }
    // The calls, the model file and the opening key the setting names.
    std::vector<std::string> inputFiles() const override;
    std::vector<std::string> streamedInputFiles() const override { return {modelPath}; }

    std::string vcfPath, outputPath, modelPath;
    std::unique_ptr<VCFCache> cache;
    std::unique_ptr<VCFHeader> header;
    std::shared_ptr<const TNModel> modelSet;
    std::unique_ptr<TNModelApply> model;
    std::unique_ptr<VCFWriter> writer;

private:
    void parseWords(int argc, char** argv);
};

class TNModelApplyAlgo::Result : public Algo::Result, public VCFWriter::Result {
public:
    std::string partPath;
    std::unique_ptr<VariantModel::Result> counts;
};

class TNModelApplyAlgo::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, TNModelApplyAlgo* algo);
    ~Engine() override;
    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

private:
    TNModelApplyAlgo* owner() const { return static_cast<TNModelApplyAlgo*>(algo); }

    std::unique_ptr<VCFCache> cache;
    std::unique_ptr<VCFWriter> writer;
    std::unique_ptr<VariantModel> model;
    std::vector<VCFLine*> lines;
    VCFRecord record;
    std::string partPath;
};

#endif
