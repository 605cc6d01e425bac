// The emit decision, the allele-count priors, the GQ bands and the gVCF
// reference confidence of one engine, driven without the driver: the engine
// writes through a real writer clone into a part, or records what it writes.

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vcalgo/allelecountmodel.h"
#include "algo/vcalgo/allelecountreference.h"
#include "algo/vcalgo/variantcallalgo.h"
#include "common/scratchdir.h"

namespace {

// The model result a test wants; models record which of the two ran.
AlleleCountResult scripted;
int lastModel = 0;  // 1 diploid, 2 general

// Hands back the prepared result whatever the input and leaves a trace of which model was chosen.
void diploidModel(int, const std::vector<GenotypeLikelihoods>&, const std::vector<double>&, AlleleCountResult& r)
{
    lastModel = 1;
    r = scripted;
}

void generalModel(int, const std::vector<GenotypeLikelihoods>&, const std::vector<double>&, AlleleCountResult& r)
{
    lastModel = 2;
    r = scripted;
}

// Supplies the settings and header an engine needs. Its createEngine gives null because the
// harness constructs the engine itself.
class TestAlgo : public VariantCallAlgo {
public:
    explicit TestAlgo(AlgoSettings* s) : VariantCallAlgo(s, "TestCaller") {}
    Algo::Engine* createEngine(EngineContext*) override { return nullptr; }
};

// Records every line it writes instead of writing it.
class TestEngine : public VariantCallAlgo::Engine {
public:
    TestEngine(EngineContext* c, VariantCallAlgo* a) : VariantCallAlgo::Engine(c, a) {}
    void exec(Locus, Locus) override {}
    void writeRecord(VCFRecord& r) override
    {
        // With a writer the record takes the real path and lines stays empty; without one it is
        // formatted to text for the test to inspect.
        if (writer) {
            VariantCallAlgo::Engine::writeRecord(r);
            return;
        }
        std::string s;
        r.format(s, header->samples);
        lines.push_back(s);
    }
    std::vector<std::string> lines;
};

// Holds everything one engine points to. The members are destroyed in reverse order, so the engine
// goes before the algo and context it was built from, and the algo before its settings.
struct Harness {
    AlgoSettings settings;
    EngineContext ctx;
    Contig contig{"chr1", 0, 1000};
    TestAlgo algo{&settings};
    std::unique_ptr<TestEngine> engine;
    // The initializers save the current models before the constructor body replaces them, and the
    // destructor puts them back, so no test leaves its fake models to the next one.
    AlleleCountModelFn savedDiploid = biAllelicDiploidACModel, savedGeneral = biAllelicACModel;

    explicit Harness(int samples = 1)
    {
        for (int i = 0; i < samples; ++i)
            algo.header.addSample(("S" + std::to_string(i + 1)).c_str());
        // Bands of width one up to 59, then 60, 70, 80, 90 and 99. The expected band limits and
        // block cuts in the tests below depend on this text.
        parseGQBands(algo.gqBands, "1-60,60-99/10,99");
        algo.outputPath = "unwritten.vcf";  // no writer: nothing is created
        biAllelicDiploidACModel = diploidModel;
        biAllelicACModel = generalModel;
        ctx.shard.contig = "chr1";
        ctx.shard.start = 0;
        ctx.shard.end = 1000;
        ctx.contig = &contig;
    }
    ~Harness()
    {
        biAllelicDiploidACModel = savedDiploid;
        biAllelicACModel = savedGeneral;
    }
    // Builds the engine and begins its shard, so changes to the shard, the output path or the
    // writer have to be made before this call.
    TestEngine& make()
    {
        engine.reset(new TestEngine(&ctx, &algo));
        engine->beginShard();
        return *engine;
    }
};

TEST(AlleleCountPriors, LogPriorsOfTheCountsAreCached)
{
    AlleleCountPriors p;
    // Two chromosomes give three entries, for 0, 1 and 2 ALT copies. A count i has prior 0.001 /
    // i, and count 0 takes the rest: 1 - (0.001 + 0.0005).
    const std::vector<double>& snp = p.get(2, true);
    ASSERT_EQ(snp.size(), 3u);
    EXPECT_DOUBLE_EQ(snp[1], std::log10(0.001));
    EXPECT_DOUBLE_EQ(snp[2], std::log10(0.0005));
    EXPECT_DOUBLE_EQ(snp[0], std::log10(1 - 0.0015));
    // The same address, not just equal values, shows that the second call reused the stored
    // vector.
    EXPECT_EQ(&p.get(2, true), &snp);
    const std::vector<double>& indel = p.get(3, false);
    EXPECT_DOUBLE_EQ(indel[3], std::log10(1.25e-4 / 3));
    EXPECT_DOUBLE_EQ(indel[0], std::log10(1 - 1.25e-4 * (1 + 0.5 + 1.0 / 3)));
    // Without chromosomes the only count is 0, with probability one and so a log10 of 0.
    EXPECT_EQ(p.get(0, true), std::vector<double>{0.0});
}

// Takes n from 0 to 3; a larger one would read past the table.
std::vector<Allele> alleles(int n)
{
    static const char* bases[] = {"C", "G", "T"};
    std::vector<Allele> v;
    for (int i = 0; i < n; ++i)
        v.push_back(Allele(bases[i], 1));
    return v;
}

TEST(SiteQuality, EmitDecisionTable)
{
    const double nan = std::nan("");
    // The verdict is the number of ALTs that pass, -1 for a site written as reference, or 0 for
    // nothing to write. A dropped ALT shows as length 0. In the first row the ALT at 10 fails the
    // emit threshold of 30 and the one at 50 passes, so the verdict is 1 and QUAL is the no-copy
    // value 45; with no passing ALT, QUAL is qPos instead. The per-ALT test is strict, while a
    // QUAL equal to the threshold is enough.
    struct Case {
        const char* what;
        std::vector<double> altQ;  // -10 log10 P(no copy) per ALT
        double q0, qPos;
        int mode;
        bool given;
        double call, emit;
        int verdict;
        double qual;
        std::vector<int> keptLengths;
    } cases[] = {
        {"second of two passes", {10, 50}, 45, 3, EMIT_VARIANT, false, 30, 30, 1, 45, {0, 1}},
        {"gvcf keeps both", {10, 50}, 45, 3, EMIT_GVCF, false, 30, 30, 1, 45, {1, 1}},
        {"given keeps all, QUAL from no-copy", {10, 20}, 25, 40, EMIT_VARIANT, true, 30, 30, 0, 25, {1, 1}},
        {"LowQual band emitted", {40}, 20, 3, EMIT_VARIANT, false, 30, 10, 1, 20, {1}},
        {"below both thresholds", {40}, 20, 3, EMIT_VARIANT, false, 30, 30, 0, 20, {1}},
        {"QUAL equal to emit", {40}, 10, 3, EMIT_VARIANT, false, 30, 10, 1, 10, {1}},
        {"per-ALT equal to emit fails", {30}, 45, 50, EMIT_VARIANT, false, 30, 30, 0, 50, {0}},
        {"NaN per-ALT never passes", {nan}, 45, 50, EMIT_VARIANT, false, 30, 30, 0, 50, {0}},
        {"confident reference site", {5}, 45, 50, EMIT_CONFIDENT, false, 30, 30, -1, 50, {0}},
        {"confident too weak", {5}, 45, 20, EMIT_CONFIDENT, false, 30, 30, 0, 20, {0}},
        {"all writes weak sites", {5}, 45, 2, EMIT_ALL, false, 30, 30, -1, 2, {0}},
        {"all with a passing ALT", {40}, 2, 50, EMIT_ALL, false, 30, 30, 1, 2, {1}},
        {"variant mode without passing ALT", {5}, 45, 50, EMIT_VARIANT, false, 30, 30, 0, 50, {0}},
        {"gvcf without passing ALT", {5}, 45, 50, EMIT_GVCF, false, 30, 30, 0, 50, {1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Harness h(2);
        TestEngine& e = h.make();
        // Only the address is used, to make given non-null; it is never a real cache, so it is
        // taken back right after the decision.
        int dummy;
        if (c.given)
            e.given = reinterpret_cast<VCFCache*>(&dummy);
        scripted = AlleleCountResult();
        scripted.log10PostAC0 = -c.q0 / 10;
        scripted.log10PostACPos = -c.qPos / 10;
        for (double q : c.altQ)
            scripted.log10PAC0PerAlt.push_back(-q / 10);
        std::vector<Allele> alts = alleles((int)c.altQ.size());
        std::vector<GenotypeLikelihoods> gls(2);
        // Diploid genotype counts: three for one ALT, six for two. The second sample stays empty,
        // so each row also runs with a sample lacking data.
        gls[0].log10Likelihoods.assign(alts.size() == 1 ? 3 : 6, 0.0);
        double qual = -1;
        int v = e.computeSiteQual(alts, gls, &qual, c.mode, true, c.call, c.emit);
        e.given = nullptr;
        EXPECT_EQ(v, c.verdict);
        EXPECT_NEAR(qual, c.qual, 1e-9);
        for (size_t i = 0; i < alts.size(); ++i)
            EXPECT_EQ(alts[i].length, c.keptLengths[i]) << i;
    }
}

// With the real models the QUAL is the Python model's: one diploid sample
// with PL 0,30,300 (diploid model), a haploid and a triploid sample (any
// ploidy).
TEST(SiteQuality, RealModelsGiveTheReferenceQual)
{
    struct Site {
        std::vector<GenotypeLikelihoods> gls;
        int alts;
    };
    // The list length has to fit ploidy and ALT count: a triploid sample has 4 genotypes with one
    // ALT and 10 with two, a haploid one 2 and 3.
    auto sample = [](int ploidy, std::vector<double> gl) {
        GenotypeLikelihoods g;
        g.ploidy = ploidy;
        g.log10Likelihoods = gl;
        return g;
    };
    std::vector<Site> sites = {
        {{sample(2, {0, -3, -30})}, 1},
        {{sample(2, {-30, -3, 0})}, 1},
        {{sample(1, {-4, 0}), sample(3, {-9, 0, -2, -6})}, 1},
        {{sample(1, {-4, 0, -2}), sample(3, {-9, -1, -2, -6, 0, -3, -5, -4, -7, -8})}, 2},
    };
    std::vector<std::string> text;
    AlleleCountPriors priors;
    for (const Site& site : sites) {
        ModelCase c;
        // In this table the sites with a single sample are the diploid ones, so the sample count
        // picks the model.
        c.diploid = site.gls.size() == 1;
        c.alts = site.alts;
        c.gls = site.gls;
        // The priors depend on the total number of chromosomes, for example 1 + 3 = 4 for the
        // haploid and triploid pair.
        int n = 0;
        for (const GenotypeLikelihoods& g : site.gls)
            n += g.ploidy;
        c.priors = priors.get(n, true);
        text.push_back(caseText("multi", c));
    }
    // All cases go to the reference in one call and come back in the same order, so index i links
    // site, text and result.
    std::vector<std::vector<double>> ref = reference(text);
    ASSERT_EQ(ref.size(), sites.size());
    for (size_t i = 0; i < sites.size(); ++i) {
        SCOPED_TRACE(text[i]);
        Harness h((int)sites[i].gls.size());
        // Must follow the harness, whose constructor has just installed the fake models. Its
        // destructor restores the pointers it saved, not these.
        biAllelicDiploidACModel = &BiAllelicDiploidACModel::compute;
        biAllelicACModel = &BiAllelicACModel::compute;
        TestEngine& e = h.make();
        std::vector<Allele> alts = alleles(sites[i].alts);
        double qual = 0;
        int verdict = e.computeSiteQual(alts, sites[i].gls, &qual, EMIT_VARIANT, true, 30, 30);
        std::vector<bool> passing;
        double expected = referenceQual(ref[i], sites[i].alts, 30, &passing);
        EXPECT_NEAR(qual, expected, 1e-6);
        int passed = 0;
        for (size_t a = 0; a < passing.size(); ++a) {
            passed += passing[a];
            EXPECT_EQ(alts[a].length != 0, passing[a]);
        }
        // Passing ALTs alone are not enough: the site's QUAL must reach 30 as well, otherwise the
        // verdict is 0.
        EXPECT_EQ(verdict, passed > 0 && expected >= 30 ? passed : 0);
    }
}

TEST(SiteQuality, ModelByPloidyOfSamplesWithData)
{
    // Only samples with data decide. Ploidies 2 and 1 need the general model, but when the haploid
    // sample is empty the diploid one runs; likewise a triploid sample without data does not
    // count.
    struct Case {
        std::vector<int> ploidy;
        std::vector<bool> data;
        int model;
    } cases[] = {
        {{2, 2}, {true, true}, 1},  {{2, 1}, {true, true}, 2},  {{1}, {true}, 2},
        {{2, 1}, {true, false}, 1}, {{3, 2}, {false, true}, 1},
    };
    for (const Case& c : cases) {
        Harness h((int)c.ploidy.size());
        TestEngine& e = h.make();
        scripted = AlleleCountResult();
        scripted.log10PAC0PerAlt = {-5};
        std::vector<GenotypeLikelihoods> gls(c.ploidy.size());
        for (size_t i = 0; i < gls.size(); ++i) {
            gls[i].ploidy = c.ploidy[i];
            if (c.data[i])
                gls[i].log10Likelihoods.assign(3, 0.0);
        }
        std::vector<Allele> alts = alleles(1);
        double qual = 0;
        // Reset for each case, so a value left by the case before cannot pass for a model run.
        lastModel = 0;
        e.computeSiteQual(alts, gls, &qual, EMIT_VARIANT, true, 30, 30);
        EXPECT_EQ(lastModel, c.model);
    }
    // No sample with data: nothing is judged and QUAL is left alone.
    Harness h(2);
    TestEngine& e = h.make();
    std::vector<GenotypeLikelihoods> gls(2);
    std::vector<Allele> alts = alleles(1);
    double qual = 123;
    lastModel = 0;
    // EMIT_ALL writes even weak sites, so a 0 here comes from the missing data and not from the
    // mode.
    EXPECT_EQ(e.computeSiteQual(alts, gls, &qual, EMIT_ALL, true, 30, 30), 0);
    EXPECT_EQ(qual, 123);
    EXPECT_EQ(lastModel, 0);
    EXPECT_EQ(alts[0].length, 1);
}

TEST(GQBands, TextForms)
{
    // A range excludes its end and may carry a step: "1-5/2,7" gives 1 and 3, then 7. That is why
    // "1-60,60-99" is accepted while "1-60,59-99" repeats 59 and fails. Starts must be above 0 and
    // strictly increasing; text after a number, as in "5junk", is ignored.
    struct Case {
        const char* text;
        bool ok;
        std::vector<int> bands;  // without the final INT_MAX
    } cases[] = {
        {"10,20,30", true, {10, 20, 30}},
        {"99", true, {99}},
        {"1-5/2,7", true, {1, 3, 7}},
        {"5junk", true, {5}},
        {"0-10", false, {}},
        {"5,5", false, {}},
        {"1-60,59-99", false, {}},
        {"", false, {}},
        {"1-10/0", false, {}},
        {"10-5", false, {}},
        {"1-2000000000", false, {}},
    };
    for (const Case& c : cases) {
        // Starts with content, so an accepted text has to replace the vector and not append to it.
        // After a rejected text the content is left unchecked.
        std::vector<int> b = {42};
        EXPECT_EQ(parseGQBands(b, c.text), c.ok) << c.text;
        if (!c.ok)
            continue;
        std::vector<int> expect = c.bands;
        expect.push_back(INT_MAX);
        EXPECT_EQ(b, expect) << c.text;
    }
    std::vector<int> b;
    ASSERT_TRUE(parseGQBands(b, nullptr));
    EXPECT_EQ(b, std::vector<int>{INT_MAX});
    ASSERT_TRUE(parseGQBands(b, "1-60,60-99/10,99"));
    // 59 single bands from 1 to 59, four from 60 to 90 in steps of 10, then 99 and INT_MAX: 65 in
    // all.
    ASSERT_EQ(b.size(), 65u);
    EXPECT_EQ(b[58], 59);
    EXPECT_EQ(b[59], 60);
    EXPECT_EQ(b[62], 90);
    EXPECT_EQ(b[63], 99);
    EXPECT_EQ(b[64], INT_MAX);
}

// One position of reference confidence whose second-best likelihood lies
// gq/10 below the best.
struct RefRow {
    std::vector<double> gl;
    // The first genotype is the best at 0, the second lies gq/10 below, and the rest one log10
    // unit lower. A gq of 40 gives 0, -4, -5, hence PLs 0, 40, 50.
    explicit RefRow(double gq, int genotypes = 3)
    {
        gl.assign(genotypes, -gq / 10 - 1);
        gl[0] = 0;
        gl[1] = -gq / 10;
    }
};

TEST(ReferenceConfidence, GQBandOfAPosition)
{
    // The band is half-open and holds the GQ after truncation: 59.5 counts as 59 and falls in
    // [59,60), 98.9 as 98 in [90,99). The GQ stored for a position is capped at 99, so 150 is kept
    // as 99.
    struct Case {
        double gq;
        int lo, hi;
    } cases[] = {{0, 0, 1}, {59.5, 59, 60}, {60, 60, 70}, {98.9, 90, 99}, {99, 99, INT_MAX}, {150, 99, INT_MAX}};
    for (const Case& c : cases) {
        Harness h;
        TestEngine& e = h.make();
        RefRow row(c.gq);
        int depth = 7;
        EXPECT_EQ(e.addRefConfidence(10, 11, "A", &depth, row.gl.data(), 2), 11u);
        EXPECT_EQ(e.curBlock.bandLow, c.lo) << c.gq;
        EXPECT_EQ(e.curBlock.bandHigh, c.hi) << c.gq;
        EXPECT_EQ(e.curBlock.gqs, std::vector<int32>{std::min(99, (int)c.gq)});
    }
    // A best likelihood tied with another gives GQ 0.
    Harness h;
    TestEngine& e = h.make();
    // PLs are taken relative to the best value: -1, -1, -3 become 0, 0, 20.
    double tied[] = {-1, -1, -3};
    int depth = 1;
    e.addRefConfidence(5, 6, "C", &depth, tied, 2);
    EXPECT_EQ(e.curBlock.gqs, std::vector<int32>{0});
    // The open block's PLs are folded in before it is read.
    e.foldBlockPLs();
    EXPECT_EQ(e.curBlock.minPL, (std::vector<int32>{0, 0, 20}));

    // PLs round half away from zero (2.5 to 3, 3.75 to 4, 1.25 to 1); one
    // past what an int holds is left out of the minimum.
    Harness h2;
    TestEngine& f = h2.make();
    // Two positions of three genotypes. The first gives PLs 0, 3 and a value too large for an int,
    // the second 0, 1, 4, so the minimum over both is 0, 1, 4.
    double rows[] = {0, -0.25, -1e9, 0, -0.125, -0.375};
    int depths[] = {3, 3};
    f.addRefConfidence(5, 7, "CC", depths, rows, 2);
    f.foldBlockPLs();
    EXPECT_EQ(f.curBlock.minPL, (std::vector<int32>{0, 1, 4}));
    Harness h3;
    TestEngine& g = h3.make();
    // Only the first row is fed this time, so the third genotype never gets a usable PL and its
    // minimum stays at the largest int.
    g.addRefConfidence(5, 6, "C", depths, rows, 2);
    g.foldBlockPLs();
    EXPECT_EQ(g.curBlock.minPL, (std::vector<int32>{0, 3, 2147483647}));
}

// Rows of reference confidence for [from, to) with the GQ of each position.
unsigned feed(TestEngine& e, unsigned from, unsigned to, double gq, int depth = 10)
{
    std::vector<double> gl;
    std::vector<int> depths(to - from, depth);
    std::string bases(to - from, 'A');
    for (unsigned p = from; p < to; ++p) {
        RefRow r(gq);
        gl.insert(gl.end(), r.gl.begin(), r.gl.end());
    }
    return e.addRefConfidence(from, to, bases.data(), depths.data(), gl.data(), 2);
}

TEST(ReferenceConfidence, BlocksAroundGapsVariantsAndBands)
{
    Harness h;
    TestEngine& e = h.make();
    feed(e, 0, 10, 30);
    // GQ 30 and 35 lie in different bands because each value below 60 has its own. The first block
    // cut in a shard goes to heldBlock, not to a line.
    feed(e, 10, 20, 35);  // band change at 10 cuts [0,10), which is held
    EXPECT_EQ(e.heldBlock.start, 0u);
    EXPECT_EQ(e.heldBlock.end, 10u);
    EXPECT_TRUE(e.lines.empty());
    feed(e, 30, 40, 35);  // a gap cuts [10,20)
    ASSERT_EQ(e.lines.size(), 1u);
    // Positions in the engine are 0-based and half-open, the text 1-based and inclusive: [10,20)
    // prints as POS 11 and END=20.
    EXPECT_EQ(e.lines[0].substr(0, 27), "chr1\t11\t.\tA\t<NON_REF>\t.\t.\tE");
    EXPECT_NE(e.lines[0].find("END=20\t"), std::string::npos);
    EXPECT_EQ(e.curBlock.start, 30u);

    // A deletion at 40 spanning 3 bases: confidence restarts after it, even
    // when the caller passes the deleted positions.
    std::vector<Allele> alts = {Allele("A", 1)};
    Allele ref("ACG", 3);
    std::vector<GenotypeLikelihoods> gls(1);
    gls[0].log10Likelihoods = {-5, 0, -5};
    // Emitting cuts the open block [30,40) first, then writes the variant, which makes two new
    // lines.
    e.emitVariant(40, &ref, &alts, &gls, nullptr, 50, nullptr, nullptr);
    ASSERT_EQ(e.lines.size(), 3u);
    EXPECT_NE(e.lines[1].find("END=40\t"), std::string::npos);
    EXPECT_EQ(e.lines[2].substr(0, 17), "chr1\t41\t.\tACG\tA\t5");
    EXPECT_EQ(feed(e, 40, 50, 35), 50u);
    // The REF covers 40, 41 and 42, so of the [40,50) passed only the seven positions from 43 on
    // are taken.
    EXPECT_EQ(e.curBlock.start, 43u);
    EXPECT_EQ(e.curBlock.end, 50u);
    EXPECT_EQ(e.curBlock.gqs.size(), 7u);
    // Positions already covered by the open block are not taken twice.
    feed(e, 45, 52, 35);
    // Of [45,52) only 50 and 51 are new, which raises the count from 7 to 9.
    EXPECT_EQ(e.curBlock.end, 52u);
    EXPECT_EQ(e.curBlock.gqs.size(), 9u);
}

TEST(ReferenceConfidence, RecordsInsideADeletionLeaveItsBasesCovered)
{
    // A 0/0 deletion at 40 over 6 bases, then a SNP and a 1-base deletion at
    // positions it covers: blocks start after the first deletion's bases,
    // not after the shorter records.
    Harness h;
    TestEngine& e = h.make();
    feed(e, 30, 40, 35);
    std::vector<GenotypeLikelihoods> gls(1);
    gls[0].log10Likelihoods = {0, -5, -9};
    std::vector<Allele> del = {Allele("A", 1)}, snp = {Allele("T", 1)};
    Allele ref6("ACAGGA", 6), refA("C", 1), ref2("AG", 2);
    e.emitVariant(40, &ref6, &del, &gls, nullptr, 0, nullptr, nullptr);
    e.emitVariant(41, &refA, &snp, &gls, nullptr, 0, nullptr, nullptr);
    e.emitVariant(43, &ref2, &del, &gls, nullptr, 0, nullptr, nullptr);
    // The deletion ends at 40 + 6 = 46, the SNP at 42 and the second deletion at 45. The restart
    // point is the furthest end seen, not the end of the latest record.
    EXPECT_EQ(e.curBlock.start, 46u);
    EXPECT_EQ(feed(e, 42, 50, 35), 50u);
    EXPECT_EQ(e.curBlock.start, 46u);
    EXPECT_EQ(e.curBlock.gqs.size(), 4u);
    // A longer record after them moves the cursor on.
    Allele ref9("ACAGGACCA", 9);
    e.emitVariant(50, &ref9, &del, &gls, nullptr, 0, nullptr, nullptr);
    e.emitVariant(52, &refA, &snp, &gls, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(feed(e, 53, 70, 35), 70u);
    // 50 + 9 = 59, again unmoved by the SNP inside it.
    EXPECT_EQ(e.curBlock.start, 59u);
}

TEST(ReferenceConfidence, VariantFirstMarksTheHeldBlock)
{
    Harness h;
    TestEngine& e = h.make();
    std::vector<Allele> alts = {Allele("G", 1)};
    Allele ref("C", 1);
    std::vector<GenotypeLikelihoods> gls(1);
    gls[0].log10Likelihoods = {-5, 0, -5};
    e.emitVariant(100, &ref, &alts, &gls, nullptr, 50, nullptr, nullptr);
    // With no block before the variant, an empty one at its position is held. It takes the place
    // of the shard's first block, so later blocks are written directly.
    EXPECT_EQ(e.heldBlock.start, 100u);
    EXPECT_EQ(e.heldBlock.end, 100u);
    feed(e, 100, 120, 20);
    feed(e, 120, 130, 50);
    // Blocks after a variant are written, none is held any more.
    ASSERT_EQ(e.lines.size(), 2u);
    EXPECT_NE(e.lines[1].find("chr1\t102\t"), std::string::npos);
    EXPECT_NE(e.lines[1].find("END=120"), std::string::npos);
}

TEST(VariantCallEngine, LowQualFilterAtTheCallThreshold)
{
    // The filter is a strict less-than against the call threshold, so 30 itself is not marked, and
    // NaN, for which every comparison is false, is not marked either.
    struct Case {
        double qual;
        bool lowQual;
    } cases[] = {{29.99, true}, {30, false}, {std::nan(""), false}, {100, false}};
    for (const Case& c : cases) {
        Harness h;
        TestEngine& e = h.make();
        std::vector<Allele> alts = {Allele("G", 1)};
        Allele ref("C", 1);
        std::vector<GenotypeLikelihoods> gls(1);
        gls[0].log10Likelihoods = {-5, 0, -5};
        e.emitVariant(100, &ref, &alts, &gls, nullptr, c.qual, nullptr, nullptr);
        ASSERT_EQ(e.lines.size(), 1u);
        EXPECT_EQ(e.lines[0].find("\tLowQual\t") != std::string::npos, c.lowQual) << e.lines[0];
    }
}

// An engine writing through a clone of a real output writer.
struct WriterHarness : Harness {
    // A member of the derived struct, so the directory goes away before the base's algo. The
    // destructor body therefore has to close the output itself, while the directory still exists.
    ScratchDir dir{"vcengine"};
    WriterHarness()
    {
        algo.outputPath = dir.path("out.g.vcf");
        IndexOptions o;
        o.format = "vcf";
        o.gvcf = true;
        algo.writer = algo.openOutput("TestCaller", algo.outputPath, {}, algo.header, o);
        algo.writer->writeHeader(algo.header);
    }
    ~WriterHarness()
    {
        // The engine writes through a clone of the algo's writer, so it goes first and the output
        // is finished after it.
        engine.reset();
        algo.finish();
    }
    // The caller owns the result. The cast gives null if the engine returned some other result
    // type.
    VariantCallAlgo::Result* end()
    {
        Algo::Result* r = engine->endShard();
        return dynamic_cast<VariantCallAlgo::Result*>(r);
    }
};

TEST(VariantCallEngine, ShardResultsCarryTheEdgeBlocks)
{
    {
        // Nothing emitted: the head is the empty block at the shard end.
        WriterHarness h;
        // Set before make, which begins the shard.
        h.ctx.shard.end = 500;
        h.make();
        std::unique_ptr<VariantCallAlgo::Result> r(h.end());
        ASSERT_TRUE(r);
        EXPECT_EQ(r->head.start, 500u);
        EXPECT_EQ(r->head.end, 500u);
        EXPECT_TRUE(r->tail.empty());
        // A result without reference positions counts a flat 1024; each position held in its
        // blocks adds 16, as the next case shows with 500 of them.
        EXPECT_EQ(r->memoryFootprint(), 1024);
        // This result is never merged, so the test removes the part file itself.
        unlink(r->tempPath.c_str());
    }
    {
        // One band up to a shard end inside the contig: the block travels.
        WriterHarness h;
        h.ctx.shard.end = 500;
        TestEngine& e = h.make();
        feed(e, 0, 500, 40);
        std::unique_ptr<VariantCallAlgo::Result> r(h.end());
        // No block was cut in this shard, so the head is an empty block at its start and the whole
        // span sits in the tail, still open for the next shard to extend.
        EXPECT_EQ(r->head.start, 0u);
        EXPECT_EQ(r->head.end, 0u);
        EXPECT_EQ(r->tail.start, 0u);
        EXPECT_EQ(r->tail.end, 500u);
        // Its PLs are in, though no line was cut from it.
        EXPECT_EQ(r->tail.minPL, (std::vector<int32>{0, 40, 50}));
        EXPECT_EQ(r->memoryFootprint(), 1024 + 16 * 500);
        unlink(r->tempPath.c_str());
    }
    {
        // At the contig end the block is cut into the head; the part stays
        // empty.
        WriterHarness h;
        TestEngine& e = h.make();
        feed(e, 0, 1000, 40);
        // Copied before the shard ends, so the part can be read afterwards and its removal
        // checked.
        std::string part = e.tempPath;
        std::unique_ptr<VariantCallAlgo::Result> r(h.end());
        EXPECT_EQ(r->head.start, 0u);
        EXPECT_EQ(r->head.end, 1000u);
        EXPECT_EQ(r->head.minPL, (std::vector<int32>{0, 40, 50}));
        EXPECT_TRUE(r->tail.empty());
        std::ifstream in(part);
        std::stringstream ss;
        ss << in.rdbuf();
        EXPECT_EQ(ss.str(), "");
        // The writer writes the held block when the output closes.
        h.algo.mergeResult(h.ctx.shard, r.release());
        EXPECT_NE(access(part.c_str(), F_OK), 0);
        h.algo.finish();
        std::ifstream out(h.algo.outputPath);
        std::stringstream all;
        all << out.rdbuf();
        // The block [0,1000) never went through the part, so finding it here shows that it
        // travelled in the result's head.
        EXPECT_NE(all.str().find("chr1\t1\t.\tA\t<NON_REF>\t.\t.\tEND=1000\t"), std::string::npos) << all.str();
    }
}

}  // namespace
