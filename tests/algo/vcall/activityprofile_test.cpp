#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/activityprofile.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

// Adds one value per position (no bands) over [from, to).
void addRun(ActivityProfile& profile, Locus from, Locus to, double value)
{
    std::vector<double> values(to - from, value);
    std::vector<int> bands(to - from, 0);
    profile.add(from, to, values.data(), bands.data());
}

std::vector<std::pair<Locus, Locus>> drain(ActivityProfile& profile, int minSize, int maxSize)
{
    std::vector<std::pair<Locus, Locus>> regions;
    Locus s = 0, e = 0;
    while (profile.nextRegion(s, e, minSize, maxSize))
        regions.emplace_back(s, e);
    return regions;
}

}  // namespace

TEST(ActivityProfile, KernelOfTheEngines)
{
    ActivityProfile engine(50, 17.0, 1e-5);
    ASSERT_EQ(51u, engine.kernel().size());
    EXPECT_NEAR(0.023537054660312785, engine.kernel()[0], 1e-15);
    EXPECT_NEAR(0.00031139796886362, engine.kernel()[50], 1e-15);
    EXPECT_EQ(100, engine.kernelExtent());
    ActivityProfile none(0, 17.0, 1e-5);
    EXPECT_TRUE(none.kernel().empty());
    EXPECT_EQ(50, none.kernelExtent());
    // A minimum above the tail shortens the kernel; the two-sided sum stays 1.
    ActivityProfile narrow(50, 17.0, 0.01);
    double sum = narrow.kernel()[0];
    for (size_t i = 1; i < narrow.kernel().size(); ++i)
        sum += 2 * narrow.kernel()[i];
    EXPECT_LT(narrow.kernel().size(), 51u);
    EXPECT_NEAR(1.0, sum, 1e-12);
}

// The worked examples: runs without and with a local minimum, a gap of one
// position, nothing final until past the maximum size, the final end
// trailing the added end by the kernel extent.
TEST(ActivityProfile, RegionsOfTheExamples)
{
    const Locus S = 5000;
    ActivityProfile p(0, 17.0, 1e-5);  // no smoothing: regions are the runs
    p.reset(0);
    addRun(p, S, S + 500, 0.5);
    addRun(p, S + 500, S + 1200, 0.0);
    EXPECT_EQ((std::vector<std::pair<Locus, Locus>>{{S, S + 300}, {S + 300, S + 500}}), drain(p, 50, 300));

    p.reset(0);
    std::vector<double> v(500, 0.5);
    v[120] = 0.1;  // a local minimum at S + 120
    std::vector<int> b(500, 0);
    p.add(S, S + 500, v.data(), b.data());
    addRun(p, S + 500, S + 1200, 0.0);
    EXPECT_EQ((std::pair<Locus, Locus>(S, S + 121)), drain(p, 50, 300).at(0));

    p.reset(0);
    addRun(p, S, S + 40, 0.5);
    addRun(p, S + 41, S + 80, 0.5);  // one position without an entry
    addRun(p, S + 80, S + 400, 0.0);
    EXPECT_EQ((std::vector<std::pair<Locus, Locus>>{{S, S + 40}, {S + 41, S + 80}}), drain(p, 50, 300));

    ActivityProfile engine(50, 17.0, 1e-5);
    engine.reset(0);
    addRun(engine, 0, 1000, 0.0);
    EXPECT_EQ(900u, engine.finalEnd());
    engine.reset(0);
    addRun(engine, 0, 250, 0.5);
    addRun(engine, 250, 400, 0.5);  // final end 300: not above the maximum
    Locus s = 7, e = 7;
    EXPECT_FALSE(engine.nextRegion(s, e, 50, 300));
    EXPECT_EQ(0u, s);
    EXPECT_EQ(0u, e);
    engine.close(400);
    const auto rest = drain(engine, 50, 300);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(0u, rest.front().first);
    EXPECT_EQ(400u, rest.back().second);
}

// Values of -0.0 or less add nothing; one value without a band adds the
// kernel around it and nothing before the profile's start, also when its
// position lies before the start.
TEST(ActivityProfile, SpreadStaysInsideTheProfile)
{
    ActivityProfile p(50, 17.0, 1e-5);
    p.reset(10000);
    const double values[] = {-0.0, -1.0, 1.0};
    const int bands[] = {0, 0, 0};
    p.add(9978, 9981, values, bands);  // the 1.0 sits at 9980
    p.close(20000);
    Locus s = 0, e = 0;
    ASSERT_TRUE(p.nextRegion(s, e, 50, 300));
    EXPECT_EQ(10000u, s);  // never before the start, no wrapped entries
    EXPECT_EQ(10018u, e);  // kernel values above 0.002 reach 37 positions
    EXPECT_FALSE(p.nextRegion(s, e, 50, 300));
}

// 200 random streams against the model of tests/algo/vcall/activity_model.py:
// values including -0.0 and negatives, bands up to 150 in both band modes,
// random steps, profiles starting at 0 and at 10,000 with values added
// before the start, closes at random points.
TEST(ActivityProfile, RegionsEqualTheModel)
{
    std::mt19937 rng(53);
    std::string script, ours;
    char line[128];
    for (int stream = 0; stream < 200; ++stream) {
        const Locus start = rng() % 2 ? 0 : 10000;
        const int halfWidths[] = {50, 50, 50, 10, 0};
        const int maxSizes[] = {60, 150, 300, 600};
        const int halfWidth = halfWidths[rng() % 5], maxSize = maxSizes[rng() % 4];
        const bool bandPass = rng() % 2;
        ActivityProfile p(halfWidth, 17.0, 1e-5);
        p.bandPass = bandPass;
        p.reset(start);
        std::snprintf(line, sizeof line, "S %u %d 50 %d %d 17.0 1e-5\n", start, bandPass ? 1 : 0, maxSize, halfWidth);
        script += line;
        ours += "stream\n";
        const double density = 0.01 + (rng() % 20) / 100.0;
        Locus from = start >= 100 && rng() % 2 ? start - 100 : start;
        const Locus stop = start + 20000;
        const Locus closeAt = rng() % 3 ? stop : start + rng() % 20000;
        while (from < stop) {
            const Locus to = std::min<Locus>(stop, from + 1 + rng() % 400);
            std::vector<double> values(to - from);
            std::vector<int> bands(to - from);
            std::string vl, bl;
            for (size_t i = 0; i < values.size(); ++i) {
                const unsigned r = rng() % 1000;
                double v = 0;
                if (r < density * 1000)
                    v = std::uniform_real_distribution<double>(0, 1)(rng);
                else if (r < density * 1000 + 5)
                    v = rng() % 2 ? -0.0 : -0.5;
                else if (r < density * 1000 + 8)
                    v = 0.001 * (rng() % 3);
                values[i] = v;
                bands[i] = rng() % 100 == 0 ? static_cast<int>(rng() % 151) - (rng() % 5 == 0 ? 160 : 0) : 0;
                std::snprintf(line, sizeof line, "%.17g ", v);
                vl += line;
                bl += std::to_string(bands[i]) + " ";
            }
            script += "A " + std::to_string(from) + " " + std::to_string(to) + "\n" + vl + "\n" + bl + "\nN\n";
            p.add(from, to, values.data(), bands.data());
            for (;;) {
                Locus s = 0, e = 0;
                const bool ok = p.nextRegion(s, e, 50, maxSize);
                ours += (ok ? "T " : "F ") + std::to_string(s) + " " + std::to_string(e) + "\n";
                if (!ok)
                    break;
            }
            from = to;
            if (from >= closeAt)
                break;
        }
        const Locus back = rng() % 300;
        const Locus at = closeAt < from ? closeAt : (from > back ? from - back : 0);
        script += "C " + std::to_string(at) + "\nN\n";
        p.close(at);
        for (;;) {
            Locus s = 0, e = 0;
            const bool ok = p.nextRegion(s, e, 50, maxSize);
            ours += (ok ? "T " : "F ") + std::to_string(s) + " " + std::to_string(e) + "\n";
            if (!ok)
                break;
        }
    }
    ScratchDir dir;
    writeWhole(dir.path("streams"), script);
    int status = -1;
    const std::string model = runCommand(
        "/usr/bin/python3 " + sourcePath("tests/algo/vcall/activity_model.py") + " < " + dir.path("streams"), &status);
    ASSERT_EQ(0, status) << model;
    // The first differing line, not a diff of the whole text.
    size_t at = 0;
    while (at < model.size() && at < ours.size() && model[at] == ours[at])
        ++at;
    const size_t lineStart = model.rfind('\n', at) == std::string::npos ? 0 : model.rfind('\n', at) + 1;
    EXPECT_EQ(model.size(), ours.size());
    EXPECT_EQ(model.substr(lineStart, 200), ours.substr(lineStart, 200))
        << "stream " << std::count(model.begin(), model.begin() + lineStart, 's');
    // The streams make plenty of regions, cut ones among them.
    size_t regions = 0;
    for (size_t at = ours.find("\nT "); at != std::string::npos; at = ours.find("\nT ", at + 1))
        ++regions;
    EXPECT_GT(regions, 2000u);
}
