// TNcnv's sampling tools against Python transcriptions (the same generator
// stream, draw for draw) and against scipy and numpy: exponential
// deviates, slice sampling, kernel-density modes, deciles and the narrowest
// interval, and the joint-segment records.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/tncnv/posteriorsummary.h"
#include "algo/cnv/tncnv/segmentunion.h"
#include "algo/cnv/tncnv/slicesampling.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

std::vector<std::string> model(const std::string& args)
{
    return splitLines(
        runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/cnv/tncnv_tools_model.py")) + " " + args));
}

std::string writeValues(const ScratchDir& dir, const std::string& name, const std::vector<double>& values)
{
    std::string text;
    char buffer[40];
    for (double v : values) {
        snprintf(buffer, sizeof buffer, "%.17g\n", v);
        text += buffer;
    }
    writeWhole(dir.path(name), text);
    return dir.path(name);
}

TEST(Random48, TableBooleanAndExponentialStream)
{
    JavaUtil::Random seeded(42);
    EXPECT_EQ(seeded.state, 25214903879u);
    EXPECT_TRUE(seeded.nextBoolean());

    const std::vector<double>& q = exponentialTable();
    ASSERT_EQ(q.size(), 16u);
    EXPECT_EQ(q[0], 0.6931471805599453);
    EXPECT_EQ(q.back(), 1.0);
    // The deviate's quick choice between its outcomes reads this copy.
    EXPECT_EQ(q[1], exponential_detail::kQ1);

    // Value for value and state for state, so the uniforms taken per
    // deviate are the transcription's too.
    std::vector<std::string> expected = model("exp 2024 3000");
    ASSERT_EQ(expected.size(), 3000u);
    JavaUtil::Random g(2024);
    for (const std::string& line : expected) {
        const double v = nextExponential(1.0, g);
        const size_t blank = line.find(' ');
        ASSERT_EQ(v, std::stod(line.substr(0, blank))) << line;
        ASSERT_EQ(g.state, std::stoull(line.substr(blank + 1))) << line;
    }
    // A first uniform of exactly 0 stands for 2^-53: 52 doublings to 1/2,
    // then 2u - 1 = 0, so the deviate is the mean times 52 additions of ln 2,
    // and the draw took one uniform.
    JavaUtil::Random z(5), zAfter(5);
    zAfter.skipDouble();
    double offset = 0;
    for (int k = 0; k < 52; ++k)
        offset += q[0];
    EXPECT_EQ(exponential_detail::zeroUniform(2.0, z), 2.0 * offset);
    EXPECT_EQ(z.state, zAfter.state);
    // The mean scales the deviate.
    JavaUtil::Random a(9), b(9);
    for (int k = 0; k < 100; ++k)
        EXPECT_EQ(nextExponential(2.5, a), 2.5 * nextExponential(1.0, b));
}

TEST(Random48, ExponentialDeviatesPassKS)
{
    ScratchDir dir("tncnvtools");
    JavaUtil::Random g(7);
    std::vector<double> x(1000000);
    for (double& v : x)
        v = nextExponential(1.0, g);
    const double p = std::stod(model("ks expon " + writeValues(dir, "exp.txt", x)).at(0));
    EXPECT_GT(p, 0.001);
}

double normalLog(double x)
{
    return -(x - 3) * (x - 3) / (2 * 0.25);
}

TEST(SliceSampling, DrawsFollowTheTranscription)
{
    struct Case {
        const char* kind;
        double (*f)(double);
        double xmin, xmax, start, width;  // width 0: estimated at each draw
    } cases[] = {
        {"normal", normalLog, -10, 10, 0.5, 0},
        // A narrow first interval doubles; a wide one on (0, 1) shrinks past
        // candidates outside the range.
        {"cauchy", [](double x) { return -std::log1p(x * x); }, -50, 50, 1, 0.01},
        {"beta", [](double x) { return 3 * std::log(x) + 5 * std::log(1 - x); }, 0, 1, 0.4, 2.5},
    };
    for (const Case& c : cases) {
        std::vector<std::string> expected = model(std::string("slice ") + c.kind + " 11 2000");
        ASSERT_EQ(expected.size(), 2000u);
        JavaUtil::Random g(11);
        double x = c.start;
        for (const std::string& line : expected) {
            const double w = c.width > 0 ? c.width : estimateSliceWidth(c.f, x);
            x = sliceSample(g, c.f, c.xmin, c.xmax, x, w);
            ASSERT_EQ(x, std::stod(line)) << c.kind;
            ASSERT_GE(x, c.xmin + 1e-10);
            ASSERT_LE(x, c.xmax - 1e-10);
        }
    }
}

TEST(SliceSampling, NormalDrawsPassKSAndEdgesHold)
{
    ScratchDir dir("tncnvtools");
    JavaUtil::Random g(3);
    std::vector<double> x(20000);
    double at = 3;
    for (double& v : x)
        v = at = sliceSample(g, normalLog, -10, 10, at, estimateSliceWidth(normalLog, at));
    EXPECT_GT(std::stod(model("ks norm3 " + writeValues(dir, "normal.txt", x)).at(0)), 0.001);

    // Widths: 1/sqrt(curvature) at the peak, |x|/10 on a line, 0 at 0.
    EXPECT_NEAR(estimateSliceWidth(normalLog, 3), 0.5, 1e-3);
    EXPECT_DOUBLE_EQ(estimateSliceWidth([](double v) { return 2 * v + 1; }, -4), 0.4);
    EXPECT_EQ(estimateSliceWidth(normalLog, 0), 0);
    // A start outside the range begins at the clamped point.
    for (double x0 : {-100.0, 100.0}) {
        const double v = sliceSample(g, normalLog, 2, 4, x0, 0.5);
        EXPECT_GE(v, 2 + 1e-10);
        EXPECT_LE(v, 4 - 1e-10);
    }
    // A width of 0 returns the start.
    EXPECT_EQ(sliceSample(g, normalLog, -10, 10, 2.75, 0), 2.75);
    // Only x itself lies above the slice: after 100 rejections the last
    // candidate of the first interval [x - w, x + w] is taken.
    const double x0 = 1.0;
    auto spike = [x0](double v) { return v == x0 ? 0.0 : -std::numeric_limits<double>::infinity(); };
    const double v = sliceSample(g, spike, -10, 10, x0, 0.5);
    EXPECT_GE(v, x0 - 0.5);
    EXPECT_LE(v, x0 + 0.5);
}

TEST(PosteriorSummary, ModesDecilesAndIntervals)
{
    ScratchDir dir("tncnvtools");
    // Unimodal draws: the mode within the optimiser's tolerance of scipy's
    // maximum of the same density.
    JavaUtil::Random g(5);
    for (int n : {50, 1000, 10000}) {
        std::vector<double> x(static_cast<size_t>(n));
        for (double& v : x)
            v = 2 + 0.3 * g.nextGaussian() + (g.nextDouble() < 0.2 ? nextExponential(1.0, g) : 0);
        const std::string path = writeValues(dir, "draws.txt", x);
        double lo = x[0], hi = x[0];
        for (double v : x) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        EXPECT_NEAR(posteriorMode(x), std::stod(model("mode " + path).at(0)), 0.02 * (hi - lo)) << n;
        std::vector<std::string> deciles = model("deciles " + path);
        ASSERT_EQ(deciles.size(), 9u);
        PosteriorSummary s = summarizePosterior(x, 0.05);
        for (size_t k = 0; k < 9; ++k)
            EXPECT_NEAR(s.deciles[k], std::stod(deciles[k]), 1e-12) << n << " " << k;
        EXPECT_EQ(s.mode, posteriorMode(x));
    }
    std::vector<double> one20;
    for (int i = 20; i >= 1; --i)
        one20.push_back(i);
    PosteriorSummary s = summarizePosterior(one20, 0.05);
    EXPECT_EQ(s.lower, 1);
    EXPECT_EQ(s.upper, 20);
    // 40 draws: k = 38, the first narrowest window of 39.
    std::vector<double> forty;
    for (int i = 0; i < 40; ++i)
        forty.push_back(i == 39 ? 1000 : i * i);
    s = summarizePosterior(forty, 0.05);
    EXPECT_EQ(s.lower, 0);
    EXPECT_EQ(s.upper, 37 * 37);

    const double nan = std::nan("");
    EXPECT_EQ(posteriorMode({4.5, 4.5, 4.5}), 4.5);
    EXPECT_EQ(posteriorMode({-2.25}), -2.25);
    EXPECT_TRUE(std::isnan(posteriorMode({nan, nan})));
    s = summarizePosterior({nan, nan, nan}, 0.05);
    EXPECT_TRUE(std::isnan(s.mode) && std::isnan(s.lower) && std::isnan(s.upper));

    struct Refusal {
        std::vector<double> draws;
        double alpha;
        const char* text;
    } refusals[] = {
        {{}, 0.05, "Cannot get posterior for zero-length dataset."},
        {{1, 2}, 0, "Alpha should be within 0 and 1."},
        {{1, 2}, 1, "Alpha should be within 0 and 1."},
    };
    for (const Refusal& r : refusals) {
        try {
            summarizePosterior(r.draws, r.alpha);
            ADD_FAILURE() << r.text;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), r.text);
        }
    }
    try {
        computeDeciles({});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Cannot get percentile for zero-length dataset.");
    }
}

// Copy-ratio targets [100,200) [300,400) [500,600) and SNP sites at 150,
// 300, 399, 450 and 600 (0-based) on chr1, a target and a site on chr2.
class SegmentUnionTest : public ::testing::Test {
protected:
    SegmentUnionTest()
    {
        for (auto r : {std::make_pair(100u, 200u), {300u, 400u}, {500u, 600u}})
            ratioRecords.push_back({"chr1", r.first, r.second, 0, "t"});
        ratioRecords.push_back({"chr2", 10, 20, 0, "t"});
        for (uint32_t p : {150u, 300u, 399u, 450u, 600u})
            snpRecords.push_back({"chr1", p, p + 1, 0, "s"});
        snpRecords.push_back({"chr2", 15, 16, 0, "s"});
        std::vector<const IntervalEntry*> rt, st;
        for (const IntervalEntry& e : ratioRecords)
            rt.push_back(&e);
        for (const IntervalEntry& e : snpRecords)
            st.push_back(&e);
        ratio.reset(new Segments(rt, nullptr));
        const std::vector<double> snpValues = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
        snp.reset(new Segments(st, snpValues.data()));
        ratioSegment.reset(new Segment("chr1", 0, 3, ratio.get(), {1, 1, 1}));
        snpSegment.reset(new Segment("chr1", 0, 5, snp.get()));
    }
    std::vector<IntervalEntry> ratioRecords, snpRecords;
    std::unique_ptr<Segments> ratio, snp;
    std::unique_ptr<Segment> ratioSegment, snpSegment;
};

TEST_F(SegmentUnionTest, RangesJoinsAndBounds)
{
    struct Case {
        uint32_t start, end;
        bool withRatio, withSnp;
        int firstTarget, endTarget, firstSnp, endSnp;
        uint32_t boundStart, boundEnd;
    } cases[] = {
        // A site at the start is in, at the end out; targets overlapping.
        {300, 600, true, true, 1, 3, 1, 4, 300, 600},
        // A target ending at the start is out; so is everything starting at the end.
        {200, 300, true, true, -1, -1, -1, -1, 200, 300},
        // A target starting before the interval and ending inside is in.
        {150, 350, true, true, 0, 2, 0, 2, 150, 350},
        // Narrowed to the targets, then widened to the sites.
        {50, 700, true, true, 0, 3, 0, 5, 100, 601},
        {120, 480, true, true, 0, 2, 0, 4, 120, 451},
        // Sites alone: their span.
        {0, 1000, false, true, -1, -1, 0, 5, 150, 601},
        {0, 1000, true, false, 0, 3, -1, -1, 100, 600},
    };
    for (const Case& c : cases) {
        SegmentUnion u("chr1", c.start, c.end, c.withRatio ? ratioSegment.get() : nullptr,
                       c.withSnp ? snpSegment.get() : nullptr);
        EXPECT_EQ(u.firstTarget, c.firstTarget) << c.start;
        EXPECT_EQ(u.endTarget, c.endTarget) << c.start;
        EXPECT_EQ(u.targetCount, c.firstTarget < 0 ? 0 : c.endTarget - c.firstTarget) << c.start;
        EXPECT_EQ(u.firstSnp, c.firstSnp) << c.start;
        EXPECT_EQ(u.endSnp, c.endSnp) << c.start;
        EXPECT_EQ(u.snpCount, c.firstSnp < 0 ? 0 : c.endSnp - c.firstSnp) << c.start;
        EXPECT_EQ(u.length, static_cast<int>(c.end - c.start));
        EXPECT_EQ(u.copyRatio, c.withRatio ? ratio.get() : nullptr);
        u.updateBounds();
        EXPECT_EQ(u.start, c.boundStart) << c.start;
        EXPECT_EQ(u.end, c.boundEnd) << c.start;
    }

    const SegmentUnion empty("chr1", 200, 300, ratioSegment.get(), snpSegment.get());
    const SegmentUnion right("chr1", 300, 600, ratioSegment.get(), snpSegment.get());
    const SegmentUnion left("chr1", 150, 300, ratioSegment.get(), snpSegment.get());
    const SegmentUnion bare("chr1", 600, 700, nullptr, nullptr);
    // A record without targets keeps the other's ranges.
    SegmentUnion j = SegmentUnion::join(empty, right);
    EXPECT_EQ(std::make_pair(j.firstTarget, j.endTarget), std::make_pair(1, 3));
    EXPECT_EQ(std::make_pair(j.firstSnp, j.endSnp), std::make_pair(1, 4));
    EXPECT_EQ(j.start, 200u);
    EXPECT_EQ(j.end, 600u);
    EXPECT_EQ(j.length, 400);
    j = SegmentUnion::join(left, right);
    EXPECT_EQ(std::make_pair(j.firstTarget, j.endTarget), std::make_pair(0, 3));
    EXPECT_EQ(j.targetCount, 3);
    EXPECT_EQ(std::make_pair(j.firstSnp, j.endSnp), std::make_pair(0, 4));
    j = SegmentUnion::join(right, bare);
    EXPECT_EQ(std::make_pair(j.firstTarget, j.endTarget), std::make_pair(1, 3));
    EXPECT_EQ(j.copyRatio, ratio.get());
    EXPECT_EQ(j.end, 700u);
    j = SegmentUnion::join(bare, right);
    EXPECT_EQ(j.copyRatio, ratio.get());

    Segment otherSnp("chr2", 5, 6, snp.get());
    const SegmentUnion chr2("chr2", 0, 100, nullptr, &otherSnp);
    EXPECT_EQ(chr2.firstSnp, 5);
    try {
        SegmentUnion::join(right, chr2);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot merge two segements on two contigs.");
    }

    // The SNP segmentation made from the records.
    snp->setSegments({left, empty, right, chr2});
    ASSERT_EQ(snp->segments.size(), 4u);
    EXPECT_EQ(snp->segments[0]->start, 0);
    EXPECT_EQ(snp->segments[0]->end, 1);
    EXPECT_EQ(snp->segments[1]->count, 0);
    EXPECT_TRUE(snp->segments[1]->values.empty());
    EXPECT_EQ(snp->segments[2]->values, (std::vector<double>{0.2, 0.3, 0.4}));
    EXPECT_EQ(snp->segments[3]->contig, "chr2");
    EXPECT_EQ(snp->segments[3]->values, (std::vector<double>{0.6}));
    EXPECT_EQ(snp->segments[2]->statistic, -1);
}

}  // namespace
