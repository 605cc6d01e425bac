/*
 * Checks the score of a structural variant call, a sum of clamped linear ramps, first with
 * hand-computed values and then against a separate model. The two model tests write one case per
 * line to a scratch file, run the model over it and read back one number per case, so cases must
 * be written and compared in the same order. The first of them draws random inputs, the second
 * walks a full grid of ramp ends.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iomanip>
#include <random>
#include <sstream>
#include <vector>

#include "algo/TNsv/pipeline/qualscore.h"
#include "algo/TNsv/pipeline/svtestutil.h"
#include "common/files.h"
#include "common/scratchdir.h"

using namespace tnsv;

namespace {

// A ramp is 0 up to low, climbs in a straight line to its maximum at high and stays there; a
// negative maximum makes it a penalty. Ramp 3, for example, gives 0 at low, -15 halfway and -30
// from high on.
TEST(QualScore, RampTerms)
{
    const double maxima[10] = {11, 2, 14, -30, 32, 10, 10, 1, -30, 10};
    for (int i = 0; i < 10; ++i) {
        const QualScore::Ramp& r = pipelineQualScore.ramps[i];
        EXPECT_EQ(r.term(r.low), 0.0) << "ramp " << i;
        EXPECT_EQ(r.term(r.low - 1), 0.0) << "ramp " << i;
        EXPECT_NEAR(r.term(r.high), maxima[i], 1e-12) << "ramp " << i;
        EXPECT_NEAR(r.term(r.high + 1000), maxima[i], 1e-12) << "ramp " << i;
        EXPECT_NEAR(r.term((r.low + r.high) / 2), maxima[i] / 2, 1e-12) << "ramp " << i;
    }
}

TEST(QualScore, ScoreCases)
{
    const uint64_t zero[2] = {0, 0};
    EXPECT_NEAR(svScore(pipelineQualScore, zero, zero, zero, 6, 20, 20, 5, 0), 10, 1e-12);
    const uint64_t many[2] = {1000, 1000};
    EXPECT_NEAR(svScore(pipelineQualScore, zero, many, zero, 6, 20, 20, 5, 0), 32, 1e-12);
    // The distance term is 10 for every distance: the negation is unsigned.
    for (uint64_t d : {uint64_t(0), uint64_t(1), uint64_t(600), uint64_t(2147483647), ~uint64_t(0)}) {
        const uint64_t third[2] = {d, d};
        EXPECT_NEAR(svScore(pipelineQualScore, zero, zero, third, 0, 0, 0, 0, 0), 10, 1e-12) << d;
    }
    // Normal pairs pull the score to its floor of 0.
    const uint64_t normals[2] = {2, 2};
    EXPECT_EQ(svScore(pipelineQualScore, normals, zero, zero, 40, 40, 50, 10, 0), 0.0);
    // The sum is 56, which is 24 above the 32 checked before: the tumor counts and distances are
    // the same, and four more inputs at their high points add 11 + 2 + 10 + 1.
    EXPECT_NEAR(pipelineQualScore.insertionScore(0, 0, 1000, 1000, 0, 0, 40, 40, 50, 10, 0), 11 + 2 + 10 + 32 + 1,
                1e-12);
    // The second pair counts in tens: 19 pairs are 1 step.
    const uint64_t tumor[2] = {19, 40};
    EXPECT_NEAR(svScore(pipelineQualScore, zero, tumor, zero, 0, 0, 0, 0, 0), 10, 1e-12);
}

TEST(QualScore, RandomInputsAgainstModel)
{
    std::mt19937_64 rng(5);
    struct In {
        uint64_t v[6];
        double d[5];
    };
    std::vector<In> ins;
    const uint64_t edges[] = {0, 1, 2, 9, 10, 100, 600, 2147483647, ~uint64_t(0)};
    // Even cases draw counts below 300; odd cases draw from the edge values, so the limits of the
    // integer types are met too.
    for (int i = 0; i < 500; ++i) {
        In x;
        for (auto& v : x.v)
            v = i % 2 ? edges[rng() % 9] : rng() % 300;
        for (auto& d : x.d)
            d = std::uniform_real_distribution<double>(-50, 80)(rng);
        ins.push_back(x);
    }
    std::ostringstream text;
    // 17 significant digits carry a double through text unchanged, so the model scores the very
    // inputs used here.
    text << std::setprecision(17);
    for (const In& x : ins) {
        for (uint64_t v : x.v)
            text << v << ' ';
        for (double d : x.d)
            text << d << ' ';
        text << '\n';
    }
    ScratchDir dir("svscore");
    writeWhole(dir.path("inputs"), text.str());
    std::istringstream theirs(svtest::runModel("score", dir.path("inputs")));
    for (const In& x : ins) {
        double expect;
        ASSERT_TRUE(theirs >> expect);
        const uint64_t n[2] = {x.v[0], x.v[1]}, t[2] = {x.v[2], x.v[3]}, d[2] = {x.v[4], x.v[5]};
        EXPECT_NEAR(svScore(pipelineQualScore, n, t, d, x.d[0], x.d[1], x.d[2], x.d[3], x.d[4]), expect, 1e-9);
    }
}

}  // namespace

namespace {

// Every input at its ramp's low and high point, the distances at their
// edges (0, 1, 600, the largest int and the largest unsigned 64-bit value),
// against the model.
TEST(QualScore, EdgesAgainstModel)
{
    const uint64_t top = ~uint64_t(0);
    const uint64_t distances[] = {0, 1, 600, 2147483647, top};
    std::vector<std::vector<uint64_t>> pairs;  // n0 n1 t0 t1 d0 d1
    std::vector<std::vector<double>> rest;     // a b c d e
    // 32 * 16 * 25 gives 12800 cases, numbered (mask * 16 + pairsMask) * 25 + d. Case 437 has mask
    // 1, pairsMask 1 and d 12: a is 40, n0 is 2, both distances are 600 and the other inputs are
    // low.
    for (int mask = 0; mask < 32; ++mask)
        for (int pairsMask = 0; pairsMask < 16; ++pairsMask)
            for (int d = 0; d < 25; ++d) {
                // The u suffixes are needed: a non-constant int would be a narrowing conversion to
                // uint64_t, which braces reject.
                pairs.push_back({pairsMask & 1 ? 2u : 0u, pairsMask & 2 ? 2u : 0u, pairsMask & 4 ? 100u : 0u,
                                 pairsMask & 8 ? 100u : 0u, distances[d % 5], distances[d / 5]});
                rest.push_back({mask & 1 ? 40.0 : 6.0, mask & 2 ? 40.0 : 20.0, mask & 4 ? 50.0 : 20.0,
                                mask & 8 ? 10.0 : 5.0, mask & 16 ? 20.0 : 0.0});
            }
    std::ostringstream text;
    for (size_t i = 0; i < pairs.size(); ++i) {
        for (uint64_t v : pairs[i])
            text << v << ' ';
        for (double v : rest[i])
            text << v << ' ';
        text << '\n';
    }
    ScratchDir dir("svscore");
    writeWhole(dir.path("edges"), text.str());
    std::istringstream theirs(svtest::runModel("score", dir.path("edges")));
    for (size_t i = 0; i < pairs.size(); ++i) {
        double expect;
        ASSERT_TRUE(theirs >> expect);
        const auto& p = pairs[i];
        const auto& r = rest[i];
        EXPECT_NEAR(pipelineQualScore.insertionScore(p[0], p[1], p[2], p[3], p[4], p[5], r[0], r[1], r[2], r[3], r[4]),
                    expect, 1e-9)
            << "case " << i;
    }
}

}  // namespace
