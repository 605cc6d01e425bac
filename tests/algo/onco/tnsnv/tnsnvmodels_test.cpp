// TNsnv's likelihood models and power tables against an independent
// numpy/scipy model, and the cases where the answer is known exactly.

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/onco/powertables.h"
#include "algo/onco/tnsnv/tnsnv.h"
#include "algo/onco/tnsnv/tnsnvmodels.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

// The script gets only a mode and a file, and prints a number that the callers hold below a
// tolerance. std::stod throws if the output does not start with a number.
double modelCheck(const std::string& mode, const std::string& path)
{
    std::string out = runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/onco/tnsnv_models.py")) + " " +
                                 mode + " " + shellQuote(path));
    return std::stod(out);
}

// Seventeen significant digits restore a double exactly, so the text file adds no rounding error
// to the comparison.
std::string g17(double v)
{
    char buf[64];
    snprintf(buf, sizeof(buf), "%.17g", v);
    return buf;
}

}  // namespace

TEST(TNsnvModels, CachedAndDirectModelsEqualNumpyForEveryBaseAndQuality)
{
    tnsnv::buildTNsnvTables(5);
    ScratchDir dir("tnsnv-models");
    std::string rows;
    // The second fraction is rounded to float first, giving about 0.01999999955. The rows carry
    // that value, not 0.02.
    for (double x : {0.5, static_cast<double>(0.02f)}) {
        VarAlleleDiploidModel direct;
        direct.initWeights(x);
        VarAlleleDiploidModelWithCache cached;
        cached.build(x, 0);
        for (int r = 0; r < 4; ++r)
            for (int b = 0; b < 4; ++b)
                for (int q = 0; q < tnsnv::kQualities; ++q) {
                    // Four bases form ten unordered genotypes. The arrays start at zero because
                    // addLikelihoods adds to what they hold.
                    double a[10] = {0}, c[10] = {0};
                    direct.addLikelihoods(r, b, q, a);
                    cached.addLikelihoods(r, b, q, c);
                    rows += g17(x) + " " + std::to_string(r) + " " + std::to_string(b) + " " + std::to_string(q);
                    for (int g = 0; g < 10; ++g) {
                        // Exact equality is intended: the cache must return the very values of the
                        // direct model, so a tolerance would hide a difference.
                        ASSERT_EQ(a[g], c[g]) << "x " << x << " r " << r << " b " << b << " q " << q << " g " << g;
                        if (q == 0) {
                            ASSERT_EQ(a[g], 0.0) << "a quality-0 base adds nothing";
                        }
                        rows += " " + g17(a[g]);
                    }
                    rows += "\n";
                }
    }
    writeWhole(dir.path("models.tsv"), rows);
    EXPECT_LT(modelCheck("models", dir.path("models.tsv")), 1e-12);
}

TEST(TNsnvModels, QualityThirtyExample)
{
    tnsnv::buildTNsnvTables(5);
    VarAlleleDiploidModelWithCache m;
    m.build(0.5, 0);
    // Genotypes are ordered AA, AC, CC, AG, CG, GG, AT and so on. The expected values are about
    // -0.00043 for AA, -0.3013 for the heterozygotes with A, and -3.477 for CC.
    double gl[10] = {0};
    m.addLikelihoods(0, 0, 30, gl);  // A over reference A
    const double e = 1e-3;
    EXPECT_NEAR(gl[0], log10(1 - e), 1e-15);
    for (int g : {1, 3, 6})  // AC, AG, AT
        EXPECT_NEAR(gl[g], log10(0.5 * (1 - e) + 0.5 * e / 3), 1e-15);
    EXPECT_NEAR(gl[2], log10(e / 3), 1e-12);  // CC
}

TEST(TNsnvModels, AlleleFractionLod)
{
    tnsnv::buildTNsnvTables(5);
    std::vector<TNsnv::PileupElement> pileup(6);
    const int bases[6] = {0, 0, 1, 1, 2, 3};
    for (size_t i = 0; i < pileup.size(); ++i) {
        // The last element has no flag set and must stay out of the sum. Qualities run from 20 to
        // 25, so each element has its own error rate.
        pileup[i].flags = i == 5 ? 0 : 1;
        pileup[i].base = static_cast<uint8_t>(bases[i]);
        pileup[i].quality = static_cast<uint8_t>(20 + i);
    }
    // At fraction 0 both hypotheses are the same, so the result is exactly 0, as it is for an
    // empty pileup.
    EXPECT_EQ(alleleFractionLod(pileup, 1, 0, 1, 0.0), 0.0);
    EXPECT_EQ(alleleFractionLod(std::vector<TNsnv::PileupElement>(), 1, 0, 1, 0.3), 0.0);
    // By hand over the five selected elements at f = 0.4: the other base
    // adds the same to both sums.
    double f = 0.4, want = 0;
    // Stops before element 4, whose base gives e / 3 under both hypotheses and cancels. Element 0
    // (e = 0.01) adds log10(0.59533) - log10(0.99), about -0.221, while element 2, an alternate
    // base of quality 22, adds about 2.278.
    for (int i = 0; i < 4; ++i) {
        double e = pow(10.0, -(20 + i) / 10.0);
        double h = bases[i] == 0 ? log10(f * e / 3 + (1 - f) * (1 - e)) : log10((1 - e) * f + (1 - f) * e / 3);
        double l = bases[i] == 0 ? log10(1 - e) : log10(e / 3);
        want += h - l;
    }
    EXPECT_NEAR(alleleFractionLod(pileup, 1, 0, 1, f), want, 1e-12);
}

TEST(TNsnvModels, PowerTablesEqualScipyBelowAndAboveTheirSize)
{
    // These constants are floats widened to double, so they differ slightly from the decimal
    // literals. The rows pass the widened thresholds and fractions to the checker.
    const double e = static_cast<double>(0.001f);
    const double f0 = static_cast<double>(0.02f);
    const double tlod = static_cast<double>(6.3f);
    const double pf = static_cast<double>(0.3f);
    const double slod = static_cast<double>(2.0f);
    const double nlod = static_cast<double>(2.2f);
    const double dlod = static_cast<double>(5.5f);
    const int size = 256;
    TumorPowerTable tumor;
    tumor.build(size, e, f0, tlod, pf, true);
    StrandPowerTable strand;
    strand.build(size, e, 0, slod, 1.0);
    NormalPowerTable normal, dbsnpNormal;
    normal.build(size, e, nlod);
    dbsnpNormal.build(size, e, dlod);
    EXPECT_EQ(tumor.power(0), 0.0);
    EXPECT_EQ(strand.power(0, 0.3), 0.0);
    EXPECT_EQ(normal.power(0), 0.0);
    double unusedFraction = 0;
    // With no reads no count can reach the threshold, which is reported as -1.
    EXPECT_EQ(tumorLodThreshold(0, e, f0, tlod, unusedFraction), -1);
    std::string rows;
    std::vector<int> depths;
    // Depths 0 to 299 cross the table size of 256, so both stored and directly computed powers are
    // checked.
    for (int n = 0; n < 300; ++n)
        depths.push_back(n);
    for (int n : {511, 1024, 1500, 3000})
        depths.push_back(n);
    for (int n : depths) {
        // The error rate e is not in the rows and modelCheck does not pass it either, so the
        // checker must use the same value.
        rows += "tumor " + std::to_string(n) + " " + g17(tumor.power(n)) + " " + g17(f0) + " " + g17(tlod) + " " +
                g17(pf) + "\n";
        for (double x : {0.1, 0.3})
            rows +=
                "strand " + std::to_string(n) + " " + g17(strand.power(n, x)) + " " + g17(slod) + " " + g17(x) + "\n";
        rows += "normal " + std::to_string(n) + " " + g17(normal.power(n)) + " " + g17(nlod) + "\n";
        rows += "normal " + std::to_string(n) + " " + g17(dbsnpNormal.power(n)) + " " + g17(dlod) + "\n";
    }
    // Past the size a table computes what a larger table would hold.
    TumorPowerTable large;
    large.build(400, e, f0, tlod, pf, true);
    // Depth 300 lies beyond the table of 256 but inside the one of 400, and the two results must
    // agree exactly.
    EXPECT_EQ(tumor.power(300), large.power(300));
    ScratchDir dir("tnsnv-power");
    writeWhole(dir.path("power.tsv"), rows);
    EXPECT_LT(modelCheck("power", dir.path("power.tsv")), 1e-9);
}
