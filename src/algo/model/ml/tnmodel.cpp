#include "algo/model/ml/tnmodel.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/model/ml/sealedmodel.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/vcf/vcflinerecord.h"
#include "readdata/vcf/vcfrecord.h"

const char* const variantClasses[2] = {"SNP", "INDEL"};

namespace {

// Per-thread scratch of scoring: the feature values and the forest's input
// row and votes.
struct ScoringScratch {
    std::vector<double> values;
    std::vector<float> row;
    cv::Mat sample;
    cv::Mat votes;
};

ScoringScratch& scoringScratch()
{
    thread_local ScoringScratch scratch;
    return scratch;
}

std::shared_ptr<cv::ml::RTrees> readForest(const std::string& yaml)
{
    try {
        cv::FileStorage storage(yaml, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        cv::FileNode node = storage["my_model"];
        if (node.empty())
            throw std::runtime_error("Failed to load the model file.");
        cv::Ptr<cv::ml::RTrees> forest = cv::ml::RTrees::create();
        forest->read(node);
        if (forest->getRoots().empty())
            throw std::runtime_error("Failed to load the model file.");
        return forest;
    } catch (const cv::Exception&) {
        throw std::runtime_error("Failed to load the model file.");
    }
}

// The forest's nodes as FlatForest; the label of each class index is read
// from the forest's own vote (its first row), so a leaf counts exactly as
// the vote counts it.
FlatForest flattenForest(const cv::ml::RTrees& forest, int features)
{
    FlatForest flat;
    const std::vector<cv::ml::DTrees::Node>& nodes = forest.getNodes();
    const std::vector<cv::ml::DTrees::Split>& splits = forest.getSplits();
    cv::Mat sample(1, features, CV_32F, cv::Scalar(0));
    cv::Mat votes;
    try {
        forest.getVotes(sample, votes, 0);
    } catch (const cv::Exception&) {
        return flat;
    }
    std::vector<int> labels(static_cast<size_t>(votes.cols));
    for (int col = 0; col < votes.cols; ++col)
        labels[static_cast<size_t>(col)] = votes.at<int>(0, col);
    flat.nodes.resize(nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        const cv::ml::DTrees::Node& in = nodes[i];
        FlatForest::Node& out = flat.nodes[i];
        if (in.split < 0) {
            out.positive = in.classIdx >= 0 && static_cast<size_t>(in.classIdx) < labels.size() &&
                           labels[static_cast<size_t>(in.classIdx)] == 1;
            continue;
        }
        // Children follow their parent, so every walk ends; every split of
        // our forests is on a numeric feature (the training declares no
        // categorical one). Anything else is left to the forest's own vote.
        const size_t count = nodes.size();
        if (static_cast<size_t>(in.split) >= splits.size() || in.left <= static_cast<int>(i) ||
            in.right <= static_cast<int>(i) || static_cast<size_t>(in.left) >= count ||
            static_cast<size_t>(in.right) >= count)
            return FlatForest();
        const cv::ml::DTrees::Split& split = splits[static_cast<size_t>(in.split)];
        if (split.varIdx < 0 || split.varIdx >= features)
            return FlatForest();
        out.left = in.left;
        out.right = in.right;
        out.var = split.varIdx;
        out.threshold = split.c;
        out.inversed = split.inversed;
    }
    flat.roots = forest.getRoots();
    for (int root : flat.roots)
        if (root < 0 || static_cast<size_t>(root) >= nodes.size())
            return FlatForest();
    return flat;
}

// The share of the trees whose leaf for this row is of label 1.
float flatVotes(const FlatForest& flat, const float* row)
{
    int positive = 0;
    for (int root : flat.roots) {
        const FlatForest::Node* node = &flat.nodes[static_cast<size_t>(root)];
        while (node->left >= 0) {
            bool left = row[node->var] <= node->threshold;
            if (node->inversed)
                left = !left;
            node = &flat.nodes[static_cast<size_t>(left ? node->left : node->right)];
        }
        positive += node->positive;
    }
    return static_cast<float>(positive) / static_cast<float>(flat.roots.size());
}

}  // namespace

float featureValue(double value)
{
    return std::isnan(value) ? missingFeatureValue : static_cast<float>(value);
}

int variantClassOf(const char* ref, const char* alt)
{
    size_t altLength = std::strcspn(alt, ",");
    bool noAlt = std::strcmp(alt, ".") == 0 || *alt == 0;
    return std::strlen(ref) == 1 && !noAlt && altLength == 1 ? 0 : 1;
}

std::vector<std::string> splitFeatures(const std::string& text)
{
    std::vector<std::string> out;
    for (size_t at = 0; at < text.size();) {
        size_t comma = text.find(',', at);
        if (comma == std::string::npos)
            comma = text.size();
        out.push_back(text.substr(at, comma - at));
        at = comma + 1;
    }
    return out;
}

TNModel::TNModel(const VCFHeader& h) : models(2), header(h) {}

TNModel::~TNModel() = default;

void TNModel::loadModelFile(const std::string& path)
{
    std::string bytes;
    if (!readModelFileBytes(path, bytes))
        throw std::runtime_error("Failed to load the model file.");
    std::string json = modelFileEnvelope(bytes);
    openSealedModel(json);
    parseModels(json);
    // The driver's pool gives the parallelism: one forest prediction per
    // worker, without OpenCV's own threads.
    cv::setNumThreads(0);
}

void TNModel::parseModels(const std::string& text)
{
    nlohmann::json root = nlohmann::json::parse(text);
    for (int c = 0; c < 2; ++c) {
        nlohmann::json& m = root["Models"][variantClasses[c]];
        ClassModel& model = models[static_cast<size_t>(c)];
        model.cutoff = m["cutoff"].get<float>();
        model.modelType = m.contains("ModelType") ? m["ModelType"].get<std::string>() : "RF";
        model.features = splitFeatures(m.contains("Features") ? m["Features"].get<std::string>()
                                                              : root["Features"].get<std::string>());
        model.forest = readForest(m[model.modelType].get<std::string>());
        model.flat = flattenForest(*model.forest, static_cast<int>(model.features.size()));
    }
    expressions.clear();
    for (int c = 0; c < 2; ++c) {
        try {
            expressions.emplace_back(new VariantExpression(header, models[static_cast<size_t>(c)].features));
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string(e.what()) +
                                     ". Please use Tarvesim Somalux tumor/normal vcf as input.");
        }
    }
}

float TNModel::probability(int c, const std::vector<double>& values) const
{
    const ClassModel& model = models[static_cast<size_t>(c)];
    ScoringScratch& scratch = scoringScratch();
    if (!model.flat.roots.empty() && values.size() == model.features.size()) {
        scratch.row.resize(values.size());
        for (size_t i = 0; i < values.size(); ++i)
            scratch.row[i] = featureValue(values[i]);
        return flatVotes(model.flat, scratch.row.data());
    }
    scratch.sample.create(1, static_cast<int>(values.size()), CV_32F);
    for (size_t i = 0; i < values.size(); ++i)
        scratch.sample.at<float>(0, static_cast<int>(i)) = featureValue(values[i]);
    model.forest->getVotes(scratch.sample, scratch.votes, 0);
    const size_t trees = model.forest->getRoots().size();
    for (int col = 0; col < scratch.votes.cols; ++col)
        if (scratch.votes.at<int>(0, col) == 1)
            return static_cast<float>(scratch.votes.at<int>(1, col)) / static_cast<float>(trees);
    return 0;
}

void TNModel::apply(const VCFLine& line, VCFRecord& record) const
{
    recordFromLine(line, header.samples, record);
    // "PASS" is no filter: a rejected record carries "MLrejected" alone.
    if (record.filters.size() == 1 && record.filters[0] == "PASS")
        record.filters.clear();
    int c = variantClassOf(line.getRef(), line.getAlt());
    ScoringScratch& scratch = scoringScratch();
    expressions[static_cast<size_t>(c)]->evaluator->evaluate(line, scratch.values);
    float p = probability(c, scratch.values);
    record.addInfoDouble("ML_PROB", p);
    if (static_cast<double>(p) > static_cast<double>(models[static_cast<size_t>(c)].cutoff)) {
        if (record.filters.empty())
            record.addFilter("PASS");
    } else {
        record.addFilter("MLrejected");
    }
}
