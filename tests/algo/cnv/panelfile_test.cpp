/*
 * Builds small synthetic panels of normals, saves them to HDF5 and loads them back, checking the
 * file with outside tools as well as with the loader. PanelFixture holds the panel in memory; its
 * saveFile and the PanelOfNormals constructor that takes a path are the two ends under test. The
 * helpers layout, h5 and dumpAll run shell commands, so python3 has to be in /usr/bin and h5dump
 * on the search path. Later tests alter or hand-write a file, then expect a fallback value or an
 * error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "algo/cnv/panelofnormals.h"
#include "algo/cnv/tangent.h"
#include "cnvtestkit.h"

namespace {

// The initializer runs setenv while the program starts, before a test body does, and the last
// argument 1 replaces a value already set. The constant itself only holds setenv's result.
const int pinnedThreads = setenv("OPENBLAS_NUM_THREADS", "1", 1);

// A panel as the CNV algorithm completes it: 24 raw targets, 22 passing the
// median filter (the control matrix), 20 in the decomposed matrix.
struct PanelFixture {
    // The entries live in store, while raw and the panel's target lists are plain pointers to
    // them. Members are destroyed in reverse order of declaration, so store has to come first to
    // outlive panel.
    TargetRecordStore store;
    std::vector<const IntervalEntry*> raw;
    std::unique_ptr<PanelOfNormals> panel;

    // controlTargets sets the rows of the control matrix and the number of factors. It must not
    // exceed the 24 raw targets, since raw is indexed without a bounds check; 0 gives a matrix of
    // no rows and seven columns.
    explicit PanelFixture(int controlTargets = 22)
    {
        for (int i = 0; i < 24; ++i)
            raw.push_back(store.add(i < 12 ? "chr1" : "chr10", static_cast<uint32_t>(1000 * i),
                                    static_cast<uint32_t>(1000 * i + 150), "T" + std::to_string(i)));
        std::mt19937 rng(9);
        std::normal_distribution<double> g(0, 0.3);
        TargetWeightMatrix logNormals(20, 6);
        for (int i = 0; i < 20; ++i)
            for (int j = 0; j < 6; ++j)
                logNormals.set(i, j, g(rng) + 0.1 * i * (j % 2));
        // Row i of the matrix is raw[i]. With the default of 22 control targets, T20 and T21 are
        // in the control matrix but not in the decomposed one, and T22 and T23 are in neither.
        logNormals.targets.assign(raw.begin(), raw.begin() + 20);
        for (int j = 0; j < 6; ++j)
            logNormals.sampleNames.push_back("normal " + std::to_string(j));
        // The 3 is the number of components kept. Factors and variances are appended below, so
        // they have to be empty here for the file to hold 22 and 20.
        panel = logNormals.createPanelOfNormals(3);
        panel->logNormals = logNormals.clone();
        panel->normalizedCounts.reset(new TargetWeightMatrix(controlTargets, 7));
        for (int i = 0; i < controlTargets; ++i) {
            panel->normalizedCounts->targets.push_back(raw[static_cast<size_t>(i)]);
            panel->targetFactors.push_back(100 + i);
            for (int j = 0; j < 7; ++j)
                panel->normalizedCounts->set(i, j, 1 + 0.01 * (i - j));
        }
        for (int j = 0; j < 7; ++j)
            panel->normalizedCounts->sampleNames.push_back("N" + std::to_string(j));
        panel->rawTargets = raw;
        for (int i = 0; i < 20; ++i)
            panel->targetVariances.push_back(0.01 * (i + 1));
    }
};

// The script prints a JSON object keyed by dataset path, with kind, shape and values under each
// key. Output that is not JSON makes parse throw, which fails the calling test.
nlohmann::json layout(const std::string& path)
{
    return nlohmann::json::parse(
        runCommand("/usr/bin/python3 " + shellQuote(cnvTestSource("panel_h5.py")) + " layout " + shellQuote(path)));
}

// args goes into the shell command unchanged, so callers quote file names and values themselves.
void h5(const std::string& args)
{
    runCommand("/usr/bin/python3 " + shellQuote(cnvTestSource("panel_h5.py")) + " " + args);
}

TEST(PanelFile, LayoutSeenByH5py)
{
    ScratchDir d("cnv-panel");
    PanelFixture f;
    f.panel->saveFile(d.path("pon.h5"));
    nlohmann::json l = layout(d.path("pon.h5"));
    // Tables of targets are flat string arrays with three entries a target, contig, start and end:
    // 22 * 3 = 66 for the control targets, 24 * 3 = 72 raw and 20 * 3 = 60 decomposed. Matrices
    // are listed samples or components first, targets second.
    struct Expected {
        const char* dataset;
        const char* kind;
        std::vector<int> shape;
    } expected[] = {
        {"/version/values", "f8", {1}},
        {"/num_target_cols/values", "f8", {1}},
        {"/targets/block0_values", "str", {66}},
        {"/raw_targets/block0_values", "str", {72}},
        {"/log_normals_targets/block0_values", "str", {60}},
        {"/target_factors/values", "f8", {22}},
        {"/target_variances/block0_values", "f8", {20}},
        {"/fnt_control_matrix/block0_values", "f8", {7, 22}},
        {"/log_normals/block0_values", "f8", {6, 20}},
        {"/log_normals_pinv/block0_values", "f8", {6, 20}},
        {"/reduced_pon/block0_values", "f8", {3, 20}},
        {"/reduced_pon_pinv/block0_values", "f8", {3, 20}},
        {"/target_factors/index", "str", {22}},
        {"/raw_targets/index", "str", {24}},
        {"/reduced_pon/axis1", "str", {20}},
        {"/fnt_control_matrix/axis0", "str", {7}},
        {"/log_normals/block0_items", "str", {6}},
        {"/log_normals_singular_values/block0_values", "f8", {6}},
    };
    EXPECT_EQ(l.size(), sizeof(expected) / sizeof(expected[0]));
    for (const Expected& e : expected) {
        ASSERT_TRUE(l.contains(e.dataset)) << e.dataset;
        EXPECT_EQ(l[e.dataset]["kind"], e.kind) << e.dataset;
        EXPECT_EQ(l[e.dataset]["shape"].get<std::vector<int>>(), e.shape) << e.dataset;
    }
    EXPECT_EQ(l["/version/values"]["values"][0], 6.0);
    EXPECT_EQ(l["/num_target_cols/values"]["values"][0], 3.0);
    // Entry 36 opens the row of target 12, as 12 * 3 = 36. Its start of 12000 appears as 12001
    // because the file counts from one, while the end of 12150 is unchanged.
    std::vector<std::string> raw = l["/raw_targets/block0_values"]["values"].get<std::vector<std::string>>();
    EXPECT_EQ(std::vector<std::string>(raw.begin() + 36, raw.begin() + 39),
              (std::vector<std::string>{"chr10", "12001", "12150"}));
    EXPECT_EQ(l["/log_normals/block0_items"]["values"][5], "normal 5");
    // log_normals holds the matrix transposed: row j is sample j.
    EXPECT_EQ(l["/log_normals/block0_values"]["values"][2][7].get<double>(), f.panel->logNormals->get(7, 2));
    // reduced_pon_pinv is the pseudo-inverse of reduced_pon's panel.
    std::vector<std::vector<double>> r = l["/reduced_pon/block0_values"]["values"];
    std::vector<std::vector<double>> p = l["/reduced_pon_pinv/block0_values"]["values"];
    // Row b of r is column b of the 20 by 3 panel, so each dot is one entry of inverse times
    // panel. With three independent columns that product is the 3 by 3 identity, up to rounding.
    for (size_t a = 0; a < 3; ++a)
        for (size_t b = 0; b < 3; ++b) {
            double dot = 0;
            for (size_t i = 0; i < 20; ++i)
                dot += p[a][i] * r[b][i];
            EXPECT_NEAR(dot, a == b ? 1 : 0, 1e-8);
        }
}

// h5dump's view of every dataset, all digits, without the file's name.
std::string dumpAll(const std::string& h5)
{
    std::string sets;
    for (const char* set :
         {"/version/values", "/num_target_cols/values", "/targets/block0_values", "/raw_targets/block0_values",
          "/log_normals_targets/block0_values", "/target_factors/values", "/target_variances/block0_values",
          "/fnt_control_matrix/block0_values", "/log_normals/block0_values", "/log_normals_pinv/block0_values",
          "/reduced_pon/block0_values", "/reduced_pon_pinv/block0_values", "/target_factors/index",
          "/raw_targets/index", "/reduced_pon/axis1", "/fnt_control_matrix/axis0", "/log_normals/block0_items",
          "/log_normals_singular_values/block0_values"})
        sets += std::string(" -d ") + set;
    // Seventeen significant digits tell two different doubles apart, so equal text means equal
    // values. tail drops the first line, which carries the file name and would differ between two
    // copies.
    std::string out = runCommand("h5dump -m %.17g" + sets + " " + shellQuote(h5) + " | tail -n +2");
    // The pipeline's exit status is tail's, not h5dump's. Finding the last dataset asked for keeps
    // two failed dumps from passing as equal.
    EXPECT_NE(out.find("DATASET \"/log_normals_singular_values/block0_values\""), std::string::npos);
    return out;
}

std::string dumpFiles(const PanelOfNormals& panel, const ScratchDir& d, const std::string& name)
{
    panel.dump(d.path(name));
    std::string all;
    for (const char* suffix :
         {"_inverse.txt", "_reduced_counts.txt", "_reduced_counts_inverse.txt", "_singular.txt", "_targetVar.txt",
          "_targetFactor.txt", "_logNormTargetList.txt", "_rawTargetList.txt", "_targetList.txt"})
        all += std::string(suffix) + "\n" + readWhole(d.path(name + suffix));
    return all;
}

TEST(PanelFile, RoundTripsByteForByte)
{
    ScratchDir d("cnv-panel");
    PanelFixture f;
    f.panel->saveFile(d.path("one.h5"));
    PanelOfNormals loaded(d.path("one.h5"));
    EXPECT_EQ(loaded.numTargets, 20);
    EXPECT_EQ(loaded.numSamples, 6);
    EXPECT_EQ(loaded.numEigenSamples, 3);
    EXPECT_EQ(loaded.numSingularValues, 6);
    EXPECT_EQ(loaded.rawTargets[13]->start, 13000u);
    EXPECT_STREQ(loaded.rawTargets[13]->contig, "chr10");
    EXPECT_EQ(loaded.logNormals->sampleNames, f.panel->logNormals->sampleNames);
    loaded.saveFile(d.path("two.h5"));
    EXPECT_TRUE(dumpAll(d.path("one.h5")) == dumpAll(d.path("two.h5")));
    EXPECT_EQ(dumpFiles(*f.panel, d, "first"), dumpFiles(loaded, d, "second"));
    EXPECT_EQ(readWhole(d.path("second_rawTargetList.txt")).substr(0, 18), "chr1\t1\t150\tT0\nchr1");
    // A loaded panel normalises as the one it was saved from.
    TargetWeightMatrix sample(20, 1);
    sample.targets = f.panel->logNormals->targets;
    sample.sampleNames = {"tumor"};
    for (int i = 0; i < 20; ++i)
        sample.set(i, 0, 50 + i % 7);
    std::unique_ptr<TangentResult> a = tangentNormalize(sample, *f.panel), b = tangentNormalize(sample, loaded);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(a->tangentNormalized->get(i, 0), b->tangentNormalized->get(i, 0));
    // Saving over an existing file replaces it.
    loaded.saveFile(d.path("one.h5"));
    EXPECT_TRUE(dumpAll(d.path("one.h5")) == dumpAll(d.path("two.h5")));
}

TEST(PanelFile, WithoutSingularValuesOrControlTargets)
{
    ScratchDir d("cnv-panel");
    PanelFixture f;
    f.panel->saveFile(d.path("pon.h5"));
    h5("delete " + shellQuote(d.path("pon.h5")) + " /log_normals_singular_values/block0_values");
    PanelOfNormals loaded(d.path("pon.h5"));
    // The singular values are optional: without the dataset the count is -1 rather than 0, and
    // dump still runs and leaves no text in the singular file.
    EXPECT_EQ(loaded.numSingularValues, -1);
    loaded.dump(d.path("d"));
    EXPECT_EQ(readWhole(d.path("d_singular.txt")), "");

    // With no control targets the empty string lists are left out of the file, whereas the matrix
    // stays as a 7 by 0 dataset. The loader therefore has to accept that these lists are absent.
    PanelFixture empty(0);
    empty.panel->saveFile(d.path("empty.h5"));
    nlohmann::json l = layout(d.path("empty.h5"));
    EXPECT_FALSE(l.contains("/targets/block0_values"));
    EXPECT_FALSE(l.contains("/target_factors/index"));
    EXPECT_TRUE(l.contains("/num_target_cols/values"));
    EXPECT_EQ(l["/fnt_control_matrix/block0_values"]["shape"].get<std::vector<int>>(), (std::vector<int>{7, 0}));
    PanelOfNormals back(d.path("empty.h5"));
    EXPECT_EQ(back.normalizedCounts->rows, 0);
    EXPECT_EQ(back.normalizedCounts->cols, 7);
    EXPECT_EQ(back.numTargets, 20);
}

// The format is read, not our writer's habits: h5py's own strings (UTF-8
// variable length) and a file laid out by hand.
TEST(PanelFile, ReadsAPanelWrittenByH5py)
{
    ScratchDir d("cnv-panel");
    // json turns the outer list into an object because each entry is a pair that starts with a
    // string. The inverse of the column (0.1, -0.1) is that vector over 0.01 + 0.01 = 0.02, giving
    // 5 and -5.
    nlohmann::json p = {
        {"/version/values", {6.0}},
        {"/num_target_cols/values", {3.0}},
        {"/targets/block0_values", {"c1", "1", "10", "c1", "21", "30"}},
        {"/raw_targets/block0_values", {"c1", "1", "10", "c1", "21", "30"}},
        {"/log_normals_targets/block0_values", {"c1", "1", "10", "c1", "21", "30"}},
        {"/target_factors/values", {5.0, 6.0}},
        {"/target_variances/block0_values", {0.5, 0.25}},
        {"/fnt_control_matrix/block0_values", {{1.0, 2.0}}},
        {"/log_normals/block0_values", {{0.1, -0.1}}},
        {"/log_normals_pinv/block0_values", {{5.0, -5.0}}},
        {"/reduced_pon/block0_values", {{0.1, -0.1}}},
        {"/reduced_pon_pinv/block0_values", {{5.0, -5.0}}},
        {"/target_factors/index", {"a", "b"}},
        {"/raw_targets/index", {"a", "b"}},
        {"/reduced_pon/axis1", {"a", "b"}},
        {"/fnt_control_matrix/axis0", {"s"}},
        {"/log_normals/block0_items", {"s"}},
    };
    writeWhole(d.path("in.json"), p.dump());
    h5("write " + shellQuote(d.path("py.h5")) + " " + shellQuote(d.path("in.json")));
    PanelOfNormals loaded(d.path("py.h5"));
    EXPECT_EQ(loaded.numTargets, 2);
    // The file has one row in reduced_pon but 3 in num_target_cols, so a result of 1 shows that
    // the count is taken from the matrix.
    EXPECT_EQ(loaded.numEigenSamples, 1);
    EXPECT_EQ(loaded.numSingularValues, -1);
    // Both datasets are one row of two. reducedPanel is transposed on loading, so its second value
    // sits at (1, 0); logNormalsPinv is not, and has it at (0, 1).
    EXPECT_EQ(loaded.reducedPanel->get(1, 0), -0.1);
    EXPECT_EQ(loaded.logNormalsPinv->get(0, 1), -5.0);
    EXPECT_EQ(loaded.logNormals->targets[1]->start, 20u);
    EXPECT_EQ(loaded.logNormals->targets[1]->name, "b");
    EXPECT_EQ(loaded.normalizedCounts->get(1, 0), 2.0);
}

TEST(PanelFile, DamagedPanels)
{
    ScratchDir d("cnv-panel");
    PanelFixture f;
    f.panel->saveFile(d.path("good.h5"));
    const std::string loadFailed = "from Panel of Normals input file.\n";
    // Positions given to nan and rename count from one over the flattened dataset. Entry 27 of the
    // 3 by 20 reduced_pon is 20 + 7, hence row 2, column 7 in the message; entry 4 of the factors
    // is T3. The replace cases supply data of a wrong size or rank, such as 2 variances for 20
    // targets.
    struct Case {
        const char* name;
        std::string change;  // panel_h5.py command after the file name, or "" for the cases below
        std::string error;   // after "Failed to load ": what, the Part's text, then the file and cause
        // Compared exactly, so an empty string means that nothing may be printed to stderr.
        const char* stderrText;
    } cases[] = {
        {"no-axis1", "delete /reduced_pon/axis1", "panel target names " + loadFailed + "PATH",
         "Dataset at /reduced_pon/axis1 is not found.\n"},
        {"short-variances", "replace /target_variances/block0_values '[1, 2]'",
         "target variances " + loadFailed + "PATH", ""},
        {"raw-table", "replace /raw_targets/block0_values '[\"c\", \"1\"]'", "raw target list " + loadFailed + "PATH",
         ""},
        {"factors", "replace /target_factors/values '[1]'",
         "target factors (raw target count medians values) " + loadFailed + "PATH", ""},
        {"control", "replace /fnt_control_matrix/block0_values '[[1, 2], [3, 4]]'",
         "target normalized count " + loadFailed + "PATH", ""},
        {"log-normals", "replace /log_normals/block0_values '[1, 2, 3]'",
         "target normalized count " + loadFailed + "PATH", ""},
        {"pinv", "replace /log_normals_pinv/block0_values '[[1, 2]]'",
         "target count inverse matrix " + loadFailed + "PATH", ""},
        {"reduced-pinv", "replace /reduced_pon_pinv/block0_values '[[1, 2]]'",
         "inverse of reduced target count matrix " + loadFailed + "PATH", ""},
        {"sample-names", "delete /log_normals/block0_items", "panel sample names " + loadFailed + "PATH",
         "Dataset at /log_normals/block0_items is not found.\n"},
        // Values no panel holds, taken silently: every copy ratio came out
        // NaN (a NaN in the reduced panel, factors of 0), or a target's
        // values were another's (a name given twice).
        {"reduced-nan", "nan /reduced_pon/block0_values 27",
         "reduced target count matrix " + loadFailed +
             "PATH: the value at row 2, column 7 of "
             "/reduced_pon/block0_values is nan",
         ""},
        {"factors-zero", "fill /target_factors/values 0",
         "target factors (raw target count medians values) " + loadFailed +
             "PATH: the factor of target T0 is 0; factors are finite and positive",
         ""},
        {"factor-inf", "nan /target_factors/values 4 inf",
         "target factors (raw target count medians values) " + loadFailed +
             "PATH: the factor of target T3 is inf; factors are finite and positive",
         ""},
        {"factor-negative", "nan /target_factors/values 2 -5",
         "target factors (raw target count medians values) " + loadFailed +
             "PATH: the factor of target T1 is -5; factors are finite and positive",
         ""},
        {"variance-nan", "nan /target_variances/block0_values 1 nan",
         "target variances " + loadFailed +
             "PATH: the variance of target T0 is nan; variances are finite and not "
             "negative",
         ""},
        {"pinv-inf", "nan /log_normals_pinv/block0_values 1 -inf",
         "target count inverse matrix " + loadFailed +
             "PATH: the value at row 1, column 1 of "
             "/log_normals_pinv/block0_values is -inf",
         ""},
        {"raw-name-twice", "rename /raw_targets/index 5 T2",
         "raw target names " + loadFailed + "PATH: target T2 is named twice", ""},
        {"panel-name-twice", "rename /reduced_pon/axis1 1 T19",
         "panel target names " + loadFailed + "PATH: target T19 is named twice", ""},
        {"text", "", "", ""},
        {"truncated", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = d.path(std::string(c.name) + ".h5");
        if (std::string(c.name) == "text") {
            writeWhole(path, "contig\tstart\n");
        } else if (std::string(c.name) == "truncated") {
            std::string whole = readWhole(d.path("good.h5"));
            writeWhole(path, whole.substr(0, whole.size() / 2));
        } else {
            runCommand("cp " + shellQuote(d.path("good.h5")) + " " + shellQuote(path));
            // The path is inserted at the first blank: "delete /reduced_pon/axis1" becomes delete,
            // path, /reduced_pon/axis1. A change without a blank would make substr throw, so cases
            // with an empty one need a branch above.
            h5(c.change.substr(0, c.change.find(' ')) + " " + shellQuote(path) + c.change.substr(c.change.find(' ')));
        }
        // gtest allows one stderr capture at a time, so both the success path and the handler have
        // to end this one before the next case begins.
        testing::internal::CaptureStderr();
        try {
            PanelOfNormals p(path);
            testing::internal::GetCapturedStderr();
            ADD_FAILURE() << "loaded";
        } catch (const std::exception& e) {
            std::string err = testing::internal::GetCapturedStderr();
            // PATH stands in for the case's own file name, which is put together inside the loop.
            // An empty error leaves expected empty too, and the two cases that have one are
            // checked separately below.
            std::string expected = c.error.empty() ? std::string() : "Failed to load " + c.error + "\n";
            if (expected.find("PATH") != std::string::npos)
                expected.replace(expected.find("PATH"), 4, path);
            if (std::string(c.name) == "text")
                EXPECT_EQ(std::string(e.what()), "Failed to open Panel of Normals input file.");
            else if (!expected.empty())
                EXPECT_EQ(std::string(e.what()), expected);
            else
                EXPECT_NE(std::string(e.what()), "") << "a truncated file names its fault";
            EXPECT_EQ(err, c.stderrText);
        }
    }
}

}  // namespace
