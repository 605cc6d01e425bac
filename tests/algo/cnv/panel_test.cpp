/*
 * Tests the route from raw coverage to a panel of normals and on to tangent-normalised samples,
 * along with the sample check and the loading of the decomposition module. Fixture builds a named
 * matrix, preprocessing filters it, createPanelOfNormals decomposes it, and tangentNormalize
 * applies the panel to new samples; a Python model supplies expected numbers for several of these
 * steps. The debug level is global state, set through DebugLevel for a scope. The OpenBLAS thread
 * setting is made during static initialisation, before a test can load the module.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <unistd.h>

#include "algo/cnv/cnvdebug.h"
#include "algo/cnv/orderstats.h"
#include "algo/cnv/panelofnormals.h"
#include "algo/cnv/panelpreprocess.h"
#include "algo/cnv/svdmatrix.h"
#include "algo/cnv/tangent.h"
#include "cnvtestkit.h"
#include "common/childprocess.h"
#include "common/shell.h"

namespace {

// OpenBLAS's bits differ between thread counts: one thread, before the
// module is first loaded.
const int pinnedThreads = setenv("OPENBLAS_NUM_THREADS", "1", 1);

// Sets the global level for one scope. The destructor runs even when an ASSERT leaves the test
// early, so the level does not leak into the next test. It goes back to 0 rather than to the
// earlier value, so nested objects would lose the outer level.
struct DebugLevel {
    explicit DebugLevel(int level) { cnvDebugLevel = level; }
    ~DebugLevel() { cnvDebugLevel = 0; }
};

// A named targets x samples matrix on two contigs.
struct Fixture {
    // The matrix keeps pointers obtained from store.add. Members are destroyed in reverse order,
    // so declaring the store first keeps it alive for as long as the matrix.
    TargetRecordStore store;
    std::unique_ptr<TargetWeightMatrix> m;
    Fixture(int rows, int cols)
    {
        m.reset(new TargetWeightMatrix(rows, cols));
        // Integer division splits the contigs: with 5 rows, targets 0 and 1 are on chr1 and 2 to 4
        // on chr2. Target 3 is T3 and covers 3000 to 3200.
        for (int i = 0; i < rows; ++i)
            m->targets.push_back(store.add(i < rows / 2 ? "chr1" : "chr2", static_cast<uint32_t>(1000 * i),
                                           static_cast<uint32_t>(1000 * i + 200), "T" + std::to_string(i)));
        for (int j = 0; j < cols; ++j)
            m->sampleNames.push_back("N" + std::to_string(j));
    }
};

nlohmann::json rowsJson(const Matrix& m)
{
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < m.rows; ++i) {
        nlohmann::json r = nlohmann::json::array();
        for (int j = 0; j < m.cols; ++j)
            r.push_back(m.get(i, j));
        rows.push_back(r);
    }
    return rows;
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::vector<std::string>& starts)
{
    // Lines keep the order of the text, so the comparison also checks the order of the steps. A
    // line that matched two prefixes would be listed twice, so the prefixes passed in should not
    // overlap.
    std::vector<std::string> out;
    for (const std::string& line : splitLines(text))
        for (const std::string& s : starts)
            if (line.compare(0, s.size(), s) == 0)
                out.push_back(line);
    return out;
}

TEST(PanelPreprocess, RoundsValues)
{
    // Precision depends on size: 0.12345678 keeps four significant digits, 123.4567 keeps six, and
    // 2.5e-10 must not be flattened to 0.
    struct {
        double in, out;
    } cases[] = {{0.12345678, 0.1235}, {123.4567, 123.457}, {0.5, 0.5}, {0, 0}, {2.5e-10, 2.5e-10}, {7, 7}};
    for (auto c : cases)
        EXPECT_DOUBLE_EQ(roundForPanel(c.in), c.out) << c.in;
}

// Planted zero-heavy and extreme samples and targets: the same removals,
// values and summary lines as the numpy transcription.
TEST(PanelPreprocess, AgreesWithNumpy)
{
    std::mt19937 rng(21);
    Fixture f(80, 12);
    std::poisson_distribution<int> depth(150);
    std::uniform_real_distribution<double> factor(0.5, 2);
    for (int i = 0; i < 80; ++i) {
        double tf = factor(rng);
        for (int j = 0; j < 12; ++j)
            f.m->set(i, j, depth(rng) * tf * (1 + 0.1 * j) + 0.123456);
    }
    // Sixteen of the 80 values of N3 become 0, one in five.
    for (int i = 0; i < 80; i += 5)
        f.m->set(i, 3, 0);  // a zero-heavy sample
    // Six of the 12 values of T7 become 0, while the other samples keep theirs.
    for (int j = 0; j < 12; j += 2)
        f.m->set(7, j, 0);  // a zero-heavy target
    f.m->set(9, 5, 0);      // a lone zero, imputed
    for (int i = 0; i < 80; ++i)
        f.m->set(i, 11, f.m->get(i, 11) * 4);  // an extreme median
    // These four targets hold values from 1 to 3, against a Poisson mean of 150 before scaling
    // elsewhere.
    for (int i = 20; i < 24; ++i)
        for (int j = 0; j < 12; ++j)
            f.m->set(i, j, 1 + j % 3);  // low medians
    f.m->set(40, 2, 1e6);               // an outlier, truncated
    // The model must get the values now, because both C++ calls below change the matrix in place.
    // The parameters repeat the arguments of those calls: p is the 10 given to
    // normalizeByTargetFactors, and the rest are the 5, 5, 5 and 0.5 given to preprocessForPanel.
    nlohmann::json input = {{"values", rowsJson(*f.m)}, {"p", 10},        {"sampleZero", 5}, {"targetZero", 5},
                            {"extremeMedian", 5},       {"truncate", 0.5}};
    nlohmann::json want = pythonModel("panel_model.py", "preprocess", input)["result"];

    testing::internal::CaptureStderr();
    std::vector<double> factors = normalizeByTargetFactors(*f.m, 10);
    f.m->preprocessForPanel(5, 5, 5, 0.5);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(linesStartingWith(err, {"Removed", "Imputed", "Truncated"}),
              want["lines"].get<std::vector<std::string>>());
    std::vector<double> wantFactors = want["factors"].get<std::vector<double>>();
    ASSERT_EQ(factors.size(), wantFactors.size());
    for (size_t i = 0; i < factors.size(); ++i)
        EXPECT_TRUE(closeTo(factors[i], wantFactors[i], 1e-12));
    // The model returns the original indexes of the rows and columns that survive. Turning them
    // back into T and N names checks that the labels were removed together with their data, not
    // merely that the sizes agree.
    std::vector<std::string> names, targets;
    for (int j : want["cols"].get<std::vector<int>>())
        names.push_back("N" + std::to_string(j));
    for (int i : want["rows"].get<std::vector<int>>())
        targets.push_back("T" + std::to_string(i));
    EXPECT_EQ(f.m->sampleNames, names);
    std::vector<std::string> gotTargets;
    for (const IntervalEntry* t : f.m->targets)
        gotTargets.push_back(t->name);
    EXPECT_EQ(gotTargets, targets);
    nlohmann::json matrix = want["matrix"];
    ASSERT_EQ(static_cast<size_t>(f.m->rows), matrix.size());
    for (int i = 0; i < f.m->rows; ++i)
        for (int j = 0; j < f.m->cols; ++j)
            EXPECT_TRUE(
                closeTo(f.m->get(i, j), matrix[static_cast<size_t>(i)][static_cast<size_t>(j)].get<double>(), 1e-12))
                << i << "," << j;
    // Preprocessing ends with a centred matrix: the median of the column medians is 0, up to
    // rounding.
    EXPECT_NEAR(medianOfVector(f.m->columnMedians(), f.m->cols), 0, 1e-12);
}

TEST(PanelPreprocess, ProgressLinesByDebugLevel)
{
    // Level 0 prints the summary lines alone, level 1 adds the progress lines, and level 2 also
    // names each removed target.
    for (int level : {0, 1, 2}) {
        DebugLevel debug(level);
        Fixture f(10, 4);
        // Row i has median 11.5 + i. The 25th percentile of these ten medians is at position 0.25
        // * 11 = 2.75, which gives 12.5 + 0.75 = 13.25. The medians 11.5 and 12.5 are below it,
        // hence the two removals expected further down.
        for (int i = 0; i < 10; ++i)
            for (int j = 0; j < 4; ++j)
                f.m->set(i, j, 10 + i + j);
        testing::internal::CaptureStderr();
        normalizeByTargetFactors(*f.m, 25);
        f.m->preprocessForPanel(5, 5, 2.5, 0.1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("Column medians: ") != std::string::npos, level >= 1) << err;
        EXPECT_EQ(err.find("Remove target #0 with median = ") != std::string::npos, level >= 2) << err;
        EXPECT_EQ(err.find("subtract all matrix values with median of colMedians") != std::string::npos, level >= 1);
        EXPECT_NE(err.find("Removed 2 out of 10 targets with low medians below threshold 13.25.\n"), std::string::npos)
            << err;
    }
}

std::unique_ptr<double[]> columnMajor(const Matrix& m)
{
    return m.toColumnMajorArray();
}

TEST(Svd, SingularValuesAndPseudoInverse)
{
    std::mt19937 rng(8);
    std::normal_distribution<double> g(0, 1);
    // Square, tall, wide and single-element shapes. The number of singular values is the smaller
    // side, so 4 x 9 has 4.
    struct Shape {
        int m, n;
    } shapes[] = {{6, 6}, {30, 5}, {4, 9}, {1, 1}};
    nlohmann::json ms = nlohmann::json::array();
    std::vector<std::unique_ptr<RowMajorMatrix>> as;
    for (const Shape& s : shapes) {
        as.emplace_back(new RowMajorMatrix(s.m, s.n));
        for (int e = 0; e < s.m * s.n; ++e)
            as.back()->data()[e] = g(rng);
        ms.push_back(rowsJson(*as.back()));
    }
    nlohmann::json want = pythonModel("panel_model.py", "svd", ms)["result"];
    for (size_t c = 0; c < as.size(); ++c) {
        const RowMajorMatrix& a = *as[c];
        svdMatrix svd(a.rows, a.cols);
        // The decomposition gets its own column-major copy, because the original matrix is needed
        // again for the products below.
        std::unique_ptr<double[]> array = columnMajor(a);
        ASSERT_TRUE(svd.decompose(array.get(), 'S', 'S', true));
        std::vector<double> s = want[c].get<std::vector<double>>();
        ASSERT_EQ(s.size(), static_cast<size_t>(svd.p));
        for (int j = 0; j < svd.p; ++j)
            EXPECT_TRUE(closeTo(svd.S[j], s[static_cast<size_t>(j)], 1e-10));
        ASSERT_TRUE(svd.pseudoInverse());
        // A pinv A = A for any shape; A pinv = I for a square full-rank A.
        ColumnMajorMatrix pinv(a.cols, a.rows, std::move(svd.pinv));
        // For the 30 x 5 shape, A pinv is 30 x 30 with rank 5 at most, so it cannot be the
        // identity. Multiplying by A once more gives a check that holds for each shape.
        RowMajorMatrix apinv(a.rows, a.rows), back(a.rows, a.cols);
        a.multiply(pinv, apinv);
        apinv.multiply(a, back);
        for (int i = 0; i < a.rows; ++i) {
            for (int j = 0; j < a.cols; ++j)
                EXPECT_NEAR(back.get(i, j), a.get(i, j), 1e-10);
            if (a.rows == a.cols) {
                for (int j = 0; j < a.rows; ++j)
                    EXPECT_NEAR(apinv.get(i, j), i == j ? 1 : 0, 1e-10);
            }
        }
        // The wide shape asks for 9 columns but has 4 singular values, so the loop runs to svd.k
        // and not to the number requested.
        ASSERT_TRUE(svd.reduce(a.cols));
        for (int k = 0; k < svd.k; ++k) {
            double norm = 0;
            for (int i = 0; i < a.rows; ++i)
                norm +=
                    svd.reduced[static_cast<size_t>(i + k * a.rows)] * svd.reduced[static_cast<size_t>(i + k * a.rows)];
            // A column of U has length 1, so after scaling by its singular value the length of
            // column k must be S[k]. The tolerance grows with S[0], the largest value, to suit the
            // scale of the matrix.
            EXPECT_NEAR(std::sqrt(norm), svd.S[k], 1e-10 * svd.S[0]);
        }
    }
}

TEST(Svd, ChoosesEigenSamples)
{
    // Zero or a negative request leaves the choice to reduce, which here keeps the values 10 and
    // 5. A request of 10 is cut to the 4 values there are.
    struct {
        int requested, k;
    } cases[] = {{0, 2}, {-1, 2}, {3, 3}, {10, 4}, {1, 1}};
    for (auto c : cases) {
        svdMatrix svd(5, 4);
        // Filling S and U by hand lets reduce run without a decomposition, so the choice of k is
        // tested alone.
        svd.S.reset(new double[4]{10, 5, 1, 0.5});
        svd.U.reset(new double[20]());
        ASSERT_TRUE(svd.reduce(c.requested));
        EXPECT_EQ(svd.k, c.k) << c.requested;
    }
    // Before a decomposition there is no S or U to work from, and both calls report that by
    // returning false instead of throwing.
    svdMatrix noVectors(5, 4);
    EXPECT_FALSE(noVectors.reduce(2));
    EXPECT_FALSE(noVectors.pseudoInverse());
    double a[4] = {1, 2, 3, 4};
    // The array has 4 values where a 5 x 4 matrix needs 20, so the 'A' job must be refused before
    // the data is read.
    EXPECT_FALSE(noVectors.decompose(a, 'A', 'S', true));
}

// A rank below the requested eigen-samples: the reduced panel's
// pseudo-inverse stays finite (its zero singular values are cut off).
TEST(Svd, PanelsOfLowRankAndZeroMatrices)
{
    Fixture f(12, 6);
    for (int i = 0; i < 12; ++i)
        for (int j = 0; j < 6; ++j)
            f.m->set(i, j, (i + 1) * (j % 2 ? 1.0 : -0.5));  // rank 1
    // Four eigen-samples are requested although one singular value differs from 0 beyond rounding.
    // Inverting the other three would give huge or infinite entries, which the finiteness check
    // below would partly expose.
    std::unique_ptr<PanelOfNormals> panel = f.m->createPanelOfNormals(4);
    EXPECT_EQ(panel->numEigenSamples, 4);
    EXPECT_EQ(panel->numSingularValues, 6);
    for (int i = 0; i < panel->reducedPanelPinv->rows; ++i)
        for (int j = 0; j < panel->reducedPanelPinv->cols; ++j)
            EXPECT_TRUE(std::isfinite(panel->reducedPanelPinv->get(i, j)));
    Fixture wide(3, 8);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 8; ++j)
            wide.m->set(i, j, std::sin(i * 8 + j));
    std::unique_ptr<PanelOfNormals> small = wide.m->createPanelOfNormals(10);
    // Three rows allow three singular values at most, so the request for 10 becomes 3. The count
    // follows the shape and not the rank, since sin(8i + j) splits into two products and has rank
    // 2.
    EXPECT_EQ(small->numEigenSamples, 3);
    // The step's text, then its cause (the step alone told nothing to mend).
    Fixture zero(5, 3);
    // No value has been set, so the test relies on a new matrix reading as 0 throughout, as the
    // expected message says.
    try {
        zero.m->createPanelOfNormals(0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to perform SVD on the target coverage matrix.\nEvery value of the "
                               "log-normalised coverage is 0 (its largest singular value is 0): the normals' coverage "
                               "does not vary between targets and samples, so there is no noise for a panel to learn");
    }
    Fixture notANumber(5, 3);
    // Row 2 and column 1 must come back in the message as T2 and N1, which shows that the failing
    // position is translated into names.
    notANumber.m->set(2, 1, std::nan(""));
    try {
        notANumber.m->createPanelOfNormals(0);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to perform SVD on the target coverage matrix.\nThe log-normalised coverage of "
                               "target T2 in sample N1 is nan, which no decomposition takes");
    }
}

TEST(Tangent, AgreesWithNumpyModel)
{
    std::mt19937 rng(5);
    std::normal_distribution<double> g(0, 0.3);
    Fixture normals(50, 9);
    // The noise is joined by a sine wave over the targets, with strength 0, 1 or 2 by sample, so
    // the normals share a pattern that the panel can pick up.
    for (int i = 0; i < 50; ++i)
        for (int j = 0; j < 9; ++j)
            normals.m->set(i, j, g(rng) + 0.2 * std::sin(i * 0.3) * (j % 3));
    std::unique_ptr<PanelOfNormals> panel = normals.m->createPanelOfNormals(3);
    Fixture sample(50, 2);
    std::poisson_distribution<int> depth(80);
    // Target 7 has a count of 0 in both samples. Its logarithm has no finite value, so this row
    // tests the floor used in its place.
    for (int i = 0; i < 50; ++i)
        for (int j = 0; j < 2; ++j)
            sample.m->set(i, j, i == 7 ? 0 : depth(rng) * (1 + 0.2 * std::sin(i * 0.3)));
    std::unique_ptr<TangentResult> r = tangentNormalize(*sample.m, *panel);
    nlohmann::json want = pythonModel(
        "panel_model.py", "tangent", {{"logNormals", rowsJson(*normals.m)}, {"k", 3}, {"sample", rowsJson(*sample.m)}});
    for (int i = 0; i < 50; ++i)
        for (int j = 0; j < 2; ++j)
            EXPECT_NEAR(r->tangentNormalized->get(i, j),
                        want["result"][static_cast<size_t>(i)][static_cast<size_t>(j)].get<double>(), 1e-9)
                << i << "," << j;
    EXPECT_LT(r->tangentNormalized->get(7, 0), -28) << "a count of 0 stays at the floor";
    // One row of coefficients per eigen-sample, matching the 3 requested for the panel.
    EXPECT_EQ(r->betaHats->rows, 3);

    // A sample must have the panel's targets: 49 rows against a panel built from 50 are refused.
    Fixture wrong(49, 1);
    try {
        tangentNormalize(*wrong.m, *panel);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Invalid matrix dimension.");
    }
}

// A result with tangent-normalised values set directly, on contigs of the
// given sizes.
std::unique_ptr<TangentResult> qcResult(TargetRecordStore& store, const std::vector<int>& contigSizes, int samples)
{
    // Fills the counts' labels and the normalised values, and leaves the other fields as the
    // constructor set them. The store belongs to the caller and must outlive the result, because
    // the targets come from it.
    std::unique_ptr<TangentResult> r(new TangentResult);
    int rows = 0;
    for (int n : contigSizes)
        rows += n;
    r->sampleCounts.reset(new TargetWeightMatrix(rows, samples));
    for (size_t c = 0; c < contigSizes.size(); ++c)
        for (int i = 0; i < contigSizes[c]; ++i)
            r->sampleCounts->targets.push_back(store.add("c" + std::to_string(c), 0, 1, "t"));
    for (int j = 0; j < samples; ++j)
        r->sampleCounts->sampleNames.push_back("S" + std::to_string(j));
    r->tangentNormalized.reset(new RowMajorMatrix(rows, samples));
    // Zero is the neutral value: in log2 units it means a ratio of 1, so a sample stands out just
    // where a test changes it.
    std::fill(r->tangentNormalized->data(), r->tangentNormalized->data() + static_cast<size_t>(rows) * samples, 0.0);
    return r;
}

TEST(SampleQc, ReportsDriftingNormalsOnce)
{
    TargetRecordStore store;
    // Rows 0 to 39 are c0, 40 to 42 are c1 and 43 to 82 are c2. A quarter of a 40-target contig is
    // 10 targets, the number changed in each of the two long ones.
    std::unique_ptr<TangentResult> r = qcResult(store, {40, 3, 40}, 10);
    // S4 drifts +20 % over a quarter of c0, and again on c2; S6 drifts on
    // the 3-target contig only.
    for (int i = 0; i < 10; ++i)
        r->tangentNormalized->set(i, 4, std::log2(1.2));
    for (int i = 43; i < 53; ++i)
        r->tangentNormalized->set(i, 4, std::log2(1.3));
    // A log2 value of 1 doubles the ratio, far over the limit, yet S6 must not be reported: three
    // targets cannot be divided into quarters.
    for (int i = 40; i < 43; ++i)
        r->tangentNormalized->set(i, 6, 1);
    testing::internal::CaptureStderr();
    std::vector<std::string> found = checkSuspiciousSamples(*r);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(found, std::vector<std::string>{"S4"});
    char line[200];
    // The expected number takes the same path through log2 and pow as the stored value, so both
    // print alike with %g. Comparing the whole of stderr also proves that the drift on c2 adds no
    // second line.
    snprintf(line, sizeof(line), "Sample #4 S4 is suspicious at contig c0 with partial median %g larger than 0.12.\n",
             std::pow(2.0, std::log2(1.2)) - 1);
    EXPECT_EQ(err, line);
}

TEST(SampleQc, ThresholdIsInclusive)
{
    // The limit is a distance of 0.12 from 1 in either direction: 1.12 and 0.88 are reported,
    // 1.1199 and 0.8801 are not.
    struct {
        double partial;
        bool reported;
    } cases[] = {{1.12, true}, {1.1199, false}, {0.88, true}, {0.8801, false}};
    for (auto c : cases) {
        TargetRecordStore store;
        std::unique_ptr<TangentResult> r = qcResult(store, {4}, 9);
        // Quarters of one target: S0's first target alone moves.
        r->tangentNormalized->set(0, 0, std::log2(c.partial));
        // Going through log2 and back can change the last bits of the ratio, so a failure also
        // shows the value after that round trip.
        double w = std::pow(2.0, std::log2(c.partial));
        testing::internal::CaptureStderr();
        std::vector<std::string> found = checkSuspiciousSamples(*r);
        // Ends the capture and drops the text, which keeps the expected warnings out of the test
        // log.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(found.size(), c.reported ? 1u : 0u) << c.partial << " as " << w;
    }
}

TEST(Tangent, WritesItsFiles)
{
    ScratchDir d("cnv-tangent");
    Fixture normals(8, 4);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            normals.m->set(i, j, std::cos(i * 4 + j));
    std::unique_ptr<PanelOfNormals> panel = normals.m->createPanelOfNormals(2);
    Fixture sample(8, 1);
    for (int i = 0; i < 8; ++i)
        sample.m->set(i, 0, 50 + i);
    std::unique_ptr<TangentResult> r = tangentNormalize(*sample.m, *panel);
    for (int level : {0, 1}) {
        DebugLevel debug(level);
        // Each level writes under its own prefix, so a debug file left by one round cannot affect
        // the existence checks of the other.
        std::string prefix = d.path("out" + std::to_string(level));
        r->write(prefix);
        std::vector<std::string> lines = splitLines(readWhole(prefix + ".tn.tsv"));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[0], "contig\tstart\tstop\tname\tN0");
        // The stored start 0 is written as 1 while the stop stays 200: the file counts positions
        // from 1 and includes both ends.
        EXPECT_EQ(lines[1].substr(0, 14), "chr1\t1\t200\tT0\t");
        bool debugFiles = access((prefix + ".betaHats.txt").c_str(), F_OK) == 0;
        EXPECT_EQ(debugFiles, level >= 1);
        EXPECT_EQ(access((prefix + ".preTangent.txt").c_str(), F_OK) == 0, level >= 1);
    }
}

// The driver links no LAPACK or BLAS; the module is mapped only when a
// decomposition first needs it, and it holds OpenBLAS.
TEST(CnvModule, LoadedOnlyWhenNeeded)
{
    // The environment variable takes precedence, so a driver outside the build directory can be
    // examined.
    const char* exe = getenv("TV_DRIVER");
    std::string driver = exe ? exe : std::string(TV_BINARY_DIR) + "/driver";
    std::string needed = runCommand("readelf -d " + shellQuote(driver));
    // Without this check, empty output from a failed readelf would satisfy the searches below,
    // which look for absent names.
    EXPECT_NE(needed.find("(NEEDED)"), std::string::npos);
    for (const char* lib : {"libopenblas", "liblapack", "libblas", "libhdf5"})
        EXPECT_EQ(needed.find(lib), std::string::npos) << lib;
    EXPECT_NE(runCommand("readelf -d " + shellQuote(std::string(TV_BINARY_DIR) + "/tv_cnv.so")).find("libopenblas"),
              std::string::npos);
    // A fresh process of this program: the other tests have loaded it here.
    ChildResult child =
        runShell("/proc/" + std::to_string(getpid()) + "/exe --gtest_filter=ChildOnlyCnvModule.MappedOnDemand");
    // The path uses this process's own id, since /proc/self inside the command would refer to the
    // process that resolves it. The status is 0 when the filtered test passes, and the child's
    // output is shown otherwise.
    EXPECT_EQ(child.status, 0) << child.out << child.err;
}

// Holds in a process where nothing has loaded the module yet, which is why the test above starts a
// new one with a filter for this name. A mapping left by an earlier test would fail the first two
// checks.
TEST(ChildOnlyCnvModule, MappedOnDemand)
{
    // The map is read again on each call, so the same helper sees the state before and after
    // loading.
    auto mapped = [](const char* what) { return readWhole("/proc/self/maps").find(what) != std::string::npos; };
    Fixture f(6, 3);
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 3; ++j)
            f.m->set(i, j, i * j + 1 + (i == j));
    // Row medians need no decomposition, so the module must still be unmapped after them; building
    // a panel is the first step that brings it in.
    f.m->rowMedians();
    EXPECT_FALSE(mapped("tv_cnv.so"));
    EXPECT_FALSE(mapped("openblas"));
    f.m->createPanelOfNormals(0);
    EXPECT_TRUE(mapped("tv_cnv.so"));
    EXPECT_TRUE(mapped("openblas"));
}

}  // namespace
