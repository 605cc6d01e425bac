/*
 * Checks medians, percentiles, standard deviations and the selection underneath them. statArrays
 * supplies fixed and seeded inputs whose results are compared with numpyModel, while other cases
 * carry answers worked out by hand. Selection and partitioning are also compared with std::sort,
 * both for the value they return and for the values they leave in the array. Since selection
 * reorders its input, the tests work on copies and compare sorted contents afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "algo/cnv/orderstats.h"
#include "cnvtestkit.h"

namespace {

std::vector<std::vector<double>> statArrays()
{
    // A fixed seed keeps the arrays, and so the trace numbers in a failure, the same from run to
    // run.
    std::mt19937 rng(7);
    std::vector<std::vector<double>> arrays = {
        {4.5},
        {2, 9},
        {5, 1, 3},
        {5, 1, 3, 2},
        {7, 7, 7, 7, 7, 7},
        {1, 2, 1, 2, 2, 1, 1},
        {-3.5, 1e15, 0, -0.0, 2.25, 8},
        {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
    };
    // Heavy ties: few distinct values among many.
    for (int n : {31, 64, 257}) {
        // Values are limited to 0, 0.5, 1 and 1.5, so even the 31-element array must repeat some
        // of them many times.
        std::vector<double> a;
        std::uniform_int_distribution<int> pick(0, 3);
        for (int i = 0; i < n; ++i)
            a.push_back(pick(rng) * 0.5);
        arrays.push_back(a);
    }
    std::normal_distribution<double> g(0, 10);
    for (int n : {100, 101}) {
        std::vector<double> a;
        for (int i = 0; i < n; ++i)
            a.push_back(g(rng));
        arrays.push_back(a);
    }
    return arrays;
}

TEST(OrderStats, AgreeWithNumpy)
{
    std::vector<std::vector<double>> arrays = statArrays();
    nlohmann::json out = numpyModel("stats", arrays);
    std::vector<double> percents = out["percents"].get<std::vector<double>>();
    for (size_t c = 0; c < arrays.size(); ++c) {
        const std::vector<double>& a = arrays[c];
        const nlohmann::json& want = out["result"][c];
        int n = static_cast<int>(a.size());
        SCOPED_TRACE("array " + std::to_string(c) + " of " + std::to_string(n));
        std::vector<double> work = a;
        // A median is one element or the mean of two, so it is compared exactly; percentiles
        // interpolate and get a tolerance.
        EXPECT_EQ(medianOf(work.data(), n, false), want["median"].get<double>());
        EXPECT_EQ(work, a) << "inPlace false changed the array";
        EXPECT_EQ(medianOfCopy(a.data(), n), want["median"].get<double>());
        EXPECT_EQ(medianOfVector(a, n), want["median"].get<double>());
        for (size_t p = 0; p < percents.size(); ++p) {
            double expected = want["percentiles"][p].get<double>();
            EXPECT_TRUE(closeTo(percentileOf(work.data(), n, false, percents[p]), expected, 1e-12))
                << "percentile " << percents[p] << " gives " << percentileOf(work.data(), n, false, percents[p])
                << ", numpy " << expected;
            EXPECT_TRUE(closeTo(percentileOfVector(a, n, percents[p]), expected, 1e-12));
        }
        EXPECT_EQ(work, a);
        // The sum of squares is divided by n - 1, so a single value gives 0 / 0 and the result is
        // NaN.
        if (n > 1)
            EXPECT_TRUE(closeTo(standardDeviation(a.data(), n), want["sd"].get<double>(), 1e-14));
        else
            EXPECT_TRUE(std::isnan(standardDeviation(a.data(), n)));
        // With inPlace true the array may be reordered, so this follows the checks that need work
        // unchanged. Sorting both arrays then ignores order and shows a lost or duplicated value.
        double inPlace = medianOf(work.data(), n, true);
        EXPECT_EQ(inPlace, want["median"].get<double>());
        std::sort(work.begin(), work.end());
        std::vector<double> sorted = a;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(work, sorted) << "in-place selection lost or made values";
    }
}

TEST(OrderStats, KnownValues)
{
    std::vector<double> a = {5, 1, 3, 2};
    EXPECT_EQ(medianOf(a.data(), 4, false), 2.5);
    std::vector<double> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // The position is p / 100 * (n + 1), counted from 1: 0.25 * 11 = 2.75, so the result lies
    // three quarters of the way from 2 to 3.
    EXPECT_EQ(percentileOf(ten.data(), 10, false, 25), 2.75);
    std::vector<double> four = {1, 2, 3, 4};
    // With four values, 10 % gives position 0.5 and 90 % gives 4.5. Positions outside 1 to 4 are
    // clamped to the smallest or largest value, which also covers percentages below 0 and above
    // 100.
    struct {
        double p, want;
    } cases[] = {{50, 2.5}, {10, 1}, {90, 4}, {100, 4}, {250, 4}, {0, 1}, {-5, 1}};
    for (auto c : cases)
        EXPECT_EQ(percentileOf(four.data(), 4, false, c.p), c.want) << c.p;
    std::vector<double> sd = {2, 4, 4, 4, 5, 5, 7, 9};
    // The mean is 5 and the squared differences add up to 32, divided by 8 - 1.
    EXPECT_DOUBLE_EQ(standardDeviation(sd.data(), 8), std::sqrt(32.0 / 7));
    EXPECT_EQ(standardDeviation(sd.data(), 0), 0);
}

// Random arrays of few distinct values against a sort, every k: the
// partition must keep every value and place the k-th exactly.
TEST(OrderStats, SelectKthMatchesSort)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 400; ++round) {
        int n = 1 + static_cast<int>(rng() % 60);
        int distinct = 1 + static_cast<int>(rng() % 6);
        std::vector<double> a;
        for (int i = 0; i < n; ++i)
            a.push_back(static_cast<double>(rng() % static_cast<unsigned>(distinct)));
        std::vector<double> sorted = a;
        std::sort(sorted.begin(), sorted.end());
        for (int k = 0; k < n; ++k) {
            // Each k needs a fresh copy, since the previous selection has reordered its array. The
            // range end n is exclusive and k counts from 0.
            std::vector<double> w = a;
            ASSERT_EQ(selectKth(w.data(), 0, n, k), sorted[static_cast<size_t>(k)]) << "round " << round;
            std::sort(w.begin(), w.end());
            ASSERT_EQ(w, sorted);
        }
        for (int pivot = 0; pivot < n; ++pivot) {
            std::vector<double> w = a;
            // Unlike selectKth, partitionArray takes an inclusive right bound. It returns the
            // index where the pivot's value ends up; values equal to the pivot may stand on either
            // side.
            int p = partitionArray(w.data(), 0, n - 1, pivot);
            double v = a[static_cast<size_t>(pivot)];
            ASSERT_EQ(w[static_cast<size_t>(p)], v);
            for (int i = 0; i < n; ++i)
                ASSERT_TRUE(i < p   ? w[static_cast<size_t>(i)] <= v
                            : i > p ? w[static_cast<size_t>(i)] >= v
                                    : true)
                    << "round " << round << " pivot " << pivot << " index " << i;
        }
    }
}

TEST(OrderStats, NaNAndEmpty)
{
    double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> a = {1, nan, 3, 2, 5};
    // Repeating the calls shows an answer that would change from one call to the next.
    for (int i = 0; i < 20; ++i) {
        EXPECT_TRUE(std::isnan(medianOf(a.data(), 5, false)));
        EXPECT_TRUE(std::isnan(percentileOf(a.data(), 5, false, 30)));
    }
    // The unary plus turns each lambda into a plain function pointer, giving the list one element
    // type. The cases are two empty arrays, k at the exclusive end, and k before the start.
    for (auto call :
         {+[](double* p) { return medianOf(p, 0, false); }, +[](double* p) { return percentileOf(p, 0, false, 50); },
          +[](double* p) { return selectKth(p, 0, 3, 3); }, +[](double* p) { return selectKth(p, 1, 3, 0); }}) {
        double three[3] = {1, 2, 3};
        try {
            call(three);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Failed to perform array partition.");
        }
    }
}

TEST(OrderStats, RowDeviations)
{
    RowMajorMatrix m(2, 4);
    double values[] = {1, 2, 3, 4, 2, 2, 2, 2};
    std::copy(values, values + 8, m.data());
    std::unique_ptr<double[]> sd = m.rowDeviations(true), var = m.rowDeviations(false);
    EXPECT_DOUBLE_EQ(sd[0], std::sqrt(5.0 / 3));
    // The flag chooses between deviation and variance. Row 0 has mean 2.5 and squared differences
    // adding up to 5, divided by 4 - 1.
    EXPECT_DOUBLE_EQ(var[0], 5.0 / 3);
    EXPECT_EQ(sd[1], 0);
}

}  // namespace
