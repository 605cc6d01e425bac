/*
 * Checks the numeric parts beneath a segmentation one at a time: signal preparation, value ranges,
 * arc statistics, permutation p-values and stopping tables. Signals are built in memory on targets
 * from a small helper, and many results are compared with a Python model that gets the same input
 * and computes its own answer. Floating-point results are allowed a tolerance of 1e-9, while
 * tables and counts of random draws must match exactly. Segments point to their owner and the
 * owner to the caller's values, so each test declares these first and keeps them alive.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

#include "algo/cnv/segments.h"
#include "algo/cnv/stoppingboundary.h"
#include "algo/cnv/targetweightmatrix.h"
#include "cnvtestkit.h"

namespace {

// Targets on contigs of the given run lengths.
struct Signal {
    TargetRecordStore store;
    std::vector<const IntervalEntry*> targets;
    std::vector<int> runs;
    explicit Signal(const std::vector<int>& runLengths) : runs(runLengths)
    {
        for (size_t c = 0; c < runLengths.size(); ++c)
            for (int i = 0; i < runLengths[c]; ++i)
                targets.push_back(store.add("chr" + std::to_string(c + 1), static_cast<uint32_t>(100 * i),
                                            static_cast<uint32_t>(100 * i + 50), "t"));
    }
};

// How many numbers `used` has drawn since it started from `seed`.
int drawsMade(MTRandom& used, int seed)
{
    // Reading the next number moves the generator on, so it can't be used afterwards as if
    // untouched. After k draws this number is the one a fresh generator gives at index k, which
    // makes that index the count; -1 means no match within a million.
    double next = used.next();
    MTRandom fresh(seed);
    for (int i = 0; i < 1000000; ++i)
        if (fresh.next() == next)
            return i;
    return -1;
}

TEST(SegmentSignal, AgreesWithNumpy)
{
    std::mt19937 rng(12);
    std::normal_distribution<double> g(0, 0.2);
    std::vector<std::vector<int>> layouts = {{60}, {30, 1, 40}, {1, 1, 25, 3}, {100, 50}};
    for (const std::vector<int>& runs : layouts) {
        Signal s(runs);
        std::vector<double> v;
        // Outliers of about 3 and of -2.5 are mixed in to give the smoothing something to change.
        // The other values are rounded to steps of 0.05, so ties occur as well.
        for (size_t i = 0; i < s.targets.size(); ++i)
            v.push_back(i % 17 == 5 ? 3 + g(rng) : i % 23 == 7 ? -2.5 : std::round(g(rng) * 20) / 20);
        Segments seg(s.targets, v.data());
        seg.setParameters(2, 10000, 25, 200, "", 0.01, 0.05, 0.05, 0.05, 3.7);
        // The 3.7 passed in is cut to a whole number, not rounded.
        EXPECT_EQ(seg.undoSD, 3);
        ASSERT_EQ(seg.contigRuns.size(), runs.size());
        nlohmann::json want =
            pythonModel("segment_model.py", "signal", {{"values", v}, {"runs", runs}, {"trim", 0.05}})["result"];
        // Both SDs are taken before smoothOutliers, which changes the values they are computed
        // from.
        EXPECT_TRUE(closeTo(seg.trimmedSD(-1), want["sd"].get<double>(), 1e-9));
        EXPECT_TRUE(closeTo(seg.trimmedSD(0.025), want["sd025"].get<double>(), 1e-9));
        seg.smoothOutliers();
        std::vector<double> smoothed = want["smoothed"].get<std::vector<double>>();
        ASSERT_EQ(seg.values.size(), smoothed.size());
        for (size_t i = 0; i < smoothed.size(); ++i)
            EXPECT_TRUE(closeTo(seg.values[i], smoothed[i], 1e-9))
                << i << ": " << seg.values[i] << " vs " << smoothed[i];
        // Smoothing works on the object's own values; rawValues still points to the caller's
        // array.
        EXPECT_EQ(seg.rawValues, v.data());
    }
}

TEST(SegmentSignal, Log2TransformDropsNonPositiveValues)
{
    Signal s({3, 2});
    std::vector<double> all = {1, 2, 4, 8, 0.5};
    Segments positive(s.targets, all.data());
    positive.log2Transform();
    EXPECT_EQ(positive.values, (std::vector<double>{0, 1, 2, 3, -1}));
    EXPECT_EQ(positive.numValues, 5);
    std::vector<double> some = {1, 0, 4, -2, NAN};
    Segments mixed(s.targets, some.data());
    mixed.log2Transform();
    // The values 0, -2 and NaN have no usable log2 and go together with their targets, so values
    // and targets stay parallel. rawValues still points to the full input, so after a drop its
    // indices no longer match those of values.
    EXPECT_EQ(mixed.values, (std::vector<double>{0, 2}));
    EXPECT_EQ(mixed.numValues, 2);
    ASSERT_EQ(mixed.targets.size(), 2u);
    EXPECT_EQ(mixed.targets[1], s.targets[2]);
    EXPECT_EQ(mixed.rawValues, some.data());
}

TEST(SegmentSignal, ValueAtAndRanges)
{
    Signal s({10});
    std::vector<double> v = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    Segments owner(s.targets, v.data());
    Segment seg("chr1", 2, 6, &owner);
    EXPECT_EQ(seg.valueAt(5), 5);
    // The range 2-6 excludes its end, so 1 and 6 are the nearest indices outside it on either
    // side.
    for (int bad : {1, 6})
        try {
            seg.valueAt(bad);
            ADD_FAILURE() << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Subsegment signal index should be between start and end points.");
        }
    // The changed number marks the segment's own copy, so the next checks can tell a kept copy
    // from one taken afresh from the owner.
    seg.values[0] = -1;  // as a test centres it
    seg.setRange(2, 4);
    EXPECT_EQ(seg.valueAt(2), -1) << "same start, shorter: the copy stays";
    seg.setRange(3, 4);
    EXPECT_EQ(seg.valueAt(3), 3);
    Segment empty(&owner);
    // The range is set so that index 0 passes the bounds check and the missing values are what
    // gets reported.
    empty.start = 0;
    empty.end = 1;
    try {
        empty.valueAt(0);
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "No valid signal is available.");
    }
}

// 1000 signals against a brute-force search over every arc.
TEST(ArcStatistics, MatchBruteForce)
{
    std::mt19937 rng(31);
    std::normal_distribution<double> g(0, 1);
    std::vector<int> sizes = {4, 5, 9, 17, 33, 49, 50, 51, 64, 99, 100, 101, 150, 201, 300};
    Signal s({300});
    std::vector<double> zeros(300, 0.0);
    Segments owner(s.targets, zeros.data());
    struct Case {
        int n, minWidth, k;
        double maxArc, hybrid;
        std::vector<double> x;
        double tss;
    };
    std::vector<Case> cases;
    nlohmann::json input = nlohmann::json::array();
    for (int c = 0; c < 1000; ++c) {
        Case t;
        // The first 150 signals go through the 15 listed sizes ten times; the others get a random
        // size from 4 to 300.
        t.n = c < static_cast<int>(sizes.size()) * 10 ? sizes[static_cast<size_t>(c) % sizes.size()]
                                                      : 4 + static_cast<int>(rng() % 297);
        t.minWidth = 1 + static_cast<int>(rng() % 4);
        t.k = std::max(t.minWidth, std::min(25, (t.n - 1) / 4));
        std::vector<double> v;
        int step = static_cast<int>(rng() % static_cast<unsigned>(t.n));
        for (int i = 0; i < t.n; ++i) {
            double x = c % 3 == 0 ? std::round(g(rng)) : g(rng);  // ties in every third
            v.push_back(x + (i >= step ? 1.5 : 0) + (i == t.n / 3 && c % 5 == 0 ? 6 : 0));
        }
        double mean = 0;
        for (double x : v)
            mean += x;
        mean /= t.n;
        t.tss = 0;
        // Each signal is centred first, so tss is the sum of squares about its mean. The segment
        // gets both as fields and must be given a matching pair.
        for (double& x : v) {
            x -= mean;
            t.tss += x * x;
        }
        Segment seg("chr1", 0, t.n, &owner, v);
        seg.minWidth = t.minWidth;
        seg.tss = t.tss;
        t.maxArc = seg.maxArc()->statistic;
        // The hybrid search is compared only for signals longer than 4k, and NaN marks the ones
        // left out. With n = 9 and minWidth 4, k is 4 and 9 is not above 16, so that signal is
        // skipped.
        t.hybrid = t.n > 4 * t.k ? seg.hybridMaxStatistic(t.k) : NAN;
        t.x = v;
        input.push_back({{"x", v}, {"tss", t.tss}, {"minWidth", t.minWidth}, {"k", t.k}});
        cases.push_back(t);
    }
    // All signals go to the model in one call, and the results come back in the order they were
    // added.
    nlohmann::json want = pythonModel("segment_model.py", "arcs", input)["result"];
    int hybridCompared = 0;
    for (size_t c = 0; c < cases.size(); ++c) {
        const Case& t = cases[c];
        EXPECT_TRUE(closeTo(t.maxArc, want[c]["max"].get<double>(), 1e-9))
            << "signal " << c << " n " << t.n << " minWidth " << t.minWidth << ": " << t.maxArc << " vs "
            << want[c]["max"].get<double>();
        if (!std::isnan(t.hybrid)) {
            ++hybridCompared;
            EXPECT_TRUE(closeTo(t.hybrid, want[c]["hybrid"].get<double>(), 1e-9))
                << "signal " << c << " n " << t.n << " k " << t.k << ": " << t.hybrid << " vs "
                << want[c]["hybrid"].get<double>();
        }
    }
    // Guards against a change in the sizes that would leave the hybrid search nearly untested.
    EXPECT_GT(hybridCompared, 500);
}

TEST(ArcStatistics, DrawsAndShortcuts)
{
    Signal s({40});
    std::vector<double> v(40);
    for (int i = 0; i < 40; ++i)
        v[static_cast<size_t>(i)] = i < 20 ? 0 : 1 + 0.01 * (i % 3);
    Segments owner(s.targets, v.data());
    Segment seg("chr1", 0, 40, &owner);
    MTRandom random(25);
    seg.permute(v.data(), random);
    // Permuting 40 values takes 40 draws. Sorted, the result must equal the input, so values are
    // moved and none is lost or repeated.
    EXPECT_EQ(drawsMade(random, 25), 40);
    std::vector<double> sorted = seg.values;
    std::sort(sorted.begin(), sorted.end());
    std::vector<double> original = v;
    std::sort(original.begin(), original.end());
    EXPECT_EQ(sorted, original);

    seg.nperm = 7;
    MTRandom r1(25);
    // A side with a single value gives 1, and a very clear step gives 0, without any permutation;
    // the check of the draws below confirms that the generator was not touched.
    EXPECT_EQ(seg.changePointPValue(1, 30, v.data(), r1), 1);
    EXPECT_EQ(seg.changePointPValue(30, 1, v.data(), r1), 1);
    EXPECT_EQ(seg.changePointPValue(20, 20, v.data(), r1), 0) << "t > 25 with 10 or more a side";
    EXPECT_EQ(drawsMade(r1, 25), 0);
    std::vector<double> noisy = {0.3, -0.2, 0.1, 0.5, -0.4, 0.2, 0.0, -0.1, 0.4, -0.3, 0.2, 0.1};
    MTRandom r2(25);
    double p = seg.changePointPValue(9, 3, noisy.data(), r2);
    EXPECT_GE(p, 0);
    EXPECT_LE(p, 1);
    // Each of the 7 permutations draws just 3 numbers, the size of the smaller side, and not 12.
    // More or fewer draws would shift the random sequence for all later tests on the same
    // generator.
    EXPECT_EQ(drawsMade(r2, 25), 7 * 3);

    std::vector<double> flat(12, 0.0);
    Segment same("chr1", 0, 12, &owner, flat);
    // With no variance the statistic must be a plain 0, not the NaN of a division by zero.
    same.tss = 0;
    EXPECT_EQ(same.maxArc()->statistic, 0);
}

TEST(StoppingBoundary, AgreesWithScipyTranscription)
{
    const std::vector<int>& small = stoppingBoundary(1000, 0.05, 0.05);
    nlohmann::json want = pythonModel("segment_model.py", "boundary",
                                      {{"nperm", 1000}, {"alpha", 0.05}, {"eta", 0.05}, {"blocks", 51}})["result"];
    ASSERT_EQ(want["m"], 51);
    // The table is a triangle stored flat, with block b holding b entries. Here 1000 * 0.05 + 1 =
    // 51 blocks give 1326 entries; 10000 permutations at 0.01 give 101 blocks and 5151 entries.
    ASSERT_EQ(small.size(), 51u * 52 / 2);
    std::vector<int> flat;
    for (auto& block : want["blocks"])
        for (auto& e : block)
            flat.push_back(e.get<int>());
    EXPECT_EQ(small, flat);

    // The function returns a reference, so a copy is taken to show later that a call with other
    // parameters left the first table unchanged.
    std::vector<int> smallBefore = small;
    const std::vector<int>& big = stoppingBoundary(10000, 0.01, 0.05);
    ASSERT_EQ(big.size(), 5151u);
    EXPECT_EQ(big[0], 9500);
    nlohmann::json bigWant = pythonModel("segment_model.py", "boundary",
                                         {{"nperm", 10000}, {"alpha", 0.01}, {"eta", 0.05}, {"blocks", 5}})["result"];
    std::vector<int> head;
    for (auto& block : bigWant["blocks"])
        for (auto& e : block)
            head.push_back(e.get<int>());
    // Only the first five blocks, 15 entries, are compared with the model for the large table.
    EXPECT_EQ(std::vector<int>(big.begin(), big.begin() + static_cast<long>(head.size())), head);
    EXPECT_EQ(stoppingBoundary(1000, 0.05, 0.05), smallBefore) << "a second parameter set changed the first";
    EXPECT_EQ(tailProbability(3, 0.5, 100, 100, 1e-6), 0);
    EXPECT_GT(tailProbability(4, 0.1, 300, 100, 1e-6), 0);
}

// Two parameter sets filled at once on two threads each get their own table.
TEST(StoppingBoundary, ParameterSetsFillApart)
{
    std::vector<int> a, b;
    // Each thread copies its table into its own vector, and both are joined before the vectors are
    // read. The sizes, 41 and 31 blocks, would show a mix-up between the two.
    std::thread one([&] { a = stoppingBoundary(2000, 0.02, 0.05); });
    std::thread two([&] { b = stoppingBoundary(3000, 0.01, 0.05); });
    one.join();
    two.join();
    EXPECT_EQ(a.size(), 41u * 42 / 2);
    EXPECT_EQ(b.size(), 31u * 32 / 2);
    EXPECT_EQ(a, stoppingBoundary(2000, 0.02, 0.05));
}

}  // namespace
