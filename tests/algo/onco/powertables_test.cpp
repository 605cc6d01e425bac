// The power tables against an independent model on scipy's binomial, at
// every depth of the tables and at depths past them (computed on demand).

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/onco/powertables.h"
#include "base/numeric.h"
#include "common/files.h"
#include "common/peers.h"
#include "common/shell.h"
#include "common/scratchdir.h"

namespace {

// One question put to both sides. The inputs go to the Python model as one text line; `ours` holds
// the table's answer and stays here. Nothing but position ties a model answer to its case, so the
// order of the cases must not change between writing and comparing.
struct PowerCase {
    std::string kind;
    int depth;
    double e, f0, lod, x, c;
    double ours;
};

// Each depth from 0 to 1099, which runs across the end of tables built with 1024, then steps of 47
// up to 2980, and 3000 itself: 1142 depths.
std::vector<int> modelDepths()
{
    std::vector<int> depths;
    for (int d = 0; d < 1100; ++d)
        depths.push_back(d);
    for (int d = 1100; d < 3000; d += 47)
        depths.push_back(d);
    depths.push_back(3000);
    return depths;
}

TEST(PowerTables, FollowTheBinomialModel)
{
    REQUIRE_PROGRAM("python3");
    // Widening a float keeps its rounding, so e is about 0.0010000000475. Tables and model must
    // get the same widened value.
    const double e = static_cast<double>(0.001f);
    const double strandLod = static_cast<double>(2.0f), tumorLod = static_cast<double>(6.3f);
    const double minFraction = static_cast<double>(1e-5f);
    std::vector<PowerCase> cases;
    for (double c : {0.0, 1.0}) {
        StrandPowerTable strand;
        strand.build(1024, e, 0, strandLod, c);
        ASSERT_EQ(strand.threshold[0], -1);
        for (int d : modelDepths())
            for (double x : {0.05, 0.3})
                cases.push_back({"strand", d, e, 0, strandLod, x, c, strand.power(d, x)});
    }
    // The 0.1 given to build is repeated as x in the tumor cases below; change both together.
    TumorPowerTable tumor;
    tumor.build(1024, e, minFraction, tumorLod, 0.1, true);
    NormalPowerTable normal, dbsnpNormal;
    normal.build(1024, e, static_cast<double>(2.2f));
    dbsnpNormal.build(1024, e, static_cast<double>(5.5f));
    for (int d : modelDepths()) {
        cases.push_back({"tumor", d, e, minFraction, tumorLod, 0.1, 1, tumor.power(d)});
        cases.push_back({"normal", d, e, 0, static_cast<double>(2.2f), 0, 0, normal.power(d)});
        cases.push_back({"normal", d, e, 0, static_cast<double>(5.5f), 0, 0, dbsnpNormal.power(d)});
    }
    ScratchDir dir;
    std::ostringstream in;
    // 17 significant digits bring a double back exactly. The default 6 would send e as 0.001, a
    // relative shift of about 5e-8 against a tolerance of 1e-12.
    in.precision(17);
    for (const PowerCase& p : cases)
        in << p.kind << ' ' << p.depth << ' ' << p.e << ' ' << p.f0 << ' ' << p.lod << ' ' << p.x << ' ' << p.c << '\n';
    writeWhole(dir.path("cases.txt"), in.str());
    const std::vector<std::string> model = splitLines(
        runCommand("/usr/bin/python3 " + sourcePath("tests/algo/onco/power_model.py") + " < " + dir.path("cases.txt")));
    // Fatal, because the loop indexes the model's lines by case number.
    ASSERT_EQ(model.size(), cases.size());
    double worst = 0;
    size_t worstAt = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const double want = std::stod(model[i]);
        const PowerCase& p = cases[i];
        if (p.depth == 0) {
            EXPECT_EQ(p.ours, 0.0) << p.kind;
        }
        // The error is relative, but absolute where the model gives 0, which can't be divided by.
        const double rel = want == 0 ? std::fabs(p.ours) : std::fabs(p.ours - want) / std::fabs(want);
        // Keeping just the largest error gives one message instead of up to 7994.
        if (rel > worst) {
            worst = rel;
            worstAt = i;
        }
    }
    const PowerCase& w = cases[worstAt];
    EXPECT_LE(worst, 1e-12) << w.kind << " depth " << w.depth << " x " << w.x << " c " << w.c << ": " << w.ours
                            << " against " << model[worstAt];
}

// Past the table the same formula answers; at depth 0 nothing is reachable.
TEST(PowerTables, EdgesOfTheTable)
{
    // A preset value shows that depth 0 leaves `fraction` untouched.
    double fraction = 0.25;
    EXPECT_EQ(tumorLodThreshold(0, 0.001, 0, 2.0, fraction), -1);
    EXPECT_EQ(fraction, 0.25);
    EXPECT_EQ(normalPower(0, 0.001, 2.2), 0.0);
    StrandPowerTable small, large;
    small.build(8, 0.001, 0, 2.0, 0);
    large.build(64, 0.001, 0, 2.0, 0);
    // Depths 8 and 63 sit at the edges of the two tables; equality is exact.
    for (int d : {8, 20, 63})
        EXPECT_EQ(small.power(d, 0.3), large.power(d, 0.3)) << d;
    NormalPowerTable n8, n64;
    n8.build(8, 0.001, 2.2);
    n64.build(64, 0.001, 2.2);
    EXPECT_EQ(n8.power(40), n64.power(40));
}

}  // namespace
