// "TNModelTrain": the split and rebalance against the C library's own
// rand(), the cutoff grid and choice, the joining of one-tree forests; then
// through the built driver: rows and labels against an independent model
// (train_model.py: pysam, glibc's rand() through ctypes) at several thread
// counts and step sizes, the parameter file's errors, seeds, progress,
// write failures, and a real call set trained on two contigs and filtered
// on the third, its ranking set against scikit-learn's random forest.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "algo/model/opencv/foresttraining.h"
#include "algo/model/ml/foresttext.h"
#include "algo/model/ml/sealedmodel.h"
#include "algo/model/ml/tnmodel.h"
#include "algo/model/opencv/trainingsplit.h"
#include "common/files.h"
#include "common/kit.h"
#include "common/peers.h"
#include "common/scratchdir.h"
#include "common/sharedfixture.h"
#include "common/shell.h"
#include "modeltestkit.h"

namespace {

std::string driverPath()
{
    const char* exe = getenv("TV_DRIVER");
    return exe ? exe : std::string(TV_BINARY_DIR) + "/driver";
}

std::string fixtureRef()
{
    return sourcePath("tests/e2e/data/ref.fa");
}

TEST(TrainingSplit, DrawsTheCLibrarySequence)
{
    srand(1024);
    LibcRandom ours(1024);
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(ours.next(), rand()) << i;
}

// Sizes of the three parts, and rebalancing, with the shuffles checked
// against std::rand itself.
TEST(TrainingSplit, PartsAndRebalancing)
{
    struct Case {
        size_t n, positives;
        float share;
        size_t train, validation, test;
        bool rebalanced;
    } cases[] = {
        {7, 3, 0.3f, 3, 2, 2, false},  {10, 5, 0.7f, 7, 1, 2, false},   {4, 2, 1.0f, 4, 0, 0, false},
        {10, 5, 0.5f, 5, 2, 3, false}, {5, 1, 1.0f, 4, 1, 0, false},    {5, 4, 1.0f, 0, 1, 0, true},
        {10, 1, 1.0f, 0, 2, 0, true},  {200, 7, 0.6f, 0, 39, 40, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.n) + " rows, " + std::to_string(c.positives) + " positive, share " +
                     std::to_string(c.share));
        std::vector<int32_t> labels(c.n, 0);
        for (size_t i = 0; i < c.positives; ++i)
            labels[(i * 3) % c.n] = 1;
        LibcRandom random(1024);
        TrainingSplit split = splitTrainingRows(labels, c.share, random);
        EXPECT_EQ(split.rebalanced, c.rebalanced);
        EXPECT_EQ(split.validation.size(), c.validation);
        EXPECT_EQ(split.test.size(), c.test);
        // The same shuffle by the C library's generator.
        srand(1024);
        std::vector<int> all(c.n);
        for (size_t i = 0; i < c.n; ++i)
            all[i] = static_cast<int>(i);
        for (size_t i = 1; i < c.n; ++i)
            std::swap(all[i], all[static_cast<size_t>(rand()) % (i + 1)]);
        const size_t trained = c.n - c.validation - c.test;
        EXPECT_EQ(std::vector<int>(all.begin() + static_cast<long>(trained),
                                   all.begin() + static_cast<long>(trained + c.validation)),
                  split.validation);
        std::vector<int> train(all.begin(), all.begin() + static_cast<long>(trained));
        if (!c.rebalanced) {
            EXPECT_EQ(split.train, train);
            EXPECT_EQ(c.train, train.size());
            continue;
        }
        std::vector<int> pos, neg;
        for (int r : train)
            (labels[static_cast<size_t>(r)] ? pos : neg).push_back(r);
        std::vector<int>& larger = neg.size() > pos.size() ? neg : pos;
        std::vector<int>& smaller = neg.size() > pos.size() ? pos : neg;
        for (size_t i = 1; i < larger.size(); ++i)
            std::swap(larger[i], larger[static_cast<size_t>(rand()) % (i + 1)]);
        larger.resize(std::min(larger.size(), 2 * smaller.size()));
        larger.insert(larger.end(), smaller.begin(), smaller.end());
        EXPECT_EQ(split.train, larger);
        EXPECT_EQ(split.trainPositives + split.trainNegatives, split.train.size());
        EXPECT_LE(std::max(split.trainPositives, split.trainNegatives),
                  2 * std::min(split.trainPositives, split.trainNegatives));
    }
}

TEST(ForestTraining, CutoffGridAndChoice)
{
    std::vector<float> grid = cutoffGrid();
    ASSERT_EQ(grid.size(), 49u);
    EXPECT_EQ(grid.front(), 0.02f);
    EXPECT_EQ(grid.back(), 0.97999966f);
    // A probability equal to the cutoff predicts 0; NaN predicts 0.
    Confusion c = confusionAt({0.5f, 0.52f, std::nanf(""), 0.1f}, {1, 1, 1, 0}, 0.5f);
    EXPECT_EQ(c.tp, 1u);
    EXPECT_EQ(c.fn, 2u);
    EXPECT_EQ(c.tn, 1u);
    EXPECT_EQ(c.fp, 0u);
    EXPECT_TRUE(std::isnan(confusionAt({0.9f}, {0}, 0.5f).youden()));
    // The lowest of equal best scores; nothing above 0 gives 0.
    EXPECT_EQ(chooseCutoff({0.1f, 0.2f, 0.3f, 0.4f}, {0.2f, 0.7f, 0.7f, 0.5f}), 0.2f);
    EXPECT_EQ(chooseCutoff({0.1f, 0.2f}, {std::nanf(""), -0.1f}), 0.0f);
}

// The training part gathered in list order, repeats kept, for the float
// samples and the one-column responses; an empty list gathers no row (read
// as the whole matrix, it trained on the validation and test rows).
TEST(ForestTraining, GatherRowsInListOrder)
{
    cv::Mat samples(5, 3, CV_32F), responses(5, 1, CV_32F);
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 3; ++j)
            samples.at<float>(i, j) = static_cast<float>(10 * i + j);
        responses.at<float>(i, 0) = static_cast<float>(i % 2);
    }
    const std::vector<int> rows = {4, 0, 2, 2};
    const cv::Mat part = gatherRows(samples, rows), labels = gatherRows(responses, rows);
    ASSERT_EQ(part.rows, 4);
    ASSERT_EQ(labels.rows, 4);
    for (int k = 0; k < 4; ++k) {
        for (int j = 0; j < 3; ++j)
            EXPECT_EQ(part.at<float>(k, j), static_cast<float>(10 * rows[static_cast<size_t>(k)] + j)) << k;
        EXPECT_EQ(labels.at<float>(k, 0), static_cast<float>(rows[static_cast<size_t>(k)] % 2)) << k;
    }
    EXPECT_EQ(gatherRows(samples, {}).rows, 0);
}

// Rows collected by shards of many sizes (empty, one row, either side of a
// block) and taken in shard order read as one table: each row, label and
// gathered part as a flat copy has them; the shards' last blocks are cut,
// so the blocks hold exactly the rows and a shard's engine keeps nothing.
TEST(ForestTraining, CollectedRowsReadAsOneTable)
{
    const size_t width = 3, block = ClassRows::blockRows;
    const size_t shardRows[] = {0, 1, block - 1, block, block + 1, 3 * block + 7, 2};
    ClassRows all;
    all.width = width;
    std::vector<float> flat;
    std::vector<int32_t> flatLabels;
    for (size_t shard : shardRows) {
        ClassRows rows;
        rows.width = width;
        for (size_t r = 0; r < shard; ++r) {
            const int32_t label = static_cast<int32_t>((flatLabels.size() * 7) % 3 == 0);
            float* row = rows.addRow(label);
            for (size_t j = 0; j < width; ++j) {
                row[j] = static_cast<float>(flatLabels.size() * 10 + j);
                flat.push_back(row[j]);
            }
            flatLabels.push_back(label);
        }
        rows.trim();
        all.take(rows);
        EXPECT_EQ(rows.size(), 0u);
        EXPECT_TRUE(rows.blockList().empty());
    }
    ASSERT_EQ(all.size(), flatLabels.size());
    size_t held = 0;
    for (const ClassRows::Block& b : all.blockList()) {
        EXPECT_EQ(b.capacity, b.rows);
        held += b.capacity;
    }
    EXPECT_EQ(held, all.size());
    EXPECT_EQ(all.labels(), flatLabels);
    for (size_t i = 0; i < all.size(); ++i) {
        ASSERT_EQ(all.label(i), flatLabels[i]) << i;
        for (size_t j = 0; j < width; ++j)
            ASSERT_EQ(all.row(i)[j], flat[i * width + j]) << i;
    }
    std::mt19937 gen(3);
    std::vector<int> list;
    for (int k = 0; k < 2000; ++k)
        list.push_back(static_cast<int>(gen() % all.size()));
    list.push_back(0);
    list.push_back(static_cast<int>(all.size() - 1));
    for (const std::vector<int>& rows : {list, std::vector<int>()}) {
        cv::Mat samples, responses;
        gatherRows(all, rows, samples, responses);
        ASSERT_EQ(static_cast<size_t>(samples.rows), rows.size());
        ASSERT_EQ(static_cast<size_t>(responses.rows), rows.size());
        for (int k = 0; k < samples.rows; ++k) {
            const size_t i = static_cast<size_t>(rows[static_cast<size_t>(k)]);
            ASSERT_EQ(responses.at<float>(k, 0), static_cast<float>(flatLabels[i])) << k;
            for (size_t j = 0; j < width; ++j)
                ASSERT_EQ(samples.at<float>(k, static_cast<int>(j)), flat[i * width + j]) << k;
        }
    }
    ClassRows copy;
    copy.width = width;
    copy.copyFrom(all);
    EXPECT_EQ(copy.labels(), flatLabels);
    EXPECT_EQ(copy.row(all.size() - 1)[2], flat.back());
}

// One-tree forests joined: on every row the joined forest's votes are the
// sum of its parts'; ntrees, the mean out-of-bag error and the summed
// importance.
TEST(ForestTraining, JoinedForestVotesAsItsParts)
{
    modeltest::Rows rows;
    std::srand(5);
    for (int i = 0; i < 300; ++i) {
        float a = static_cast<float>(std::rand() % 1000) / 997.0f, b = static_cast<float>(std::rand() % 100);
        rows.values.push_back({a, b, i % 9 == 0 ? missingFeatureValue : a * b});
        rows.labels.push_back((a + b / 100.0f > 0.9f) != (std::rand() % 10 == 0));
    }
    cv::Mat samples(300, 3, CV_32F), responses(300, 1, CV_32F);
    for (int i = 0; i < 300; ++i) {
        for (int j = 0; j < 3; ++j)
            samples.at<float>(i, j) = rows.values[static_cast<size_t>(i)][static_cast<size_t>(j)];
        responses.at<float>(i, 0) = static_cast<float>(rows.labels[static_cast<size_t>(i)]);
    }
    for (bool importance : {true, false}) {
        SCOPED_TRACE(importance);
        ForestParams params;
        params.maxDepth = 6;
        params.calcVarImportance = importance;
        std::vector<std::string> parts;
        std::vector<cv::Ptr<cv::ml::RTrees>> forests;
        double oob = 0;
        for (uint32_t seed : {1u, 2u, 3u, 0x80000001u, 0u}) {
            parts.push_back(trainForestText(samples, responses, params, 1, 2, seed));
            forests.push_back(readForestText(parts.back()));
            oob += static_cast<float>(cv::FileStorage(
                parts.back(), cv::FileStorage::READ | cv::FileStorage::MEMORY)["my_model"]["oob_error"]);
        }
        const std::string joined = mergeForestTexts(parts);
        cv::FileStorage text(joined, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        EXPECT_EQ(static_cast<int>(text["my_model"]["ntrees"]), 5);
        EXPECT_DOUBLE_EQ(static_cast<double>(text["my_model"]["oob_error"]), oob / 5);
        std::vector<float> summed;
        text["my_model"]["var_importance"] >> summed;
        EXPECT_EQ(summed.size(), importance ? 3u : 0u);
        cv::Ptr<cv::ml::RTrees> forest = readForestText(joined);
        ASSERT_EQ(forest->getRoots().size(), 5u);
        std::vector<int> all(300);
        for (int i = 0; i < 300; ++i)
            all[static_cast<size_t>(i)] = i;
        std::vector<float> whole(300), part(300), sum(300, 0.0f);
        forestProbabilities(*forest, samples, all.data(), all.size(), whole.data());
        for (const auto& f : forests) {
            forestProbabilities(*f, samples, all.data(), all.size(), part.data());
            for (size_t i = 0; i < 300; ++i)
                sum[i] += part[i];
        }
        for (size_t i = 0; i < 300; ++i)
            ASSERT_FLOAT_EQ(whole[i] * 5, sum[i]) << i;
    }
}

// The out-of-bag error and importance of one-tree forests, computed on the
// flat tree of a forest trained without them, are the ones OpenCV writes
// when it computes them itself, and the trees are the same.
TEST(ForestTraining, OutOfBagPassAsOpenCVs)
{
    struct Case {
        const char* name;
        int rows, vars, activeVars, depth;
        bool sentinel;  // every seventh value of variable 1 the missing-value sentinel
    };
    const Case cases[] = {
        {"small deep", 300, 3, 2, 6, true},
        {"wide", 2000, 20, 5, 15, false},
        {"shallow", 800, 6, 3, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat samples(c.rows, c.vars, CV_32F), responses(c.rows, 1, CV_32F);
        cv::RNG generator(7);
        generator.fill(samples, cv::RNG::NORMAL, 0, 1);
        for (int i = 0; i < c.rows; ++i) {
            if (c.sentinel && i % 7 == 0)
                samples.at<float>(i, 1) = missingFeatureValue;
            const float signal = samples.at<float>(i, 0) + 0.5f * samples.at<float>(i, c.vars - 1);
            responses.at<float>(i, 0) = signal + static_cast<float>(generator.gaussian(1)) > 0 ? 1.0f : 0.0f;
        }
        ASSERT_TRUE(plainValues(samples));
        ForestParams params;
        params.maxDepth = c.depth;
        for (uint32_t seed : {1u, 2u, 3u, 17u, 0x80000001u, 0u}) {
            SCOPED_TRACE(seed);
            const std::string theirs = trainForestText(samples, responses, params, 1, c.activeVars, seed);
            ForestParams quiet = params;
            quiet.calcVarImportance = false;
            cv::Ptr<cv::ml::RTrees> forest = trainForest(samples, responses, quiet, 1, c.activeVars, seed);
            const cv::RNG afterTree = cv::theRNG();
            const std::string ours = forestText(*forest);
            ForestTextLayout expected, plain;
            ASSERT_TRUE(findForestLayout(theirs, expected));
            ASSERT_TRUE(findForestLayout(ours, plain));
            EXPECT_EQ(theirs.substr(expected.body), ours.substr(plain.body));
            FlatForest flat;
            ASSERT_TRUE(readFlatForest(ours.data(), ours.size(), c.vars, flat));
            float oob = -1;
            std::vector<float> importance;
            ASSERT_TRUE(oneTreeOutOfBag(flat, samples, responses, seed, afterTree, oob, importance));
            EXPECT_EQ(oob, expected.oobError);
            EXPECT_EQ(importance, expected.importance);
        }
    }
    cv::Mat odd(2, 2, CV_32F, cv::Scalar(0));
    for (float value : {std::nanf(""), INFINITY, -std::numeric_limits<float>::max()}) {
        odd.at<float>(1, 1) = value;
        EXPECT_FALSE(plainValues(odd)) << value;
    }
}

// The model file's JSON is written a forest text at a time: escaped as
// nlohmann-json escapes strings, and the text streamed from OpenCV's
// writer the same as the one it makes in memory.
TEST(ForestTraining, StreamedTextsAsTheWholeOnes)
{
    std::string bytes;
    for (int c = 1; c < 256; ++c)
        bytes += static_cast<char>(c < 128 ? c : 'a' + c % 26);
    bytes += "%YAML:1.0\n---\nmy_model:\n   le: 1.5e-02 \"q\" \\ end";
    std::string escaped;
    escapeJsonString(bytes.data(), bytes.size(), [&](const char* d, size_t n) { escaped.append(d, n); });
    EXPECT_EQ("\"" + escaped + "\"", nlohmann::json(bytes).dump());
    std::string longText(200000, 'x');
    for (size_t i = 0; i < longText.size(); i += 7)
        longText[i] = i % 2 ? '\n' : '"';
    escaped.clear();
    escapeJsonString(longText.data(), longText.size(), [&](const char* d, size_t n) { escaped.append(d, n); });
    EXPECT_TRUE("\"" + escaped + "\"" == nlohmann::json(longText).dump());

    cv::Mat samples(2000, 4, CV_32F), responses(2000, 1, CV_32F);
    cv::RNG generator(3);
    generator.fill(samples, cv::RNG::NORMAL, 0, 1);
    for (int i = 0; i < 2000; ++i)
        responses.at<float>(i, 0) = samples.at<float>(i, 0) + generator.gaussian(1) > 0 ? 1.0f : 0.0f;
    ForestParams params;
    params.maxDepth = 10;
    cv::Ptr<cv::ml::RTrees> forest = readForestText(trainForestText(samples, responses, params, 4, 2, 9));
    std::string streamed;
    streamForestText(*forest, [&](const char* d, size_t n) { streamed.append(d, n); });
    EXPECT_GT(streamed.size(), 100000u);
    EXPECT_TRUE(streamed == forestText(*forest)) << streamed.size();
    // A failing sink stops the stream with its error, the pipe read out.
    EXPECT_THROW(streamForestText(*forest, [](const char*, size_t) { throw std::runtime_error("sink"); }),
                 std::runtime_error);
}

// ---- Through the driver ----

ChildResult runTrain(const std::string& options, const std::string& params, const std::string& words = "")
{
    return runShell(shellQuote(driverPath()) + " " + options + " -r " + shellQuote(fixtureRef()) +
                    " --algo TNModelTrain --param " + shellQuote(params) + " " + words);
}

struct Pairs {
    ScratchDir dir{"tnmodeltrain"};
    int count;
    explicit Pairs(int n, int seed = 5) : count(n)
    {
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/model/ml/train_model.py")) + " make " +
                   shellQuote(dir.dir()) + " " + std::to_string(seed) + " " + std::to_string(n));
    }
    std::string list(const char* kind) const
    {
        std::string text;
        for (int p = 0; p < count; ++p)
            text += (p ? "," : "") + dir.path(kind + std::to_string(p) + ".vcf.gz");
        return text;
    }
    // A parameter file over the pairs; `extra` joins the top-level object.
    std::string params(const std::string& name, const std::string& extra = "") const
    {
        nlohmann::json root = nlohmann::json::parse("{" + extra + "}");
        if (!root.contains("TruthVCF"))
            root["TruthVCF"] = list("truth");
        if (!root.contains("InputVCF"))
            root["InputVCF"] = list("input");
        if (!root.contains("Model_Params_File"))
            root["Model_Params_File"] = dir.path(name + ".bin");
        if (!root.contains("Tuning_Info"))
            root["Tuning_Info"] = dir.path(name + ".log");
        if (!root.contains("Features") && !root.contains("FeaturesSNP") && !root.contains("FeaturesINDEL"))
            root["Features"] = "DP,AD<0>[1],AD<0>[1]/(DP+1)";
        if (!root.contains("Preset_Params"))
            root["Preset_Params"] = {{"max_num_of_tree_in_the_forest", 5}};
        const std::string path = dir.path(name + ".json");
        writeWhole(path, root.dump());
        return path;
    }
};

std::string logLines(const std::string& path, const std::string& pattern)
{
    return runCommand("grep -E " + shellQuote(pattern) + " " + shellQuote(path) + " || true");
}

void requirePeers()
{
    SKIP_OR_FAIL_MISSING(runShell("/usr/bin/python3 -c 'import pysam, numpy'").status == 0
                             ? ""
                             : "python3-pysam or python3-numpy is not installed");
}

TEST(TNModelTrain, RowsAndLabelsAsTheIndependentModel)
{
    requirePeers();
    if (::testing::Test::IsSkipped())
        return;
    for (int pairs : {1, 2}) {
        Pairs kit(pairs);
        const std::string expected =
            runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/model/ml/train_model.py")) + " labels " +
                       shellQuote(kit.dir.dir()) + " " + std::to_string(pairs) + " 1.0 3");
        ASSERT_NE(expected.find("REBALANCE"), pairs == 1 ? std::string::npos : 0) << expected;
        const std::string pattern = pairs == 1 ? "WARNING|REBALANCE|Dimension of X" : "WARNING|Dimension of X";
        for (const char* options :
             {"-t 1", "-t 8", "-t 8 --traverse_param 10000/100", "-t 3 --traverse_param 1000/37"}) {
            SCOPED_TRACE(std::to_string(pairs) + " pairs, " + options);
            ChildResult run = runTrain(options, kit.params("run"));
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(logLines(kit.dir.path("run.log"), pattern), expected);
            EXPECT_NE(run.err.find("Start building SNP Model.\n"), std::string::npos);
            EXPECT_NE(run.err.find("Start building INDEL Model.\n"), std::string::npos);
        }
    }
}

// The model file opened: the JSON, with the forests' texts.
nlohmann::json openedModel(const std::string& path)
{
    std::string envelope = modelFileEnvelope(readWhole(path));
    openSealedModel(envelope);
    return nlohmann::json::parse(envelope);
}

TEST(TNModelTrain, SeedsProgressAndTheModelFile)
{
    requirePeers();
    if (::testing::Test::IsSkipped())
        return;
    Pairs kit(1);
    const std::string params = kit.params("m", "\"Preset_Params\": {\"max_num_of_tree_in_the_forest\": 20}");
    std::string parallel, serial;
    for (const char* threads : {"-t 2", "-t 4", "-t 8", "-t 1", "-t 1"}) {
        SCOPED_TRACE(threads);
        ChildResult run = runTrain(threads, params, "--seed 77");
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string json = openedModel(kit.dir.path("m.bin")).dump();
        std::string& same = std::string(threads) == "-t 1" ? serial : parallel;
        if (same.empty())
            same = json;
        else
            EXPECT_EQ(json, same);
        std::string progress;
        std::istringstream err(run.err);
        for (std::string line; std::getline(err, line);)
            if (line.compare(0, 9, "progress ") == 0 && line.find('@') == std::string::npos)
                progress += line + "\n";
        // Two classes of 20 trees: every tenth at 2 trees, each once.
        std::string expected;
        if (std::string(threads) != "-t 1")
            for (int c = 0; c < 2; ++c)
                for (int p = 10; p <= 100; p += 10)
                    expected += "progress " + std::to_string(p) + "% \n";
        EXPECT_EQ(progress, expected);
    }
    EXPECT_NE(parallel, serial);
    // The parameter file is read once, as a stream: through a pipe the
    // model is the same.
    ChildResult piped = runShell(shellQuote(driverPath()) + " -t 1 -r " + shellQuote(fixtureRef()) +
                                 " --algo TNModelTrain --param <(cat " + shellQuote(params) + ") --seed 77");
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(openedModel(kit.dir.path("m.bin")).dump(), serial);
    // The forest joined from the pool's one-tree parts (its trees' text
    // spliced) votes the same through our reader and OpenCV's.
    const nlohmann::json joined = nlohmann::json::parse(parallel);
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(-5.0f, 80.0f);
    for (const char* c : {"SNP", "INDEL"}) {
        SCOPED_TRACE(c);
        const std::string text = joined["Models"][c]["RF"].get<std::string>();
        FlatForest flat;
        ASSERT_TRUE(readFlatForest(text.data(), text.size(), 3, flat));
        EXPECT_EQ(flat.roots.size(), 20u);
        std::unique_ptr<LibraryForest> library(tvReadLibraryForest(text, 3));
        for (int i = 0; i < 2000; ++i) {
            const float row[3] = {value(random), value(random), i % 7 ? value(random) / 10 : missingFeatureValue};
            ASSERT_EQ(flatForestVotes(flat, row), library->probability(row, 3)) << i;
        }
    }
    nlohmann::json model = openedModel(kit.dir.path("m.bin"));
    for (const char* c : {"SNP", "INDEL"}) {
        EXPECT_EQ(model["Models"][c]["Features"], "DP,AD<0>[1],AD<0>[1]/(DP+1)");
        EXPECT_EQ(model["Models"][c]["ModelType"], "RF");
        EXPECT_NE(model["Models"][c]["RF"].get<std::string>().find("ntrees: 20"), std::string::npos);
    }
    EXPECT_EQ(readWhole(kit.dir.path("m.bin")).compare(0, 13, "##Created on "), 0);
    // Another seed draws other trees.
    ASSERT_EQ(runTrain("-t 1", params, "-s 78").status, 0);
    EXPECT_NE(openedModel(kit.dir.path("m.bin")).dump(), serial);
}

// The tuning log's blocks, recomputed: each score is the float Youden index
// of its counts, and the chosen cutoff is the lowest of the best.
TEST(TNModelTrain, CutoffIsTheLowestBestYoudenIndex)
{
    requirePeers();
    if (::testing::Test::IsSkipped())
        return;
    Pairs kit(1, 9);
    ChildResult run = runTrain(
        "-t 4",
        kit.params("c", "\"Preset_Params\": {\"max_num_of_tree_in_the_forest\": 30, \"Training_Percentage\": 0.6}"));
    ASSERT_EQ(run.status, 0) << run.err;
    std::istringstream log(readWhole(kit.dir.path("c.log")));
    std::regex counts(R"(============prediction: TP (\d+), TN (\d+), FP (\d+), FN (\d+))");
    std::string line;
    int classes = 0, tests = 0;
    float best = 0, chosen = 0, cutoff = 0;
    int blocks = 0;
    std::smatch m;
    while (std::getline(log, line)) {
        if (std::regex_match(line, m, counts)) {
            Confusion c;
            c.tp = static_cast<unsigned>(std::stoul(m[1]));
            c.tn = static_cast<unsigned>(std::stoul(m[2]));
            c.fp = static_cast<unsigned>(std::stoul(m[3]));
            c.fn = static_cast<unsigned>(std::stoul(m[4]));
            std::getline(log, line);
            cutoff = std::stof(line.substr(line.rfind(' ') + 1));
            std::getline(log, line);
            std::ostringstream score;
            score << c.youden();
            EXPECT_EQ(line, "============performance is " + score.str());
            if (blocks < 49 && c.youden() > best) {
                best = c.youden();
                chosen = cutoff;
            }
            ++blocks;
        } else if (line == "Testing data performance:-------") {
            EXPECT_EQ(blocks, 49);
            ++tests;
        } else if (line.compare(0, 29, "*******Best cutoff chosen is ") == 0) {
            std::ostringstream text;
            text << chosen;
            EXPECT_EQ(line.substr(29), text.str());
            EXPECT_EQ(blocks, 50);
            ++classes;
            best = chosen = 0;
            blocks = 0;
        }
    }
    EXPECT_EQ(classes, 2);
    EXPECT_EQ(tests, 2);
    // The model file holds the same cutoffs.
    nlohmann::json model = openedModel(kit.dir.path("c.bin"));
    EXPECT_GE(model["Models"]["SNP"]["cutoff"].get<float>(), 0.0f);
}

TEST(TNModelTrain, ParameterFileErrors)
{
    requirePeers();
    if (::testing::Test::IsSkipped())
        return;
    Pairs kit(1);
    const std::string truth = kit.list("truth"), input = kit.list("input");
    writeWhole(kit.dir.path("other.vcf"), "##fileformat=VCFv4.2\n##contig=<ID=chrX,length=99>\n"
                                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    runCommand("bgzip " + shellQuote(kit.dir.path("other.vcf")) + " && tabix -p vcf " +
               shellQuote(kit.dir.path("other.vcf.gz")));
    // A call on a contig the reference lacks, past its contig's end, at
    // POS 0: left out of the rows without a word, now refused by line.
    const std::string body =
        runCommand("bgzip -dc " + shellQuote(kit.dir.path("input0.vcf.gz")) + " | awk '!/^#/ && n++ < 3'");
    const std::string head = runCommand("bgzip -dc " + shellQuote(kit.dir.path("input0.vcf.gz")) + " | grep '^#'");
    const int headLines = static_cast<int>(std::count(head.begin(), head.end(), '\n'));
    const char* const outside[][2] = {
        {"chr9\t100", "record chr9:100 lies on a contig the reference lacks"},
        {"chr3\t8001", "record chr3:8001 lies past the end of chr3 (length 8000)"},
        {"chr3\t0", "record chr3:0 lies at POS 0, before the first base of chr3"},
    };
    for (int i = 0; i < 3; ++i) {
        const std::string name = kit.dir.path("outside" + std::to_string(i) + ".vcf");
        writeWhole(name, head + body + outside[i][0] + "\t.\tA\tC\t50\tPASS\tDP=5\tGT:AD\t0/1:1,2\t0/0:3,0\n");
        runCommand("bgzip -f " + shellQuote(name) + " && tabix -f -p vcf " + shellQuote(name + ".gz"));
    }
    const std::string ecCert = kit.dir.path("ec.pem");
    runCommand("cd " + shellQuote(kit.dir.dir()) +
               " && openssl ecparam -name prime256v1 -genkey -noout -out ec.key 2>/dev/null && openssl req -new "
               "-x509 -key ec.key -out ec.pem -days 2 -subj /CN=ec 2>/dev/null");
    const std::string bad = kit.dir.path("bad.json");
    struct Case {
        std::string json, text, words = "", env = "";
    } cases[] = {
        {"\"TruthVCF\": \"" + truth + "\", \"InputVCF\": null", "Missing required inputs in Model Parameters File."},
        {"\"TruthVCF\": \"" + truth + "," + truth + "\"",
         "TNModelTrain: Number of thruth VCF files do not match number of training VCF files."},
        {"\"Model_Params_File\": null",
         "TNModelTrain: Please provide a path to output model file by adding Model_Params_File."},
        {"\"FeaturesSNP\": \"DP\"", "TNModelTrain: Features should be specified in Model Parameters File."},
        {"\"Features\": 5", "type must be string, but is number"},
        {"\"Features\": \"DP,XYZ\"", "Unknown info field XYZ. Please use Tarvesim Somalux tumor/normal vcf as input."},
        {"\"TruthVCF\": \"" + kit.dir.path("other.vcf.gz") + "\"",
         "TNModelTrain: Contigs in vcf " + kit.dir.path("other.vcf.gz") + " are not compatible with reference"},
        // Texts that name no feature are refused as a missing key is.
        {"\"Features\": \"\"", "TNModelTrain: Features should be specified in Model Parameters File."},
        {"\"FeaturesSNP\": \"DP\", \"FeaturesINDEL\": \"\"",
         "TNModelTrain: Features should be specified in Model Parameters File."},
        {"\"TruthVCF\": \"\", \"InputVCF\": \"\"", "Missing required inputs in Model Parameters File."},
        // Forest parameters: whole numbers in range, checked before the
        // calls are read (OpenCV refused some only after, in its words).
        {"\"Preset_Params\": {\"max_num_of_tree_in_the_forest\": 1e9}",
         "TNModelTrain: invalid Preset_Params max_num_of_tree_in_the_forest 1000000000.0 in " + bad +
             ": out of range [1, 10000]"},
        {"\"Preset_Params\": {\"max_depth\": 1.5}",
         "TNModelTrain: invalid Preset_Params max_depth 1.5 in " + bad + ": not a whole number"},
        {"\"Preset_Params\": {\"max_depth\": \"12x\"}",
         "TNModelTrain: invalid Preset_Params max_depth \"12x\" in " + bad + ": type must be number, but is string"},
        {"\"Preset_Params\": {\"max_depth\": -4}",
         "TNModelTrain: invalid Preset_Params max_depth -4 in " + bad + ": not an integer >= 0"},
        {"\"Preset_Params\": {\"max_categories\": 1}",
         "TNModelTrain: invalid Preset_Params max_categories 1 in " + bad + ": not an integer >= 2"},
        {"\"Preset_Params\": {\"regression_accuracy\": -0.5}",
         "TNModelTrain: invalid Preset_Params regression_accuracy -0.5 in " + bad + ": not a number >= 0"},
        {"\"Preset_Params\": {\"forest_accuracy\": 1e39}",
         "TNModelTrain: invalid Preset_Params forest_accuracy 1e+39 in " + bad + ": not a finite number"},
        {"\"Preset_Params\": {\"use_surrogates\": 1}",
         "TNModelTrain: invalid Preset_Params use_surrogates 1 in " + bad + ": type must be boolean, but is number"},
        {"\"Features\": \"DP, AD<0>[1] + * 2\"",
         "boost::spirit::qi::expectation_failure: expected an operand at character 13 of \" AD<0>[1] + * 2\". "
         "Please use Tarvesim Somalux tumor/normal vcf as input."},
        // The whole seed one number a 32-bit seed holds.
        {"", "TNModelTrain: invalid seed 12x: not a whole number from -2147483648 to 4294967295", "--seed 12x"},
        {"", "TNModelTrain: invalid seed 1e3", "-s 1e3"},
        {"", "TNModelTrain: invalid seed abc", "-s abc"},
        {"", "TNModelTrain: invalid seed 4294967296", "-s 4294967296"},
        {"\"TruthVCF\": \"" + kit.dir.path("outside0.vcf.gz") + "\"",
         "TNModelTrain: " + kit.dir.path("outside0.vcf.gz") + " line " + std::to_string(headLines + 4) + ": " +
             outside[0][1]},
        {"\"InputVCF\": \"" + kit.dir.path("outside1.vcf.gz") + "\"",
         "TNModelTrain: " + kit.dir.path("outside1.vcf.gz") + " line " + std::to_string(headLines + 4) + ": " +
             outside[1][1]},
        {"\"InputVCF\": \"" + kit.dir.path("outside2.vcf.gz") + "\"",
         "TNModelTrain: " + kit.dir.path("outside2.vcf.gz") + " line " + std::to_string(headLines + 4) + ": " +
             outside[2][1]},
        // A certificate of another kind of key sealed nothing, after the
        // whole training.
        {"", "EVP SealInit failed: TARVESIM_MODEL_SEALING_CERT names " + ecCert + ", a certificate whose key is EC", "",
         "TARVESIM_MODEL_SEALING_CERT=" + shellQuote(ecCert) + " "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::string json = c.json;
        // null stands for an absent key.
        nlohmann::json root = nlohmann::json::parse("{" + json + "}");
        std::string path = kit.params("bad", json);
        nlohmann::json written = nlohmann::json::parse(readWhole(path));
        for (auto it = root.begin(); it != root.end(); ++it)
            if (it.value().is_null())
                written.erase(it.key());
        writeWhole(path, written.dump());
        ChildResult run = runShell(c.env + shellQuote(driverPath()) + " -r " + shellQuote(fixtureRef()) +
                                   " --algo TNModelTrain --param " + shellQuote(path) + " " + c.words);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
        EXPECT_NE(access(kit.dir.path("bad.bin").c_str(), F_OK), 0);
    }
    // "Features" wins over the per-class keys; shares outside (0, 1] act as
    // 1. Unknown keys are ignored, with one warning for each object.
    for (const std::string share : {"0", "-0.5", "1.5"}) {
        const bool misspelt = share == "0";
        const std::string w =
            kit.params("w", "\"Features\": \"DP\", \"FeaturesSNP\": \"XYZ\", \"FeaturesINDEL\": \"XYZ\", " +
                                std::string(misspelt ? "\"Tuning_info\": \"t.log\", " : "") +
                                "\"Preset_Params\": {\"max_num_of_tree_in_the_forest\": 3, " +
                                (misspelt ? "\"max_dept\": 3, \"Min_sample_count\": 2, " : "") +
                                "\"Training_Percentage\": " + share + "}");
        ChildResult run = runTrain("-t 2", w);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(logLines(kit.dir.path("w.log"), "Testing data"), "");
        EXPECT_EQ(openedModel(kit.dir.path("w.bin"))["Models"]["INDEL"]["Features"], "DP");
        const std::string top = "Warning: TNModelTrain: unknown key \"Tuning_info\" in " + w +
                                " is ignored: the keys are TruthVCF, InputVCF, Model_Params_File, Tuning_Info, "
                                "Features, FeaturesSNP, FeaturesINDEL, Preset_Params\n";
        const std::string preset =
            "Warning: TNModelTrain: unknown Preset_Params keys \"Min_sample_count\", \"max_dept\" in " + w +
            " are ignored: the keys are max_depth, min_sample_count, regression_accuracy, use_surrogates, "
            "max_categories, cal_var_importance, nactive_vars, max_num_of_tree_in_the_forest, forest_accuracy, "
            "Training_Percentage\n";
        EXPECT_EQ(run.err.find(top) != std::string::npos, misspelt) << run.err;
        EXPECT_EQ(run.err.find(preset) != std::string::npos, misspelt) << run.err;
        EXPECT_EQ(run.err.find("Warning: TNModelTrain: unknown") != std::string::npos, misspelt) << run.err;
    }
    // A whole number written as a real is taken (3e0 trees), and a seed
    // past the signed range is the signed seed of its bits.
    const std::string three = kit.params("three", "\"Preset_Params\": {\"max_num_of_tree_in_the_forest\": 3e0}");
    std::string models[2];
    for (int i = 0; i < 2; ++i) {
        ChildResult run = runTrain("-t 1", three, i ? "-s -1" : "-s 4294967295");
        ASSERT_EQ(run.status, 0) << run.err;
        models[i] = openedModel(kit.dir.path("three.bin")).dump();
        EXPECT_NE(models[i].find("ntrees: 3"), std::string::npos);
    }
    EXPECT_EQ(models[0], models[1]);
    ChildResult words = runShell(shellQuote(driverPath()) + " -r " + shellQuote(fixtureRef()) +
                                 " --algo TNModelTrain --param x.json extra");
    EXPECT_EQ(words.status, 1);
    EXPECT_NE(words.err.find("TNModelTrain: extra argument"), std::string::npos) << words.err;
    words = runShell(shellQuote(driverPath()) + " -r " + shellQuote(fixtureRef()) + " --algo TNModelTrain");
    EXPECT_NE(words.err.find("TNModelTrain: no param file available"), std::string::npos) << words.err;
}

// The files the parameter file names are files of the run: an output named
// there may be no input (a call set, a truth set's index, the parameter
// file itself, the sealing certificate the setting names) and not the other
// output; a pipe among the inputs is refused instead of blocking, and one
// call set named twice would count its rows twice. Each refused run leaves
// the folder byte for byte as it was.
TEST(TNModelTrain, FilesOfTheParameterFileAreChecked)
{
    requirePeers();
    if (::testing::Test::IsSkipped())
        return;
    Pairs kit(2);
    runCommand("cd " + shellQuote(kit.dir.dir()) +
               " && openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=f "
               "2>/dev/null && mkfifo fifo.vcf.gz");
    const std::string cert = kit.dir.path("cert.pem"), self = kit.dir.path("self.json");
    const std::string input0 = kit.dir.path("input0.vcf.gz"), truthIndex = kit.dir.path("truth1.vcf.gz.tbi");
    auto input = [](const std::string& f) { return "Error: Output file " + f + " is also an input of the run (" + f; };
    // A copy of `from` at `to`, made before the state is taken.
    auto copied = [](const std::string& from, const std::string& to) {
        runCommand("cp " + shellQuote(from) + " " + shellQuote(to));
        return to;
    };
    struct Case {
        std::string json, text;
        std::string paramAt = "", certAt = "";  // where the parameter file or certificate is, when not the usual
    } cases[] = {
        {"\"Model_Params_File\": \"" + input0 + "\"", input(input0)},
        {"\"Tuning_Info\": \"" + truthIndex + "\"", input(truthIndex)},
        {"\"Model_Params_File\": \"" + self + "\"", input(self)},
        {"\"Model_Params_File\": \"" + cert + "\"", input(cert)},
        {"\"Tuning_Info\": \"" + kit.dir.path("self.bin") + "\"",
         "Error: Output file " + kit.dir.path("self.bin") + " is also another output of the run"},
        {"\"InputVCF\": \"" + input0 + "," + kit.dir.path("fifo.vcf.gz") + "\"",
         "Failed to open " + kit.dir.path("fifo.vcf.gz") + ": not a regular file, inputs must be seekable"},
        {"\"InputVCF\": \"" + input0 + "," + input0 + "\"",
         "TNModelTrain: input file " + input0 + " is given more than once (" + input0 + "): give each file once"},
        // The parameter file and the certificate where an index of the
        // model file or of the tuning log goes (or an old one is removed).
        {"",
         "Error: Output file " + kit.dir.path("self.bin") + "'s index file " + kit.dir.path("self.bin.csi") +
             " is also an input of the run (" + kit.dir.path("self.bin.csi") + ")",
         "self.bin.csi"},
        {"",
         "Error: Output file " + kit.dir.path("self.log") + "'s index file " + kit.dir.path("self.log.tbi") +
             " is also an input of the run (" + kit.dir.path("self.log.tbi") + ")",
         "", "self.log.tbi"},
    };
    const std::string state =
        "cd " + shellQuote(kit.dir.dir()) + " && ls -l --time-style=+ && find . -type f | sort | xargs md5sum";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::string params = kit.params("self", c.json), sealing = cert;
        if (!c.paramAt.empty())
            params = copied(params, kit.dir.path(c.paramAt));
        if (!c.certAt.empty())
            sealing = copied(cert, kit.dir.path(c.certAt));
        const std::string before = runCommand(state);
        ChildResult run =
            runShell("TARVESIM_MODEL_SEALING_CERT=" + shellQuote(sealing) + " timeout 60 " + shellQuote(driverPath()) +
                     " -r " + shellQuote(fixtureRef()) + " --algo TNModelTrain --param " + shellQuote(params));
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
        EXPECT_EQ(runCommand(state), before);
    }
}

TEST(TNModelTrain, FailuresLeaveNoModelFile)
{
    requirePeers();
    if (::testing::Test::IsSkipped())
        return;
    Pairs kit(1);
    // A full disk: reported, status 255.
    ChildResult full = runTrain("-t 2", kit.params("full", "\"Model_Params_File\": \"/dev/full\""));
    EXPECT_EQ(full.status, 255);
    EXPECT_NE(full.err.find("TNModelTrain: Failed to write to file /dev/full: No space left on device"),
              std::string::npos)
        << full.err;
    // No indel rows: the run stops and an existing model file stays.
    runCommand("bgzip -dc " + shellQuote(kit.dir.path("input0.vcf.gz")) +
               " | awk -F '\\t' '/^#/ || (length($4) == 1 && length($5) == 1 && $5 != \".\")' | bgzip > " +
               shellQuote(kit.dir.path("snps.vcf.gz")) + " && tabix -p vcf " + shellQuote(kit.dir.path("snps.vcf.gz")));
    writeWhole(kit.dir.path("kept.bin"), "an older model\n");
    ChildResult run = runTrain("-t 2", kit.params("kept", "\"InputVCF\": \"" + kit.dir.path("snps.vcf.gz") + "\""));
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.err.find("TNModelTrain: no training records of class INDEL"), std::string::npos) << run.err;
    EXPECT_EQ(readWhole(kit.dir.path("kept.bin")), "an older model\n");
    // A share whose training part holds one row has no row of the other
    // label: the forest trained on every row, the cutoff was chosen on rows
    // it had seen, and the run passed.
    run = runTrain("-t 2", kit.params("kept", "\"Preset_Params\": {\"max_num_of_tree_in_the_forest\": 3, "
                                              "\"Training_Percentage\": 0.0001}"));
    EXPECT_EQ(run.status, 255);
    EXPECT_NE(run.err.find("TNModelTrain: Training_Percentage 0.0001 leaves no "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" SNP row to train on\nthe training part drew 1 of the "), std::string::npos) << run.err;
    EXPECT_EQ(readWhole(kit.dir.path("kept.bin")), "an older model\n");
    // Broken records were trained on: a short line with empty columns, a
    // POS read as far as its digits went. The run ends naming the line.
    const std::string calls = runCommand("bgzip -dc " + shellQuote(kit.dir.path("input0.vcf.gz")));
    const size_t body = calls.find("\nchr1\t") + 1;
    const int headLines = static_cast<int>(std::count(calls.begin(), calls.begin() + body, '\n'));
    const std::pair<std::string, std::string> broken[] = {
        {"chr1\t1\t.\tA\tC\t50\tPASS\n", "fewer than the 8 columns of a record"},
        {"chr1\t1x\t.\tA\tC\t50\tPASS\tDP=5\tGT:AD\t0/1:1,2\t0/0:3,0\n", "POS is not a whole number"},
    };
    for (const auto& b : broken) {
        writeWhole(kit.dir.path("broken.vcf"), calls.substr(0, body) + b.first + calls.substr(body));
        runCommand("bgzip -f " + shellQuote(kit.dir.path("broken.vcf")) + " && tabix -f -p vcf " +
                   shellQuote(kit.dir.path("broken.vcf.gz")));
        run = runTrain("-t 2", kit.params("kept", "\"InputVCF\": \"" + kit.dir.path("broken.vcf.gz") + "\""));
        EXPECT_EQ(run.status, 255) << run.err;
        EXPECT_NE(run.err.find("Malformed vcf file " + kit.dir.path("broken.vcf.gz") + ", line " +
                               std::to_string(headLines + 1) + ": " + b.second),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(readWhole(kit.dir.path("kept.bin")), "an older model\n");
    }
    // A model folder that takes no file is refused before any work.
    ChildResult folder =
        runTrain("", kit.params("nofolder", "\"Model_Params_File\": \"" + kit.dir.path("none/m.bin") + "\""));
    EXPECT_EQ(folder.status, 1);
}

}  // namespace

namespace {

// The benchmark kit's tumor and normal called together by bcftools, as a
// new user would; made once per build tree. "" when it could not be made.
std::string kitCallSet()
{
    const std::string kit = kitDir();
    const std::string dir =
        sharedFixture("tnmodel-bcftools-calls", {kit + "/ref.fa", kit + "/tumor.bam", kit + "/normal.bam"},
                      [&](const std::string& at) {
                          const std::string calls = at + "/calls.vcf.gz";
                          int status = 0;
                          runCommand("bcftools mpileup -a FORMAT/AD,FORMAT/DP -f " + shellQuote(kit + "/ref.fa") + " " +
                                         shellQuote(kit + "/tumor.bam") + " " + shellQuote(kit + "/normal.bam") +
                                         " 2>/dev/null | bcftools call -mv -Oz -o " + shellQuote(calls) +
                                         " && tabix -p vcf " + shellQuote(calls),
                                     &status);
                          EXPECT_EQ(status, 0) << "bcftools could not call the kit's pair";
                          return status == 0;
                      });
    return dir.empty() ? "" : dir + "/calls.vcf.gz";
}

// TNModelTrain on chr1 and chr2 of the kit's call set against the somatic
// truth; TNModelApply with that model on chr3. Made once for the tests
// below.
struct RealRun {
    std::string kit = kitDir();
    std::string score = kitPath("../score-vcf");
    std::string missing;  // why the tests skip, when they do
    ScratchDir dir{"tnmodeltrain-real"};
    std::string ref = kit + "/ref.fa", calls, out = dir.path("chr3.vcf.gz");
    std::string features = "QUAL,DP,MQ,MQ0F,SGB,AD<0>[1]/(DP<0>+1),AD<1>[1]/(DP<1>+1),AD<0>[1],AD<1>[1],DP<0>,DP<1>";
    ChildResult train, apply;

    RealRun()
    {
        missing = missingKitFiles({"ref.fa", "tumor.bam", "normal.bam", "truth.somatic.vcf.gz", "../score-vcf"});
        if (!missing.empty())
            return;
        if (!missingProgram("bcftools").empty())
            return;  // the tests skip or fail by REQUIRE_PROGRAM
        calls = kitCallSet();
        if (calls.empty())
            return;
        nlohmann::json params = {
            {"TruthVCF", kit + "/truth.somatic.vcf.gz"},
            {"InputVCF", calls},
            {"Model_Params_File", dir.path("model.bin")},
            {"Tuning_Info", dir.path("tuning.log")},
            {"Features", features},
        };
        writeWhole(dir.path("params.json"), params.dump());
        writeWhole(dir.path("train.bed"), "chr1\t0\t400000\nchr2\t0\t320000\n");
        writeWhole(dir.path("chr3.bed"), "chr3\t0\t180000\n");
        train = runShell(shellQuote(driverPath()) + " -t 8 -r " + shellQuote(ref) + " --interval " +
                         shellQuote(dir.path("train.bed")) + " --algo TNModelTrain --param " +
                         shellQuote(dir.path("params.json")));
        if (train.status == 0)
            apply = runShell(shellQuote(driverPath()) + " -t 8 -r " + shellQuote(ref) + " --interval " +
                             shellQuote(dir.path("chr3.bed")) + " --algo TNModelApply --vcf " + shellQuote(calls) +
                             " --model " + shellQuote(dir.path("model.bin")) + " " + shellQuote(out));
    }
};

RealRun& realRun()
{
    static RealRun run;
    return run;
}

// Keeping the PASS records must score better than keeping every call.
TEST(TNModelTrain, RealCallsRoundTrip)
{
    RealRun& run = realRun();
    SKIP_OR_FAIL_KIT(run.missing);
    REQUIRE_PROGRAM("bcftools");
    ASSERT_EQ(run.train.status, 0) << run.train.err;
    ASSERT_EQ(run.apply.status, 0) << run.apply.err;
    int status = 0;
    EXPECT_EQ(runCommand("bcftools view " + shellQuote(run.out) + " 2>&1 >/dev/null", &status), "");
    EXPECT_EQ(status, 0);
    const std::string scoring =
        shellQuote(run.score) + " --tsv --sample TUMOR " + shellQuote(run.kit + "/truth.somatic.vcf.gz");
    const std::string bed = shellQuote(run.ref) + " " + shellQuote(run.dir.path("chr3.bed"));
    const double filtered = modeltest::scoreF1(runCommand(scoring + " " + shellQuote(run.out) + " " + bed));
    const double unfiltered = modeltest::scoreF1(runCommand(scoring + " " + shellQuote(run.calls) + " " + bed));
    EXPECT_GT(filtered, unfiltered) << run.apply.out;
    std::printf("chr3 F1 of PASS records %.4f, of all calls %.4f; %s", filtered, unfiltered, run.apply.out.c_str());
}

// The held-out contig ranked by ML_PROB: its ROC AUC is at least that of
// scikit-learn's random forest trained on the same calls and features (per
// class, 100 trees of depth 15), less 0.03.
TEST(TNModelTrain, RealCallsRankAsAReferenceForest)
{
    RealRun& run = realRun();
    SKIP_OR_FAIL_KIT(run.missing);
    REQUIRE_PROGRAM("bcftools");
    SKIP_OR_FAIL_MISSING(runShell("/usr/bin/python3 -c 'import pysam, numpy, sklearn'").status == 0
                             ? ""
                             : "python3-sklearn, python3-pysam or python3-numpy is not installed");
    ASSERT_EQ(run.apply.status, 0) << run.train.err << run.apply.err;
    const std::string line =
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/model/ml/forest_auc.py")) + " " +
                   shellQuote(run.calls) + " " + shellQuote(run.kit + "/truth.somatic.vcf.gz") + " " +
                   shellQuote(run.out) + " " + shellQuote(run.features) + " chr3");
    double ours = 0, reference = 0;
    int positives = 0, calls = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "ours %lf reference %lf positives %d calls %d", &ours, &reference, &positives,
                          &calls),
              4)
        << line;
    ASSERT_GT(positives, 0) << line;
    ASSERT_LT(positives, calls) << line;
    EXPECT_GE(ours, reference - 0.03) << line;
    std::printf("chr3 ROC AUC: %s", line.c_str());
}

// With the default split the kit's few INDELs leave a validation part of
// false calls only: no cutoff can be chosen, it stays 0 and the model
// passes every INDEL. The run says so, on standard error and in the log,
// and goes on as before.
TEST(TNModelTrain, UnchosenCutoffIsSaid)
{
    SKIP_OR_FAIL_KIT(missingKitFiles({"ref.fa", "tumor.bam", "normal.bam", "truth.somatic.vcf.gz"}));
    REQUIRE_PROGRAM("bcftools");
    const std::string calls = kitCallSet();
    ASSERT_NE(calls, "");
    ScratchDir dir("tnmodeltrain-cutoff");
    const nlohmann::json params = {
        {"TruthVCF", kitPath("truth.somatic.vcf.gz")},
        {"InputVCF", calls},
        {"Model_Params_File", dir.path("model.bin")},
        {"Tuning_Info", dir.path("tuning.log")},
        {"Features", "QUAL,DP,AD<0>[1],AD<1>[1],DP<0>,DP<1>"},
        {"Preset_Params", {{"max_num_of_tree_in_the_forest", 50}, {"max_depth", 10}}},
    };
    writeWhole(dir.path("params.json"), params.dump());
    ChildResult run = runShell(shellQuote(driverPath()) + " -t 2 -r " + shellQuote(kitPath("ref.fa")) +
                               " --algo TNModelTrain --param " + shellQuote(dir.path("params.json")) + " --seed 2046");
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string warning = "Warning: TNModelTrain: the INDEL cutoff could not be chosen (its validation part "
                                "holds 26 rows of label 0 only): it stays 0, so the model passes every INDEL call\n";
    EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("the SNP cutoff"), std::string::npos) << run.err;
    // The log's own line first and whole, the warning after it.
    const std::string log = readWhole(dir.path("tuning.log"));
    EXPECT_NE(log.find("\n*******Best cutoff chosen is 0\n" + warning), std::string::npos) << log;
    EXPECT_EQ(log.find("the SNP cutoff"), std::string::npos);
    const nlohmann::json model = openedModel(dir.path("model.bin"));
    EXPECT_EQ(model["Models"]["INDEL"]["cutoff"], 0.0);
    EXPECT_GT(model["Models"]["SNP"]["cutoff"].get<double>(), 0.0);
}

}  // namespace
