#ifndef ALGO_MODEL_OPENCV_FORESTTRAINING_H
#define ALGO_MODEL_OPENCV_FORESTTRAINING_H

// Random forests of "TNModelTrain" (OpenCV 4 RTrees): training one forest
// (whole, or one tree of a forest trained tree by tree) from its own seed,
// joining the one-tree forests' texts into the text of one forest, and the
// cutoff grid with its confusion counts and Youden scores.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/model/ml/foresttext.h"
#include "algo/model/opencv/trainingrows.h"

struct ForestParams {
    int maxDepth = 15;
    int minSampleCount = 5;
    float regressionAccuracy = 0;
    // Read and logged; OpenCV 4 implements no surrogate splits, so training
    // never uses them.
    bool useSurrogates = true;
    int maxCategories = 10;
    bool calcVarImportance = true;
    int nactiveVars = -1;
    int maxTrees = 100;
    float forestAccuracy = 0.0005f;
};

// The OpenCV generator of a seed taken as a signed 32-bit value,
// sign-extended to the 64-bit state (0 stands for 4294967295).
cv::RNG seededGenerator(uint32_t seed);

// Trains `trees` trees on the rows of `samples` (32-bit floats) labelled by
// `responses` (one column of 0 and 1) with `activeVars` variables tried per
// split, after seeding the calling thread's generator; returns the
// forest's YAML text under "my_model". Throws std::runtime_error "Failed to
// train model".
std::string trainForestText(const cv::Mat& samples, const cv::Mat& responses, const ForestParams& params, int trees,
                            int activeVars, uint32_t seed);
// The same forest itself, without the round trip through its text.
cv::Ptr<cv::ml::RTrees> trainForest(const cv::Mat& samples, const cv::Mat& responses, const ForestParams& params,
                                    int trees, int activeVars, uint32_t seed);

// The out-of-bag error and the variable importance OpenCV computes for a
// one-tree forest, computed for the same tree trained from `seed` without
// them (`tree`, flat): the bootstrap drawn again from the seed, the rows'
// permutation from `afterTree`, the training thread's generator as that
// training left it (OpenCV draws it only after the tree). OpenCV's own pass
// predicts every out-of-bag row once per variable through a copied sample,
// most of a one-tree training's time; here a row is predicted again only
// for the variables on its path, from the first node that splits on the
// variable, eight rows side by side on the flat nodes. False (nothing set) when
// a value could take OpenCV's missing-value branch or fewer than two rows
// are out of the bag: OpenCV then computes them itself.
bool oneTreeOutOfBag(const FlatForest& tree, const cv::Mat& samples, const cv::Mat& responses, uint32_t seed,
                     cv::RNG afterTree, float& oobError, std::vector<float>& importance);
// No value of the matrix is NaN, infinite or +-FLT_MAX (OpenCV's missing
// value): the values oneTreeOutOfBag takes.
bool plainValues(const cv::Mat& samples);

// The listed rows of a matrix, in list order (none for an empty list: an
// empty training part read as all rows trained on the validation and test
// rows too). OpenCV 4.6 training over a sample index of the full matrix
// fails its own bounds check, so the training part is gathered instead.
cv::Mat gatherRows(const cv::Mat& matrix, const std::vector<int>& rows);
// The same from collected rows: their values (32-bit floats) and their
// labels as one column of 32-bit floats.
void gatherRows(const ClassRows& from, const std::vector<int>& rows, cv::Mat& samples, cv::Mat& responses);

// One forest from one-tree forests' texts, each released as it is read:
// part 0's settings, every part's trees in part order, the parts' mean
// out-of-bag error, the sum of their variable importances. Reals keep
// double precision, so the joined forest votes as its parts together do.
std::string mergeForestTexts(std::vector<std::string>& parts);

// Where the parts of a one-tree forest's text are, as OpenCV writes it: the
// forest's keys at one indent under "my_model", "trees" the last of them and
// every line after it deeper. Found by scanning, without parsing the trees.
struct ForestTextLayout {
    size_t trees = 0;  // the start of the "trees:" line
    size_t body = 0;   // the line after it: the trees' own text
    int indent = 0;
    float oobError = 0;
    int ntrees = 0;
    std::vector<float> importance;
};
bool findForestLayout(const std::string& text, ForestTextLayout& layout);

// The parts' tree count, out-of-bag errors (each as a float) and variable
// importances, summed.
struct ForestTotals {
    int trees = 0;
    double oobSum = 0;
    std::vector<float> importance;
    void add(const ForestTextLayout& layout);
};

// The text of a forest joined from parts before its trees' text: the keys
// of part 0's `head` (its text before "trees:"), the parts' mean out-of-bag
// error, tree count and summed importances, then "trees:" at `indent`. The
// parts' texts after their "trees:" lines follow it in part order.
std::string joinedForestHead(const std::string& head, const ForestTotals& totals, int indent);

// Hands text[0, size) to `sink` in slices as the body of a JSON string
// (without its quotes), escaped as nlohmann-json's dump() escapes it: quote,
// backslash and control characters; every other byte as it is. The model
// file's JSON is written this way, a forest's text at a time.
void escapeJsonString(const char* text, size_t size, const std::function<void(const char*, size_t)>& sink);

// Hands the forest's YAML text under "my_model" (as forestText makes it)
// to `sink` in slices while OpenCV writes it, through a pipe: the whole
// text, as long as hundreds of megabytes for deep trees on many rows, is
// never held. Throws std::runtime_error when it cannot be written, or
// what the sink threw.
void streamForestText(const cv::ml::RTrees& forest, const std::function<void(const char*, size_t)>& sink);

// The forest of a text (node "my_model"); throws std::runtime_error(failure)
// when it holds none.
cv::Ptr<cv::ml::RTrees> readForestText(const std::string& text, const char* failure = "Failed to train model");
// The forest's YAML text under "my_model", as OpenCV writes it.
std::string forestText(const cv::ml::RTrees& forest);

// Probabilities of label 1 (the share of the trees voting 1) of `rows` of
// `samples`, into probs[first..first + rows.size()).
void forestProbabilities(const cv::ml::RTrees& forest, const cv::Mat& samples, const int* rows, size_t count,
                         float* probs);
void forestProbabilities(const cv::ml::RTrees& forest, const ClassRows& samples, const int* rows, size_t count,
                         float* probs);

// 0.02, then each next value the previous plus 0.02 in double precision
// rounded to a float, while at most 0.98: 49 values, the last 0.97999966.
std::vector<float> cutoffGrid();

struct Confusion {
    unsigned tp = 0, tn = 0, fp = 0, fn = 0;
    // Sensitivity + specificity - 1 in single precision (NaN without a
    // positive or without a negative).
    float youden() const;
};

// A probability strictly above the cutoff predicts 1 (NaN predicts 0).
Confusion confusionAt(const std::vector<float>& probs, const std::vector<int32_t>& truth, float cutoff);

// The lowest cutoff of the largest score above 0; 0 when none is.
float chooseCutoff(const std::vector<float>& cutoffs, const std::vector<float>& scores);

#endif
