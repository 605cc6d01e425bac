#ifndef ALGO_MODEL_OPENCV_TNMODELTRAINALGO_H
#define ALGO_MODEL_OPENCV_TNMODELTRAINALGO_H

// "TNModelTrain": trains the machine-learning filter of tumor/normal calls
// from pairs of VCF files (a truth file and the calls to learn from) named
// by a JSON parameter file. Engines collect one feature row and label per
// input record (trainingrows.h); finish trains one random forest per
// variant class on a shuffled, split and rebalanced share of the rows,
// picks its probability cutoff on the validation rows, and writes the
// sealed model file that "TNModelApply" reads, with an optional tuning log.
// Both files are outputs of the run: staged, and put in place only when
// the run succeeds.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "algo/algo/algo.h"
#include "algo/model/opencv/foresttraining.h"
#include "algo/model/ml/foresttext.h"
#include "algo/model/opencv/trainingrows.h"
#include "algo/model/opencv/trainingsplit.h"

class ModelSealer;
class VCFCache;
class VCFHeader;
struct VCFLine;

// The most trees a class's forest may have ("max_num_of_tree_in_the_forest").
constexpr int maxForestTrees = 10000;

class TNModelTrainAlgo : public Algo {
public:
    class Engine;
    class Result;

    // Parses the words and the parameter file, opens the VCF pairs and
    // compiles the features; every failure is an exception naming it.
    TNModelTrainAlgo(AlgoSettings* settings, int argc, char** argv);
    ~TNModelTrainAlgo() override;

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // The model file and the tuning log are named in the parameter file;
    // it, the VCF pairs it names and the sealing certificate are read.
    std::vector<std::string> derivedOutputFiles() const override;
    std::vector<std::string> inputFiles() const override;
    std::vector<std::string> streamedInputFiles() const override { return {paramFile}; }
    std::vector<std::vector<std::string>> distinctInputSets() const override { return {callFiles}; }

    // A class's forest: as trained (one piece), or joined from one-tree
    // parts: then its flat nodes when our reader takes the parts (the text
    // is in its sealer already), else the joined text and OpenCV's reading
    // of it.
    // One tree trained on the pool (tnmodeltrainalgo.cpp).
    struct TreePart;
    struct TrainedModel {
        cv::Ptr<cv::ml::RTrees> forest;
        std::string text;
        FlatForest flat;
        float cutoff = 0;
        std::string modelType;
    };

    std::string paramFile;
    int seed = 2046;
    std::vector<std::string> truthFiles, callFiles;  // TruthVCF and InputVCF
    std::string modelFile, tuningFile;
    bool tuning = false;
    std::vector<std::string> snpFeatures, indelFeatures;
    ForestParams params;
    float trainingPercentage = 1.0f;
    std::vector<uint32_t> treeSeeds;
    std::vector<std::unique_ptr<VCFCache>> caches;
    std::vector<std::unique_ptr<VCFHeader>> headers;
    std::vector<TrainingSource> sources;
    std::unique_ptr<TNModelTrain> model;
    TrainedModel models[2];
    // Each class's forest text as the model's JSON holds it, deflated as
    // soon as the class is trained; the forest itself is let go then.
    std::unique_ptr<ModelSealer> forestJson[2];
    // The tuning log, written out by finish.
    std::ostringstream tuningLog;

    // One class: preparation, forest, cutoff (finish, one after the other).
    void trainModels(int classIndex);

private:
    struct ParameterFile;
    void parseWords(int argc, char** argv);
    int seedValue(const char* text) const;
    void readParameters();
    void readPresetParams(const ParameterFile& file, const nlohmann::json& preset);
    void openPairs();
    void trainForest(int classIndex, const ClassRows& rows, const std::vector<int>& trainRows, int activeVars,
                     TrainedModel& trained);
    void joinTreeParts(int classIndex, std::vector<TreePart>& parts, TrainedModel& trained);
    // Predicts every listed row once, then scores each cutoff (and logs it).
    std::vector<float> evaluateCutoffs(const TrainedModel& trained, const ClassRows& samples,
                                       const std::vector<int32_t>& labels, const std::vector<int>& rows,
                                       const std::vector<float>& cutoffs);
    void logSplit(const TrainingSplit& split, int activeVars);
    // Throws when the training part (after rebalancing) lacks a label.
    void refuseOneLabelSplit(int classIndex, const TrainingSplit& split, size_t n, size_t positives) const;
    // Says, on standard error and in the tuning log, that class
    // `classIndex`'s validation rows (empty, or of one label) chose no cutoff.
    void warnUnchosenCutoff(int classIndex, const std::vector<int32_t>& labels, const std::vector<int>& validation);
    void writeOutput(const std::string& path, const std::string& text);
    void sealForest(int classIndex);
    void writeModelFile();

    LibcRandom shuffleRandom{1024};
};

class TNModelTrainAlgo::Result : public Algo::Result {
public:
    int64_t memoryFootprint() const override { return rows ? rows->memoryFootprint() : 1024; }
    std::unique_ptr<VariantModel::Result> rows;
};

class TNModelTrainAlgo::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, TNModelTrainAlgo* algo);
    ~Engine() override;
    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

private:
    struct Entry {
        const VCFLine* line;
        int tag;
        size_t order;
    };
    std::vector<std::unique_ptr<VCFCache>> caches;
    std::unique_ptr<VariantModel> model;
    std::vector<VCFLine*> lines;
    std::vector<Entry> entries;
};

#endif
