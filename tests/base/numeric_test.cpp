/*
 * Checks log10 tables and sums, binomial and rank-sum statistics and inverse error functions
 * against closed forms, the C library and scipy. The log10 tables are shared by the whole process
 * and grow on request, so a test may find them already enlarged by an earlier one, and two tests
 * read them from other threads during growth. For scipy, each case is gathered as a line of text
 * beside our own result; the lines go through a scratch file to a Python script, and its answers
 * are matched by position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/numeric.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

// Runs the scipy reference script over the given cases, one value per case.
std::vector<double> reference(const std::vector<std::string>& cases)
{
    ScratchDir dir("numeric");
    std::string text;
    for (const auto& c : cases)
        text += c + "\n";
    writeWhole(dir.path("cases"), text);
    // The script takes the cases on standard input and must answer in the same order, because the
    // caller pairs answers with cases by index.
    std::string cmd = "/usr/bin/python3 " + sourcePath("tests/base/numeric_reference.py") + " < " + dir.path("cases");
    std::vector<double> out;
    // strtod also reads inf and nan, so infinite reference values survive the trip through text.
    for (const std::string& line : splitLines(runCommand(cmd)))
        out.push_back(strtod(line.c_str(), nullptr));
    // ASSERT needs a function returning void, so a wrong count is just recorded here and the
    // caller checks it again before indexing.
    EXPECT_EQ(out.size(), cases.size());
    return out;
}

// Samples as tie groups {count in 1, count in 2} over ascending values.
std::vector<std::pair<int, int>> tieGroups(const std::vector<int>& x, const std::vector<int>& y)
{
    // The map sorts the values and gives one missing from a sample a zero count there: x = {1, 1,
    // 3} and y = {1, 2} yield {2, 1}, {0, 1}, {1, 0}.
    std::map<int, std::pair<int, int>> g;
    for (int v : x)
        ++g[v].first;
    for (int v : y)
        ++g[v].second;
    std::vector<std::pair<int, int>> out;
    for (const auto& e : g)
        out.push_back(e.second);
    return out;
}

std::string joinSamples(const std::vector<int>& x, const std::vector<int>& y)
{
    std::ostringstream s;
    for (int v : x)
        s << " " << v;
    s << " /";
    for (int v : y)
        s << " " << v;
    return s.str();
}

}  // namespace

TEST(Numeric, TablesAndEdgeCases)
{
    const double inf = INFINITY;
    EXPECT_DOUBLE_EQ(approxSumLog10(0, 0), std::log10(2.0));
    // -inf is the logarithm of zero, so the other operand comes back unchanged.
    EXPECT_EQ(approxSumLog10(-inf, 5), 5);
    EXPECT_EQ(approxSumLog10(0, -8), 0);
    // With table steps of 0.0001, a difference of 7.99996 lies at 79999.6 and is rounded to entry
    // 80000; a difference of 8 already returns the larger operand alone.
    EXPECT_EQ(approxSumLog10(0, -7.99996), numericTables().jacobianTable[80000]);
    EXPECT_TRUE(std::isnan(approxSumLog10(NAN, 1)));
    EXPECT_TRUE(std::isnan(approxSumLog10f(1, NAN)));
    EXPECT_EQ(log10Cached(0), -inf);
    EXPECT_TRUE(std::isnan(log10Cached(-1)));
    // lgamma(202) is ln(201!), and 0.4342944819032518 is log10(e), which turns it into a base-10
    // logarithm.
    EXPECT_DOUBLE_EQ(log10Factorial(201), std::lgamma(202.0) * 0.4342944819032518);
    double factorial200 = 0;
    for (int i = 2; i <= 200; ++i)
        factorial200 += std::log10(static_cast<double>(i));
    EXPECT_DOUBLE_EQ(log10Factorial(200), factorial200);
    EXPECT_TRUE(std::isnan(log10BinomialCoefficient(5, 6)));
    // The last argument is a log10 probability, so 0.5 would mean a probability above 1.
    EXPECT_TRUE(std::isnan(log10BinomialProbability(4, 2, 0.5)));
    EXPECT_EQ(numericTables().phredProbTable[20], std::pow(10.0, -2.0));
    // Qualities 40 and 30 mean error rates of 0.0001 and 0.001, which gives 1 - 0.0011 = 0.9989.
    EXPECT_DOUBLE_EQ(numericTables().matchProbTable[matchProbIndex(30, 40)],
                     1 - (std::pow(10.0, -4.0) + std::pow(10.0, -3.0)));

    std::vector<double> v{0, 0};
    normalizeFromLog10(v);
    EXPECT_DOUBLE_EQ(v[0], 0.5);
    EXPECT_DOUBLE_EQ(v[1], 0.5);
    v = {0, 0};
    // The first flag leaves the result in log10, here log10(0.5); the second, used below, just
    // subtracts the maximum, so {-1, -3} becomes {0, -2}.
    normalizeFromLog10(v, true);
    EXPECT_NEAR(v[0], -0.30103, 1e-5);
    v = {-1, -3};
    normalizeFromLog10(v, false, true);
    EXPECT_EQ(v, (std::vector<double>{0, -2}));
    EXPECT_EQ(log10SumLog10(v, 0, 0), -inf);

    // When all values fall into one tie group the ranks tell nothing apart, and the result is 0
    // for large and small samples alike; an empty sample gives NaN.
    EXPECT_EQ(rankSumTest(0, 12, 15, {{12, 15}}), 0);
    EXPECT_EQ(rankSumTest(0, 3, 4, {{3, 4}}), 0);
    EXPECT_TRUE(std::isnan(rankSumTest(0, 0, 4, {{0, 4}})));
    EXPECT_EQ(inverseErfc(1), 0);
    EXPECT_EQ(inverseErfc(0), inf);
    EXPECT_EQ(inverseErfc(2), -inf);
    EXPECT_NEAR(inverseErf(0.5), 0.4769362762, 1e-10);
    EXPECT_EQ(kInverseErfcHalf, inverseErfc(0.5));
}

TEST(Numeric, GrowthWhileReading)
{
    std::thread reader([] {
        for (int i = 0; i < 200000; ++i)
            ASSERT_DOUBLE_EQ(log10Cached(100), 2.0);
    });
    // The last step asks for 4900, hence the bound checked after the join; the sizes may be larger
    // if another test grew the tables first.
    for (int n = 300; n < 5000; n += 100) {
        growLog10Tables(n);
        growLog10TablesF(n);
    }
    reader.join();
    EXPECT_GE(log10TableSize(), 4900);
    EXPECT_GE(log10TableSizeF(), 4900);
    EXPECT_NEAR(log10Factorial(4000), std::lgamma(4001.0) * 0.4342944819032518, 1e-9);
    EXPECT_NEAR(log10Factorialf(3000), std::lgamma(3001.0) * 0.4342944819032518, 1e-1);
}

// Readers ask for the entries just past the size they last saw while another
// thread grows the tables in small steps: a lookup that pairs the new size
// with the old array reads past that array's end and gets a wrong value.
// Worth running under ThreadSanitizer too, where threads interleave
// differently.
TEST(Numeric, LookupsAtTheGrowingEdge)
{
    constexpr int kSteps = 400, kStep = 8, kReaders = 3;
    // Earlier tests may have left the two tables at different sizes; starting from the larger one
    // and growing both puts them at a common edge.
    std::atomic<int> edge{std::max(log10TableSize(), log10TableSizeF())};
    std::atomic<bool> done{false};
    std::atomic<long> wrong{0}, lookups{0};
    growLog10Tables(edge);
    growLog10TablesF(edge);
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&] {
            long bad = 0, seen = 0;
            while (!done.load(std::memory_order_relaxed)) {
                // Relaxed loads order nothing between the threads, so the lookups have to rely on
                // the tables' own synchronisation, and ThreadSanitizer can still see a race there.
                int from = edge.load(std::memory_order_relaxed);
                for (int n = from; n < from + kStep; ++n, ++seen) {
                    double exact = std::log10(static_cast<double>(n));
                    int sign;  // lgamma_r: std::lgamma writes the global signgam
                    double fact = lgamma_r(n + 1.0, &sign) * 0.4342944819032518;
                    bad += log10Cached(n) != exact;
                    bad += log10Cachedf(n) != static_cast<float>(exact);
                    // Written as a negated "less than" so that a NaN counts as wrong too.
                    bad += !(std::fabs(log10Factorial(n) - fact) < 1e-6 * fact);
                    bad += !(std::fabs(log10Factorialf(n) - fact) < 1e-3 * fact);
                }
            }
            wrong += bad;
            lookups += seen;
        });
    for (int i = 1; i <= kSteps; ++i) {
        int n = edge.load() + kStep;
        // Both tables grow before the new edge is published, so readers working from the previous
        // edge look up entries that appear at that very moment.
        growLog10Tables(n);
        growLog10TablesF(n);
        edge.store(n);
    }
    done = true;
    EXPECT_EQ(log10TableSize(), edge.load());
    for (auto& t : readers)
        t.join();
    EXPECT_EQ(wrong.load(), 0) << "of " << lookups.load() << " lookups";
}

TEST(Numeric, ApproxSumIsCloseToExact)
{
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-20, 5);
    for (int i = 0; i < 100000; ++i) {
        double a = u(rng), b = u(rng);
        double exact = std::log10(std::pow(10.0, a) + std::pow(10.0, b));
        // Rounding a difference to the nearest 0.0001 shifts it by at most 0.00005, and the sum
        // changes at most half as fast, so the table error stays near 0.000025.
        ASSERT_NEAR(approxSumLog10(a, b), exact, 1e-4) << a << " " << b;
        ASSERT_NEAR(approxSumLog10f(static_cast<float>(a), static_cast<float>(b)), exact, 2e-4);
    }
}

TEST(Numeric, AgreesWithScipy)
{
    std::vector<std::string> cases;
    std::vector<double> ours;
    char buf[128];
    for (double x :
         {1e-300, 1e-10, 0.1, 0.5, -0.5, 0.79, 0.8, 0.80001, 0.9, 0.9975, 0.99751, 0.999999, 1 - 1e-12, -0.95}) {
        // Seventeen significant digits carry a double through text unchanged, so both sides
        // compute from the same argument.
        snprintf(buf, sizeof(buf), "erfinv %.17g", x);
        cases.push_back(buf);
        ours.push_back(inverseErf(x));
    }
    for (double y : {1e-300, 1e-100, 4e-16, 6e-16, 1e-5, 0.002, 0.0025, 0.1, 0.2, 0.5, 1.3, 1.9, 1.99999, 2 - 1e-12}) {
        snprintf(buf, sizeof(buf), "erfcinv %.17g", y);
        cases.push_back(buf);
        ours.push_back(inverseErfc(y));
    }
    for (auto t : {std::make_tuple(10, 3, -0.5), std::make_tuple(100, 1, -2.0), std::make_tuple(1000, 500, -0.30103),
                   std::make_tuple(250, 0, -0.01), std::make_tuple(40, 40, -1e-3)}) {
        snprintf(buf, sizeof(buf), "binom %d %d %.17g", std::get<0>(t), std::get<1>(t), std::get<2>(t));
        cases.push_back(buf);
        ours.push_back(log10BinomialProbability(std::get<0>(t), std::get<1>(t), std::get<2>(t)));
    }
    // Cases from this index on are rank-sum tests, which get their own tolerance below.
    size_t rankStart = cases.size();
    std::mt19937 rng(11);
    for (int i = 0; i < 40; ++i) {
        bool small = i % 2 == 0;
        // Sizes of 1 to 9 go to the script's "exact" cases, sizes of 10 to 39 to its "mwz" cases.
        int n1 = small ? 1 + rng() % 9 : 10 + rng() % 30;
        int n2 = small ? 1 + rng() % 9 : 10 + rng() % 30;
        int range = 3 + rng() % 40;  // small ranges give many ties
        std::vector<int> x(n1), y(n2);
        for (int& v : x)
            v = rng() % range;
        for (int& v : y)
            v = rng() % range + static_cast<int>(i % 3);
        int direction = small ? 0 : static_cast<int>(i % 3) - 1;
        std::vector<std::pair<int, int>> g = tieGroups(x, y);
        // Skipped before either list is extended, so that cases and ours stay in step.
        if (g.size() == 1)
            continue;
        if (small) {
            snprintf(buf, sizeof(buf), "exact %d %d", n1, n2);
        } else {
            snprintf(buf, sizeof(buf), "mwz %d %d %d", n1, n2, direction);
        }
        cases.push_back(buf + joinSamples(x, y));
        ours.push_back(rankSumTest(direction, n1, n2, g));
    }
    std::vector<double> want = reference(cases);
    ASSERT_EQ(want.size(), ours.size());
    for (size_t i = 0; i < want.size(); ++i) {
        double tol = i < rankStart ? 1e-14 * std::max(1.0, std::fabs(want[i])) : 1e-9;
        // rfind with position 0 tests for a prefix; binomial results get a wider tolerance than
        // the error functions.
        if (i < rankStart && cases[i].rfind("binom", 0) == 0)
            tol = 1e-9 * std::max(1.0, std::fabs(want[i]));
        // The difference of two infinities is NaN, which no tolerance accepts, so they are
        // compared for equality.
        if (std::isinf(want[i]))
            EXPECT_EQ(ours[i], want[i]) << cases[i];
        else
            EXPECT_NEAR(ours[i], want[i], tol) << cases[i];
    }
}
