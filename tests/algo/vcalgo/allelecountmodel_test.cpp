// The allele-count models against an independent Python model
// (allelecount_reference.py): brute force over copy vectors for the exact
// cores, a transcription of the several-ALT reduction for the rest; the
// one-walk per-ALT rows against the literal walks bit for bit; the edge cases.

#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vcalgo/allelecountmodel.h"
#include "base/numeric.h"
#include "algo/vcalgo/site/genotypeindex.h"
#include "algo/vcalgo/allelecountreference.h"
#include "algo/vcalgo/vcfixture.h"
#include "driver/driverchild.h"

namespace {

// Near, or the same infinity.
void expectClose(double a, double b, double tolerance)
{
    if (a != b) {
        EXPECT_NEAR(a, b, tolerance);
    }
}

// Random likelihoods in PL order with the best at 0; some samples without
// data, some flat.
ModelCase randomCase(std::mt19937& rng, bool diploid, int maxSamples, int maxPloidy, int alts, double spread)
{
    ModelCase c;
    c.diploid = diploid;
    c.alts = alts;
    int samples = 1 + static_cast<int>(rng() % maxSamples);
    int chromosomes = 0;
    std::uniform_real_distribution<double> u(-spread, 0);
    for (int j = 0; j < samples; ++j) {
        GenotypeLikelihoods g;
        g.ploidy = diploid ? 2 : 1 + static_cast<int>(rng() % maxPloidy);
        int kind = rng() % 10;
        if (kind > 0) {
            size_t n = static_cast<size_t>(genotypeCount(g.ploidy, alts + 1));
            g.log10Likelihoods.assign(n, 0.0);
            if (kind > 1) {
                for (double& v : g.log10Likelihoods)
                    v = std::round(u(rng) * 10) / 10;
                g.log10Likelihoods[rng() % n] = 0;
            }
            chromosomes += g.ploidy;
        }
        c.gls.push_back(g);
    }
    AlleleCountPriors p;
    c.priors = p.get(chromosomes, rng() % 2 == 0);
    return c;
}

TEST(AlleleCountModel, ExactCoresAgreeWithBruteForce)
{
    std::mt19937 rng(2801);
    std::vector<ModelCase> cases;
    std::vector<std::string> text;
    for (int i = 0; i < 10000; ++i) {
        bool diploid = i % 4 == 0;
        cases.push_back(randomCase(rng, diploid, 4, 4, 1, 1 + (i % 7)));
        text.push_back(caseText("brute", cases.back()));
    }
    std::vector<std::vector<double>> ref = reference(text);
    ASSERT_EQ(ref.size(), cases.size());
    int ambiguous = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
        const ModelCase& c = cases[i];
        AlleleCountResult r;
        if (c.diploid)
            biallelic_diploid_compute(c.gls, c.priors, r, true);
        else
            biallelic_omniploid_compute(c.gls, c.priors, r, true);
        const std::vector<double>& o = ref[i];
        ASSERT_EQ(o.size(), 6u);
        SCOPED_TRACE(text[i]);
        EXPECT_NEAR(r.log10LikAC0, o[0], 3e-4);
        if (o[1] == -1000000) {
            EXPECT_EQ(r.log10LikACPos, -1000000);
        } else {
            EXPECT_NEAR(r.log10LikACPos, o[1], 3e-4);
        }
        ASSERT_EQ(r.mleAC.size(), 1u);
        if (o[4] >= 1e-3) {
            EXPECT_EQ(r.mleAC[0], static_cast<int>(o[2]));
        } else {
            ++ambiguous;
        }
        if (o[5] >= 1e-3) {
            EXPECT_EQ(r.log10PAC0PerAlt[0], o[3] == 0 ? 0.0 : -1000000.0);
        }
    }
    EXPECT_LT(ambiguous, 1000);
}

TEST(AlleleCountModel, DiploidCoreEqualsAnyPloidyCoreAtPloidyTwo)
{
    std::mt19937 rng(2802);
    for (int i = 0; i < 2000; ++i) {
        ModelCase c = randomCase(rng, true, 40, 2, 1, 1 + (i % 9));
        AlleleCountResult d, o;
        biallelic_diploid_compute(c.gls, c.priors, d, true);
        biallelic_omniploid_compute(c.gls, c.priors, o, true);
        expectClose(d.log10LikAC0, o.log10LikAC0, 3e-4);
        expectClose(d.log10LikACPos, o.log10LikACPos, 3e-4);
        expectClose(d.log10PostAC0, o.log10PostAC0, 3e-4);
        expectClose(d.log10PostACPos, o.log10PostACPos, 3e-4);
    }
}

TEST(AlleleCountModel, SeveralAltsAgreeWithTranscription)
{
    std::mt19937 rng(2803);
    std::vector<ModelCase> cases;
    std::vector<std::string> text;
    for (int i = 0; i < 600; ++i) {
        bool diploid = i % 2 == 0;
        cases.push_back(randomCase(rng, diploid, 5, 4, 1 + (i % 4), 1 + (i % 8)));
        text.push_back(caseText("multi", cases.back()));
    }
    std::vector<std::vector<double>> ref = reference(text);
    ASSERT_EQ(ref.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const ModelCase& c = cases[i];
        AlleleCountResult r;
        (c.diploid ? BiAllelicDiploidACModel::compute : BiAllelicACModel::compute)(c.alts, c.gls, c.priors, r);
        const std::vector<double>& o = ref[i];
        ASSERT_EQ(o.size(), 6u + 2 * c.alts);
        SCOPED_TRACE(text[i]);
        const double got[6] = {r.log10LikAC0,     r.log10LikACPos, r.log10PriorAC0,
                               r.log10PriorACPos, r.log10PostAC0,  r.log10PostACPos};
        for (int k = 0; k < 6; ++k)
            expectClose(got[k], o[k], 1e-6);
        for (int a = 0; a < c.alts; ++a) {
            EXPECT_EQ(r.mleAC[a], static_cast<int>(o[6 + a]));
            expectClose(r.log10PAC0PerAlt[a], o[6 + c.alts + a], 1e-6);
        }
    }
}

TEST(AlleleCountModel, OneWalkRowsEqualLiteralWalksBitForBit)
{
    std::mt19937 rng(2804);
    for (int i = 0; i < 400; ++i) {
        bool diploid = i % 2 == 0;
        int alts = 2 + static_cast<int>(rng() % (diploid ? 30 : 6));
        ModelCase c = randomCase(rng, diploid, 12, 4, alts, 2 + (i % 30));
        AlleleCountResult fast, literal;
        (diploid ? BiAllelicDiploidACModel::compute : BiAllelicACModel::compute)(alts, c.gls, c.priors, fast);
        computeByLiteralWalks(diploid, alts, c.gls, c.priors, literal);
        EXPECT_EQ(fast.log10LikAC0, literal.log10LikAC0);
        EXPECT_EQ(fast.log10PostAC0, literal.log10PostAC0);
        EXPECT_EQ(fast.mleAC, literal.mleAC);
        EXPECT_EQ(fast.log10PAC0PerAlt, literal.log10PAC0PerAlt);
    }
}

GenotypeLikelihoods sample(int ploidy, std::vector<double> gl)
{
    GenotypeLikelihoods g;
    g.ploidy = ploidy;
    g.log10Likelihoods = gl;
    return g;
}

TEST(AlleleCountModel, EdgeCases)
{
    AlleleCountPriors priors;
    const std::vector<double>& p4 = priors.get(4, true);
    const std::vector<double>& p6 = priors.get(6, true);

    // All uninformative: nothing selected, the walk ends at 0.
    for (bool diploid : {false, true}) {
        AlleleCountResult r;
        std::vector<GenotypeLikelihoods> gls = {sample(2, {0, 0, 0}), sample(2, {-0.05, 0, 0})};
        (diploid ? BiAllelicDiploidACModel::compute : BiAllelicACModel::compute)(1, gls, p4, r);
        EXPECT_EQ(r.mleAC, std::vector<int>{0});
        EXPECT_EQ(r.log10PAC0PerAlt, std::vector<double>{0});
        EXPECT_EQ(r.log10LikAC0, 0);
        EXPECT_EQ(r.log10LikACPos, -1000000);
        EXPECT_GT(r.log10PostAC0, -1e-6);
        // every prior above 0 counts, not only the counts the walk reached
        EXPECT_NEAR(r.log10PriorACPos - r.log10PriorAC0, log10SumLog10(p4, 1) - p4[0], 1e-12);
    }

    // A strong het: the per-ALT value is the -1000000 switch.
    {
        AlleleCountResult r;
        std::vector<GenotypeLikelihoods> gls = {sample(2, {-5, 0, -3})};
        biallelic_omniploid_compute(gls, priors.get(2, true), r, true);
        EXPECT_EQ(r.mleAC, std::vector<int>{1});
        EXPECT_EQ(r.log10PAC0PerAlt, std::vector<double>{-1000000});
        EXPECT_NEAR(r.log10LikACPos, std::log10(1 + std::pow(10, -3)), 1e-4);
    }
    // The count that stops the walk is part of the AC > 0 sum: L(1) = -7
    // falls more than 6 below L(0) = 0, and L(2) is never computed.
    for (bool diploid : {false, true}) {
        AlleleCountResult r;
        std::vector<GenotypeLikelihoods> gls = {sample(2, {0, -7, -1})};
        (diploid ? biallelic_diploid_compute : biallelic_omniploid_compute)(gls, priors.get(2, true), r, true);
        EXPECT_EQ(r.mleAC, std::vector<int>{0});
        EXPECT_NEAR(r.log10LikACPos, -7, 1e-9);
    }

    // Ties keep the smallest count: equal likelihood of 0 and 1 copies.
    {
        AlleleCountResult r;
        std::vector<GenotypeLikelihoods> gls = {sample(1, {-1, -1})};
        BiAllelicACModel::compute(1, gls, priors.get(1, true), r);
        EXPECT_EQ(r.mleAC, std::vector<int>{0});
    }

    // Two equal ALTs: the first ranked gets prior of presence 10^lp, the
    // second 10^(2 lp), so its posterior of no copy is higher.
    {
        AlleleCountResult r;
        std::vector<GenotypeLikelihoods> gls = {sample(2, {-3, -1, -3, -1, -2, -3})};
        BiAllelicDiploidACModel::compute(2, gls, priors.get(2, true), r);
        ASSERT_EQ(r.log10PAC0PerAlt.size(), 2u);
        EXPECT_LT(r.log10PAC0PerAlt[0], r.log10PAC0PerAlt[1]);
        const double lp = log10SumLog10(priors.get(2, true), 1);
        // the per-ALT lik pair is the same for both, so the odds differ by the priors
        double odds0 = r.log10PAC0PerAlt[0] - std::log10(1 - std::pow(10, r.log10PAC0PerAlt[0]));
        double odds1 = r.log10PAC0PerAlt[1] - std::log10(1 - std::pow(10, r.log10PAC0PerAlt[1]));
        double prior0 = std::log10(1 - std::pow(10, lp)) - lp, prior1 = std::log10(1 - std::pow(10, 2 * lp)) - 2 * lp;
        EXPECT_NEAR(odds1 - odds0, prior1 - prior0, 1e-9);
    }

    // An uninformative diploid sample counts two chromosomes in the any-ALT
    // pass of the diploid model, none in the any-ploidy model.
    {
        std::vector<GenotypeLikelihoods> gls = {sample(2, {-3, 0, -3, -3, -3, -3}), sample(2, {0, 0, 0, 0, 0, 0})};
        AlleleCountResult d, o;
        BiAllelicDiploidACModel::compute(2, gls, p4, d);
        BiAllelicACModel::compute(2, gls, p4, o);
        // the any-ALT row of the first: 0/0, the 0/x and the x/y sums, in tenths
        std::vector<GenotypeLikelihoods> one = {sample(2, {-3, 0, -2.5})};
        std::vector<GenotypeLikelihoods> two = {sample(2, {-3, 0, -2.5}), sample(2, {0, 0, 0})};
        AlleleCountResult d1, d2;
        biallelic_diploid_compute(two, p4, d2, false);
        biallelic_diploid_compute(one, p4, d1, false);
        EXPECT_EQ(d.log10LikAC0, d2.log10LikAC0);
        EXPECT_EQ(d.log10LikACPos, d2.log10LikACPos);
        EXPECT_NE(d.log10LikACPos, d1.log10LikACPos);
        EXPECT_NEAR(o.log10LikACPos, d1.log10LikACPos, 3e-4);
    }

    // Rows handed to the cores are tenths with the best at 0: a haploid and
    // a triploid sample (any-ploidy model), two ALTs.
    {
        std::vector<GenotypeLikelihoods> gls = {sample(1, {-2.04, 0, -3.05}), sample(3, std::vector<double>(10, -4.0))};
        gls[1].log10Likelihoods[3] = -0.15;
        AlleleCountResult r;
        BiAllelicACModel::compute(2, gls, p6, r);
        // ALT 1 on the haploid and on all three copies of the triploid (1/1/1)
        EXPECT_EQ(r.mleAC, (std::vector<int>{4, 0}));
        EXPECT_LT(r.log10PAC0PerAlt[0], r.log10PAC0PerAlt[1]);
    }
}

// The ScriptCaller through the driver with the real models put back: QUAL
// texts and the written ALTs follow the Python model and the emit rules.
class AlleleCountRun : public VcFixture {};

TEST_F(AlleleCountRun, DriverRecordsCarryTheModelsQual)
{
    // The shared script gives the second sample three likelihoods also at
    // two-ALT sites, which only a scripted model tolerates.
    std::string script;
    {
        std::istringstream in(slurp(path("script.txt")));
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find(";0,-2,-5;");
            if (at != std::string::npos && line.find("-3,0,-4,-2,-5,-6") != std::string::npos)
                line.replace(at, 9, ";0,-2,-5,-1,-3,-6;");
            script += line + "\n";
        }
        writeWhole(path("models-script.txt"), script);
    }
    std::vector<ModelCase> cases;
    std::vector<std::string> text, keys, refs;
    std::vector<std::vector<std::string>> altTexts;
    std::istringstream in(script);
    std::string line;
    AlleleCountPriors priors;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string kind, chrom, pos, ref, alts, q0, qPos, altQ, gls;
        w >> kind >> chrom >> pos >> ref >> alts >> q0 >> qPos >> altQ >> gls;
        if (kind != "V")
            continue;
        ModelCase c;
        c.diploid = true;
        std::vector<std::string> altList;
        std::istringstream a(alts);
        for (std::string x; std::getline(a, x, ',');)
            altList.push_back(x);
        c.alts = static_cast<int>(altList.size());
        std::istringstream g(gls);
        int chromosomes = 0;
        for (std::string sampleText; std::getline(g, sampleText, ';');) {
            GenotypeLikelihoods s;
            if (sampleText != ".") {
                std::istringstream v(sampleText);
                for (std::string x; std::getline(v, x, ',');)
                    s.log10Likelihoods.push_back(atof(x.c_str()));
                chromosomes += 2;
            }
            c.gls.push_back(s);
        }
        c.priors = priors.get(chromosomes, ref.size() == 1);
        cases.push_back(c);
        text.push_back(caseText("multi", c));
        keys.push_back(chrom + " " + pos);
        refs.push_back(ref);
        altTexts.push_back(altList);
    }
    std::vector<std::vector<double>> ref = reference(text);
    ASSERT_EQ(ref.size(), cases.size());
    std::vector<std::string> expected;
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<bool> passing;
        double q = referenceQual(ref[i], cases[i].alts, 30, &passing);
        std::string alts;
        for (size_t a = 0; a < passing.size(); ++a)
            if (passing[a])
                alts += (alts.empty() ? "" : ",") + altTexts[i][a];
        if (alts.empty() || q < 30)
            continue;
        char qual[64];
        snprintf(qual, sizeof qual, "%4.2f", q);
        expected.push_back(keys[i] + " " + refs[i] + " " + alts + " " + qual);
    }
    ASSERT_FALSE(expected.empty());

    std::string out = path("models.vcf.gz");
    std::vector<std::string> args = {
        "-r",           path("ref.fa"), "-t", "3", "--algo", "ScriptCaller", out, "--script", path("models-script.txt"),
        "--annotation", "none"};
    for (int i = 1; i <= 3; ++i) {
        args.push_back("--sample");
        args.push_back("S" + std::to_string(i));
    }
    int status = runDriverChild(args, path("models.err"), [] {
        biAllelicDiploidACModel = &BiAllelicDiploidACModel::compute;
        biAllelicACModel = &BiAllelicACModel::compute;
    });
    ASSERT_EQ(status, 0) << slurp(path("models.err"));
    std::vector<std::string> got;
    for (const std::string& l : dataLines(out)) {
        std::istringstream w(l);
        std::string chrom, pos, id, r, alt, qual;
        w >> chrom >> pos >> id >> r >> alt >> qual;
        got.push_back(chrom + " " + pos + " " + r + " " + alt + " " + qual);
    }
    EXPECT_EQ(got, expected);
}

}  // namespace
