#ifndef TESTS_ALGO_MODEL_ML_MODELTESTKIT_H
#define TESTS_ALGO_MODEL_ML_MODELTESTKIT_H

// Model files made by the tests: forests trained here with OpenCV on rows
// the test makes (or reads from a call set against a truth set), put into
// the model JSON and sealed with the settings' (default) pair.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/model/ml/sealedmodel.h"
#include "algo/model/ml/tnmodel.h"
#include "algo/model/ml/variantexpression.h"
#include "common/files.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfline.h"

namespace modeltest {

// Rows of one class: feature values (missing as missingFeatureValue) and
// 0/1 labels.
struct Rows {
    std::vector<std::vector<float>> values;
    std::vector<int> labels;
};

inline std::string forestYaml(const Rows& rows, int trees, unsigned seed, int maxDepth = 8)
{
    const int n = static_cast<int>(rows.values.size());
    const int k = n ? static_cast<int>(rows.values[0].size()) : 0;
    cv::Mat samples(n, k, CV_32F), labels(n, 1, CV_32S);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < k; ++j)
            samples.at<float>(i, j) = rows.values[static_cast<size_t>(i)][static_cast<size_t>(j)];
        labels.at<int>(i, 0) = rows.labels[static_cast<size_t>(i)];
    }
    cv::Ptr<cv::ml::RTrees> forest = cv::ml::RTrees::create();
    forest->setMaxDepth(maxDepth);
    forest->setMinSampleCount(3);
    forest->setCalculateVarImportance(false);
    forest->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER, trees, 0));
    cv::theRNG().state = seed;
    forest->train(cv::ml::TrainData::create(samples, cv::ml::ROW_SAMPLE, labels));
    cv::FileStorage storage(".yml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
    storage << "my_model"
            << "{";
    forest->write(storage);
    storage << "}";
    return storage.releaseAndGetString();
}

// The model JSON of two class models (SNP first).
inline std::string modelJson(const std::string forests[2], const std::string features[2], const float cutoffs[2])
{
    nlohmann::json root;
    for (int c = 0; c < 2; ++c)
        root["Models"][variantClasses[c]] = {
            {"Features", features[c]}, {"ModelType", "RF"}, {"RF", forests[c]}, {"cutoff", cutoffs[c]}};
    return root.dump();
}

inline void writeSealedModel(const std::string& path, std::string json)
{
    sealModel(json);
    writeWhole(path, modelFileText(json));
}

// A truth site: contig, POS, REF, ALT.
typedef std::tuple<std::string, long, std::string, std::string> Site;

// One row per data line of a VCF text (its header included) whose contig
// is in `contigs`, in the line's class, labelled 1 when its site is in
// `truth` (whole ALT text).
inline void rowsFromVcf(const std::string& text, const std::set<std::string>& contigs, const std::set<Site>& truth,
                        const std::string features[2], Rows rows[2])
{
    VCFHeader header;
    const size_t body = header.parse(text.data(), text.size());
    std::vector<std::string> lists[2];
    for (int c = 0; c < 2; ++c)
        lists[c] = splitFeatures(features[c]);
    VariantExpression expressions[2] = {{header, lists[0]}, {header, lists[1]}};
    std::istringstream in(text.substr(body));
    std::string line;
    std::vector<double> values;
    while (std::getline(in, line)) {
        std::vector<char> bytes(line.begin(), line.end());
        bytes.push_back(0);
        VCFLine parsed;
        if (parsed.parse(bytes.data()) != 0 || !contigs.count(parsed.getChrom()))
            continue;
        const int c = variantClassOf(parsed.getRef(), parsed.getAlt());
        expressions[c].evaluator->evaluate(parsed, values);
        std::vector<float> row;
        for (double v : values)
            row.push_back(featureValue(v));
        rows[c].values.push_back(row);
        rows[c].labels.push_back(
            truth.count(Site(parsed.getChrom(), parsed.pos + 1, parsed.getRef(), parsed.getAlt())) ? 1 : 0);
    }
}

// The F1 of the "ALL" row of score-vcf's table.
inline double scoreF1(const std::string& table)
{
    std::istringstream in(table);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, 4, "ALL\t") != 0)
            continue;
        return std::stod(line.substr(line.rfind('\t') + 1));
    }
    ADD_FAILURE() << "no ALL row in\n" << table;
    return 0;
}

}  // namespace modeltest

#endif
