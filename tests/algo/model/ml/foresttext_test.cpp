// Our reader of forest texts against OpenCV's own reading and vote: forests
// trained by OpenCV (whole, joined from one-tree parts, deep and shallow,
// with missing values), rows on every split threshold, and the texts it must
// leave to OpenCV.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include "algo/model/opencv/foresttraining.h"
#include "algo/model/ml/foresttext.h"
#include "algo/model/ml/tnmodel.h"

namespace {

// Trains random forests on made-up rows and compares two readings of the same forest text: the
// project's flat reader and the one that goes through OpenCV. makeRows supplies the data,
// probeRows adds rows aimed at the split thresholds the flat reader found, and expectSameVotes
// counts the rows where the two probabilities differ. The second test damages one good text in
// different ways and expects the flat reader to refuse it and leave its result empty.
struct TrainingSet {
    cv::Mat samples, responses;
};

// The same seed gives the same rows, as all draws come from one generator in a fixed order. Only
// the first three features carry the label, shifted by 0.8 for label 1; the others are noise, so
// deep trees get splits of little meaning too.
TrainingSet makeRows(int rows, int features, unsigned seed)
{
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    TrainingSet set{cv::Mat(rows, features, CV_32F), cv::Mat(rows, 1, CV_32F)};
    for (int i = 0; i < rows; ++i) {
        const int label = static_cast<int>(random() % 2);
        for (int j = 0; j < features; ++j) {
            float v = normal(random) + (j < 3 ? 0.8f * static_cast<float>(label) : 0.0f);
            // About one value in 13 goes missing, whatever its label or size, so trained forests
            // meet missing values in training and in the probes.
            if (random() % 13 == 0)
                v = missingFeatureValue;
            set.samples.at<float>(i, j) = v;
        }
        set.responses.at<float>(i, 0) = static_cast<float>(label);
    }
    return set;
}

// Every row of the set, and rows whose values sit on the split thresholds
// (and one float either side), where "<=" against "<" would show.
std::vector<std::vector<float>> probeRows(const TrainingSet& set, const FlatForest& flat)
{
    std::vector<std::vector<float>> rows;
    for (int i = 0; i < set.samples.rows; ++i)
        rows.emplace_back(set.samples.ptr<float>(i), set.samples.ptr<float>(i) + set.samples.cols);
    std::mt19937 random(5);
    for (const FlatForest::Node& node : flat.nodes) {
        // A negative left child marks a leaf, which has no threshold to probe.
        if (node.left < 0)
            continue;
        for (float v :
             {node.threshold, std::nextafter(node.threshold, -1e38f), std::nextafter(node.threshold, 1e38f)}) {
            // The base row is drawn from the original rows only, not from probes added since, so a
            // probe differs from a real row in one value. It is a copy, because push_back may move
            // the vector's storage.
            std::vector<float> row = rows[random() % static_cast<size_t>(set.samples.rows)];
            row[static_cast<size_t>(node.var)] = v;
            rows.push_back(row);
        }
    }
    return rows;
}

void expectSameVotes(const std::string& text, const TrainingSet& set)
{
    const int features = set.samples.cols;
    FlatForest flat;
    // A refused text ends this function here, since the probes need the nodes of `flat`.
    ASSERT_TRUE(readFlatForest(text.data(), text.size(), features, flat));
    std::unique_ptr<LibraryForest> library(tvReadLibraryForest(text, features));
    size_t differ = 0, rows = 0;
    for (const std::vector<float>& row : probeRows(set, flat)) {
        ++rows;
        // The comparison is exact, with no tolerance. Differences are counted rather than reported
        // one by one, so a failure shows how widespread they are.
        differ += flatForestVotes(flat, row.data()) != library->probability(row.data(), features);
    }
    EXPECT_EQ(differ, 0u) << "of " << rows << " rows";
}

TEST(ForestText, VotesAsOpenCVOnTrainedForests)
{
    struct Case {
        int rows, features, trees, depth, activeVars;
        bool joined;
    };
    const Case cases[] = {
        {400, 3, 1, 2, 2, false},  {2000, 20, 10, 15, 5, false}, {2000, 20, 12, 15, 5, true},
        {600, 5, 30, 4, 1, false}, {300, 1, 3, 8, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.features << " features, " << c.trees
                                        << " trees, depth " << c.depth << (c.joined ? ", joined" : ""));
        // The two cases of 2000 rows and 20 features both get seed 2020, so the whole and the
        // joined forest learn from the same data.
        const TrainingSet set = makeRows(c.rows, c.features, static_cast<unsigned>(c.rows + c.features));
        ForestParams params;
        params.maxDepth = c.depth;
        std::string text;
        if (c.joined) {
            // Each part is a forest of one tree with its own last argument, 1 up to the tree
            // count, so the parts are not trained from identical arguments.
            std::vector<std::string> parts;
            for (int t = 0; t < c.trees; ++t)
                parts.push_back(
                    trainForestText(set.samples, set.responses, params, 1, c.activeVars, static_cast<uint32_t>(t + 1)));
            text = mergeForestTexts(parts);
        } else {
            text = trainForestText(set.samples, set.responses, params, c.trees, c.activeVars, 7);
        }
        expectSameVotes(text, set);
    }
}

// What the reader does not take is refused (OpenCV reads it then, or fails
// with the model file's error).
TEST(ForestText, RefusesWhatItDoesNotTake)
{
    // Four features are needed by the edits below, which look for the exact lists of four indices
    // and five types in the text.
    const TrainingSet set = makeRows(300, 4, 3);
    ForestParams params;
    params.maxDepth = 4;
    const std::string text = trainForestText(set.samples, set.responses, params, 3, 2, 11);
    FlatForest flat;
    // The untouched text must be read first, or the refusals below would prove nothing. It also
    // fills `flat`, so the first refusal has to empty it.
    ASSERT_TRUE(readFlatForest(text.data(), text.size(), 4, flat));
    const size_t trees = text.find("   trees:\n");
    ASSERT_NE(trees, std::string::npos);
    const size_t split = text.find("splits:\n", trees);
    const size_t item = text.find("- {", split);
    const size_t itemEnd = text.find('}', item) + 1;
    const std::string splitItem = text.substr(item, itemEnd - item);
    struct Edit {
        const char* what;
        std::string text;
    };
    // Changes the first match only. A pattern that is not found fails the test and returns the
    // text unedited, since replace would throw at npos.
    auto replaced = [&text](const std::string& from, const std::string& to) {
        std::string out = text;
        const size_t at = out.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? out : out.replace(at, from.size(), to);
    };
    // The column of the first split item, as spaces: with its line starting at 100 and the item at
    // 112, twelve. The copied item then lines up as a second entry of the same YAML list.
    const std::string indent(item - (text.rfind('\n', item) + 1), ' ');
    const Edit edits[] = {
        {"another feature count", ""},
        {"a surrogate split", text.substr(0, itemEnd) + "\n" + indent + splitItem + text.substr(itemEnd)},
        {"features in another order", replaced("var_idx: [ 0, 1, 2, 3 ]", "var_idx: [ 1, 0, 2, 3 ]")},
        {"a categorical feature", replaced("var_type: [ 0, 0, 0, 0, 1 ]", "var_type: [ 0, 1, 0, 0, 1 ]")},
        {"more trees than listed", replaced("ntrees: 3", "ntrees: 4")},
        {"not a classifier", replaced("is_classifier: 1", "is_classifier: 0")},
        {"an inverted split", replaced("le:", "gt:")},
        {"a tree cut short", text.substr(0, text.rfind("         -\n"))},
        {"no forest", replaced("my_model:", "your_model:")},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        const std::string& t = e.text.empty() ? text : e.text;
        // An empty edit means the original text, read with 5 features instead of the 4 it was
        // trained on.
        const int features = e.text.empty() ? 5 : 4;
        EXPECT_FALSE(readFlatForest(t.data(), t.size(), features, flat));
        EXPECT_TRUE(flat.nodes.empty() && flat.roots.empty());
    }
}

}  // namespace
