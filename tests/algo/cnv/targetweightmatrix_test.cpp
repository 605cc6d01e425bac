/*
 * Tests the matrix of values by target and sample: its cached row and column medians, and the
 * edits that must keep values, target list and sample names in step. Random edit sequences are
 * compared with numpy, while counters on the matrix show whether a median was computed or taken
 * from the cache. The fixtures build targets once and let matrices point at them, so the targets
 * must outlive the matrices.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>

#include "algo/cnv/targetweightmatrix.h"
#include "cnvtestkit.h"

namespace {

// Keeps the records and the pointers to them together. Contigs alternate and starts are 100 apart,
// so no two targets are equal: number 3 is "t3" on chr2 from 300 to 350.
struct Targets {
    TargetRecordStore store;
    std::vector<const IntervalEntry*> list;
    explicit Targets(int n)
    {
        for (int i = 0; i < n; ++i)
            list.push_back(store.add(i % 2 ? "chr2" : "chr1", static_cast<uint32_t>(100 * i),
                                     static_cast<uint32_t>(100 * i + 50), "t" + std::to_string(i)));
    }
};

// Needs at least `rows` targets in t, since it copies that many pointers from the front of the
// list.
std::unique_ptr<TargetWeightMatrix> randomTwm(int rows, int cols, const Targets& t, std::mt19937& rng)
{
    std::unique_ptr<TargetWeightMatrix> m(new TargetWeightMatrix(rows, cols));
    // Small whole numbers give many ties, and their medians are whole or end in .5, so they can be
    // compared exactly.
    std::uniform_int_distribution<int> v(0, 9);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            m->set(i, j, v(rng));
    m->targets.assign(t.list.begin(), t.list.begin() + rows);
    for (int j = 0; j < cols; ++j)
        m->sampleNames.push_back("s" + std::to_string(j));
    return m;
}

// Random edits, then both median accessors against numpy.
TEST(TargetWeightMatrix, MedianCachesFollowEdits)
{
    std::mt19937 rng(17);
    Targets targets(40);
    std::vector<std::unique_ptr<TargetWeightMatrix>> states;
    std::vector<std::vector<double>> rowsGot, colsGot;
    for (int round = 0; round < 30; ++round) {
        std::unique_ptr<TargetWeightMatrix> m = randomTwm(12 + round % 5, 7 + round % 4, targets, rng);
        // Fills both caches before the first edit; otherwise a stale median could not show.
        m->rowMedians();
        m->columnMedians();
        for (int step = 0; step < 6; ++step) {
            switch (rng() % 6) {
            case 0:
                // 100 lies outside the 0 to 9 of the other values, so an overwritten cell tends to
                // move a median.
                m->set(static_cast<int>(rng() % static_cast<unsigned>(m->rows)),
                       static_cast<int>(rng() % static_cast<unsigned>(m->cols)), 100);
                break;
            case 1:
                if (m->rows > 3)
                    m->removeRow(static_cast<int>(rng() % static_cast<unsigned>(m->rows)));
                break;
            case 2:
                if (m->cols > 3)
                    m->removeColumn(static_cast<int>(rng() % static_cast<unsigned>(m->cols)));
                break;
            case 3:
                // With at least 5 rows, 0, 2 and rows - 1 are three different indices, in rising
                // order.
                if (m->rows > 4)
                    m->removeRows({0, 2, m->rows - 1});
                break;
            case 4: {
                // Ten draws with replacement from 40 targets: the selection can name a target
                // twice or one the matrix lacks.
                std::vector<const IntervalEntry*> pick;
                for (int k = 0; k < 10; ++k)
                    pick.push_back(targets.list[rng() % targets.list.size()]);
                m->selectTargets(pick);
                break;
            }
            default: {
                // Built with the current number of rows, so the new columns fit whatever edits
                // came before.
                std::unique_ptr<TargetWeightMatrix> more = randomTwm(m->rows, 2, targets, rng);
                m->appendSamples(*more);
                break;
            }
            }
            // Refreshes the row medians after about half of the steps, so edits meet both a filled
            // and an outdated cache.
            if (rng() % 2)
                m->rowMedians();
        }
        rowsGot.push_back(m->rowMedians());
        colsGot.push_back(m->columnMedians());
        ASSERT_EQ(m->sampleNames.size(), static_cast<size_t>(m->cols));
        ASSERT_EQ(m->targets.size(), static_cast<size_t>(m->rows));
        states.push_back(std::move(m));
    }
    // All states go to numpy in one call, which avoids starting Python for every round.
    nlohmann::json ms = nlohmann::json::array();
    for (auto& m : states)
        ms.push_back(matrixJson(*m));
    nlohmann::json want = numpyModel("medians", ms)["result"];
    for (size_t s = 0; s < states.size(); ++s) {
        EXPECT_EQ(rowsGot[s], want[s]["rows"].get<std::vector<double>>()) << "state " << s;
        EXPECT_EQ(colsGot[s], want[s]["cols"].get<std::vector<double>>()) << "state " << s;
    }
}

TEST(TargetWeightMatrix, KeepsValidMediansWithoutRecomputing)
{
    std::mt19937 rng(2);
    Targets targets(6);
    std::unique_ptr<TargetWeightMatrix> m = randomTwm(6, 5, targets, rng);
    std::vector<double> rows = m->rowMedians();
    m->columnMedians();
    // Later checks compare with these counts, taken once both caches are filled.
    long rowCalls = m->rowMedianComputations, colCalls = m->columnMedianComputations;
    // Removing a row only drops that row's median, so the other row medians stay valid; each
    // column loses a value, so the column medians must be computed again.
    m->removeRow(2);
    rows.erase(rows.begin() + 2);
    EXPECT_EQ(m->rowMedians(), rows);
    EXPECT_EQ(m->rowMedianComputations, rowCalls) << "row medians were recomputed";
    m->columnMedians();
    EXPECT_GT(m->columnMedianComputations, colCalls);
    std::unique_ptr<TargetWeightMatrix> copy = m->clone();
    copy->rowMedians();
    // The copy's counter starts at 0 and stays there, because the source's row medians were valid
    // when it was cloned.
    EXPECT_EQ(copy->rowMedianComputations, 0) << "a valid cache is copied";

    TargetWeightMatrix zeros(2, 2);
    EXPECT_EQ(zeros.rowMedians(), std::vector<double>(2, 0.0));
    EXPECT_EQ(zeros.columnMedians(), std::vector<double>(2, 0.0));
    // A new matrix holds zeros and its medians are known to be 0, so neither accessor computes
    // anything.
    EXPECT_EQ(zeros.rowMedianComputations + zeros.columnMedianComputations, 0);

    // Two rows of length zero: a row median over no values throws, while the column mean over no
    // rows below gives NaN.
    std::vector<std::unique_ptr<double[]>> emptyRows;
    emptyRows.emplace_back(new double[0]);
    emptyRows.emplace_back(new double[0]);
    TargetWeightMatrix noColumns(2, 0, std::move(emptyRows));
    try {
        noColumns.rowMedians();
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Failed to perform array partition.");
    }
    TargetWeightMatrix noRows(0, 3);
    EXPECT_TRUE(std::isnan(noRows.columnMeans()[0]));
}

TEST(TargetWeightMatrix, SelectsTargetsByName)
{
    std::mt19937 rng(4);
    Targets targets(5);
    std::unique_ptr<TargetWeightMatrix> m = randomTwm(4, 3, targets, rng);
    m->targets.resize(4);
    // Copied out first, because selectTargets rebuilds the rows.
    std::vector<double> row1(m->row(1), m->row(1) + 3);
    Targets other(1);
    TargetRecordStore extra;
    const IntervalEntry* absent = extra.add("chr9", 1, 2, "nowhere");
    // The result has one row per listed target, in list order. Only the first listing of a target
    // receives its values; the repeat and the unknown target get rows of zeros.
    m->selectTargets({targets.list[1], targets.list[1], absent});
    ASSERT_EQ(m->rows, 3);
    EXPECT_EQ(std::vector<double>(m->row(0), m->row(0) + 3), row1);
    EXPECT_EQ(std::vector<double>(m->row(1), m->row(1) + 3), std::vector<double>(3, 0.0)) << "second listing";
    EXPECT_EQ(std::vector<double>(m->row(2), m->row(2) + 3), std::vector<double>(3, 0.0));
    EXPECT_EQ(m->rowMedians().size(), 3u);

    std::unique_ptr<TargetWeightMatrix> n = randomTwm(5, 2, targets, rng);
    std::vector<const IntervalEntry*> reversed(targets.list.rbegin(), targets.list.rend());
    EXPECT_TRUE(n->sameTargets(reversed, false));
    EXPECT_FALSE(n->sameTargets(reversed, true));
    EXPECT_TRUE(n->sameTargets(targets.list, true));
    // Shares name, contig and start with t0 but ends at 51 instead of 50, so a comparison by name
    // alone would call them equal.
    const IntervalEntry* moved = extra.add("chr1", 0, 51, "t0");
    std::vector<const IntervalEntry*> shifted = targets.list;
    shifted[0] = moved;
    EXPECT_FALSE(n->sameTargets(shifted, false));
    // Removing a sample that does not exist changes nothing and does not throw.
    n->removeSample("none");
    EXPECT_EQ(n->cols, 2);
    n->removeSample("s0");
    EXPECT_EQ(n->sampleNames, std::vector<std::string>{"s1"});
}

}  // namespace
