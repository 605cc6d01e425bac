/*
 * Checks the record fields and GQ statistics derived from a site's genotype likelihoods and reads.
 * The field tests set up a SiteCase, call run(), then read back the written fields as text and the
 * results left on the site and in its likelihoods. Read evidence is opt-in: usePileup() or
 * useClips() has to come before run(), and without either the AD and DP of a sample stay missing.
 * The last two tests skip the fixture's run and call the allele-choice and read-group helpers
 * directly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algo/algo/algo.h"
#include "algo/vcalgo/sitetestutil.h"
#include "readdata/reads/inputset.h"

namespace {

struct SiteCase : SiteFixture {
    using SiteFixture::SiteFixture;
    // Hides the base version so that the cases need not pass its fifth argument, which is fixed at
    // 60 here; sample and flag keep their defaults of 0.
    Read* addRead(uint32_t pos, const char* cigar, const std::string& bases, int sample = 0, uint16_t flag = 0)
    {
        return SiteFixture::addRead(pos, cigar, bases, sample, 60, flag);
    }
    void run() { writeFields(); }
};

}  // namespace

TEST(FormatFields, SiteFields)
{
    static const char dot[] = "G.";
    // The empty first ALT stands for a dropped allele: it takes a slot in the site's list but must
    // not reach the record, so one ALT is left out of two.
    SiteCase c(1, Allele("A", 1), {EmptyAllele, Allele(dot, 2)});
    c.site.qual = 31.5;
    c.run();
    EXPECT_EQ(c.rec.chrom, "chr1");
    EXPECT_EQ(c.rec.pos, 100u);
    EXPECT_EQ(c.rec.end, 101u);
    ASSERT_EQ(c.rec.alts.size(), 1u);
    // The bases of an allele are borrowed, not owned, so this holds when the record's ALT still
    // points into the array above.
    EXPECT_EQ(c.rec.alts[0].bases, dot);
    EXPECT_EQ(info(c.rec, "SVTYPE"), "BND");
    EXPECT_EQ(c.rec.qual, 31.5);
}

// Genotype fields of one sample from its PLs (joint genotyping: no reads).
TEST(FormatFields, GenotypeTable)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        int ploidy;
        std::vector<double> lik;
        int alts;  // 1 or 2 ALTs (G, T); 3 means ALT G dropped, T kept
        const char* gt;
        const char* gq;
        const char* pl;
        bool noCall;
    } cases[] = {
        {"no data diploid", 2, {}, 1, "./.", "<none>", "<none>", true},
        {"no data triploid", 3, {}, 1, "././.", "<none>", "<none>", true},
        {"no data haploid", 1, {}, 1, ".", "<none>", "<none>", true},
        {"all zero", 2, {0, 0, 0}, 1, "./.", "<none>", "<none>", true},
        {"tie for best", 2, fromPL({0, 0, 30}), 1, "0/0", "0", "0,0,30", false},
        {"capped GQ", 2, fromPL({120, 0, 300}), 1, "0/1", "99", "120,0,300", false},
        {"hom alt", 2, fromPL({300, 60, 0}), 1, "1/1", "60", "300,60,0", false},
        {"PL relative to best", 2, fromPL({35, 5, 90}), 1, "0/1", "30", "30,0,85", false},
        {"dropped ALT", 2, fromPL({40, 1, 2, 10, 3, 0}), 3, "1/1", "10", "40,10,0", false},
        {"triploid", 3, fromPL({50, 0, 20, 90}), 1, "0/0/1", "20", "50,0,20,90", false},
        {"haploid", 1, fromPL({0, 45}), 1, "0", "45", "0,45", false},
        {"all at maximum", 2, {-inf, -inf, -inf}, 1, "./.", "<none>", "<none>", true},
        {"NaN", 2, {NAN, NAN, NAN}, 1, "./.", "<none>", "<none>", true},
        {"rounding halves away", 2, {-0.05, -1.25, -2.0}, 1, "0/0", "12", "0,12,19", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<Allele> alts;
        if (k.alts == 1)
            alts = {Allele("G", 1)};
        if (k.alts == 2)
            alts = {Allele("G", 1), Allele("T", 1)};
        // The likelihoods still cover REF, the dropped ALT and T, so the empty allele has to keep
        // its place in the list for the genotype indexes to match.
        if (k.alts == 3)
            alts = {EmptyAllele, Allele("T", 1)};
        SiteCase c(1, Allele("A", 1), alts);
        c.gls[0].ploidy = k.ploidy;
        c.gls[0].log10Likelihoods = k.lik;
        c.run();
        EXPECT_EQ(fmt(c.rec, "S0", "GT"), k.gt);
        EXPECT_EQ(fmt(c.rec, "S0", "GQ"), k.gq);
        EXPECT_EQ(fmt(c.rec, "S0", "PL"), k.pl);
        // A no-call also empties the sample's likelihoods in the site's own data, so later users
        // of gls see a sample without data. An informative sample keeps them.
        EXPECT_EQ(c.gls[0].log10Likelihoods.empty(), k.noCall);
        EXPECT_EQ(fmt(c.rec, "S0", "AD"), "<none>");  // no reads
    }
}

// With ALT equal to REF the type mask is 0, and flat likelihoods no longer mean a no-call: the
// genotype is written as 0/0 and the likelihoods are kept, while PL, GQ and AD are left out. The
// same three zeros at a variant site give ./. and an emptied vector.
TEST(FormatFields, ReferenceSiteKeepsUninformativeSample)
{
    SiteCase c(1, Allele("A", 1), {Allele("A", 1)});
    ASSERT_EQ(c.site.typeMask, 0);
    c.gls[0].log10Likelihoods = {0, 0, 0};
    c.usePileup();
    c.run();
    EXPECT_EQ(fmt(c.rec, "S0", "GT"), "0/0");
    // An empty pileup that is in use gives a depth of 0, which differs from the missing DP of a
    // site with no read source.
    EXPECT_EQ(fmt(c.rec, "S0", "DP"), "0");
    EXPECT_EQ(fmt(c.rec, "S0", "PL"), "<none>");
    EXPECT_EQ(fmt(c.rec, "S0", "GQ"), "<none>");
    EXPECT_EQ(fmt(c.rec, "S0", "AD"), "<none>");
    EXPECT_FALSE(c.gls[0].log10Likelihoods.empty());
}

TEST(FormatFields, GQStatistics)
{
    // Depths past 46340 would overflow 32-bit sums of squares.
    SiteCase big(3, Allele("A", 1), {Allele("G", 1)});
    for (auto& g : big.gls)
        g.log10Likelihoods = fromPL({0, 50000, 60000});
    big.run();
    // The statistics use the GQ before the cap, 50000, although the record shows 99.
    EXPECT_DOUBLE_EQ(big.site.gqMean, 50000);
    EXPECT_DOUBLE_EQ(big.site.gqStd, 0);
    EXPECT_EQ(fmt(big.rec, "S1", "GQ"), "99");

    SiteCase two(3, Allele("A", 1), {Allele("G", 1)});
    two.gls[0].log10Likelihoods = fromPL({0, 10, 40});
    two.gls[2].log10Likelihoods = fromPL({0, 20, 40});
    two.run();
    // Sample 1 has no likelihoods and is not counted, so the mean is (10 + 20) / 2 = 15. The
    // deviation divides by n - 1: (25 + 25) / 1 = 50 under the root.
    EXPECT_DOUBLE_EQ(two.site.gqMean, 15);
    EXPECT_NEAR(two.site.gqStd, std::sqrt(50.0), 1e-12);
    ASSERT_EQ(two.site.calledGenotypes.size(), 3u);
    // The list keeps one entry per sample, empty for a no-call, so its indexes stay those of the
    // samples. A call is held as copies per allele: {2, 0} is 0/0.
    EXPECT_TRUE(two.site.calledGenotypes[1].empty());
    EXPECT_EQ(two.site.calledGenotypes[0], (std::vector<int>{2, 0}));

    SiteCase one(2, Allele("A", 1), {Allele("G", 1)});
    one.gls[0].log10Likelihoods = fromPL({0, 10, 40});
    one.run();
    EXPECT_DOUBLE_EQ(one.site.gqMean, 10);
    // One counted sample leaves n - 1 = 0, so the deviation is NaN while the mean is still
    // defined.
    EXPECT_TRUE(std::isnan(one.site.gqStd));

    // A sample with one likelihood has one considered genotype and no
    // second: it is counted, with the GQ it is written with (99), not with
    // the distance to the saturated start value (about 2^31).
    SiteCase lone(2, Allele("A", 1), {Allele("G", 1)});
    lone.gls[0].log10Likelihoods = {-3.0};
    lone.gls[1].log10Likelihoods = fromPL({0, 10, 40});
    lone.run();
    EXPECT_EQ(fmt(lone.rec, "S0", "GQ"), "99");
    EXPECT_EQ(fmt(lone.rec, "S0", "GT"), "0/0");
    // The mean of 99 and 10 is 54.5, and both samples lie 44.5 away from it.
    EXPECT_DOUBLE_EQ(lone.site.gqMean, 54.5);
    EXPECT_NEAR(lone.site.gqStd, std::sqrt(2 * 44.5 * 44.5), 1e-9);

    // Counted by their distance to the start value instead, three such
    // samples give a mean near 2^31 and a sum of squares past 2^63, which a
    // 64-bit integer sum cannot hold.
    SiteCase lones(3, Allele("A", 1), {Allele("G", 1)});
    for (auto& g : lones.gls)
        g.log10Likelihoods = {-0.1};
    lones.run();
    EXPECT_EQ(fmt(lones.rec, "S2", "GQ"), "99");
    EXPECT_DOUBLE_EQ(lones.site.gqMean, 99);
    EXPECT_DOUBLE_EQ(lones.site.gqStd, 0);

    SiteCase none(2, Allele("A", 1), {Allele("G", 1)});
    none.run();
    EXPECT_TRUE(std::isnan(none.site.gqMean));
    EXPECT_TRUE(std::isnan(none.site.gqStd));
}

// Thirteen ALTs and REF make 14 alleles, so a diploid sample has 14 * 15 / 2 = 105 genotypes. GT
// is called either way, but a PL list of this length is written only when read clips are in use.
TEST(FormatFields, ManyAllelesWritePLOnlyWithReads)
{
    static const char bases[] = "CCCCCCCCCCCCC";
    std::vector<Allele> alts;
    // All ALTs share one buffer and differ only in length, 1 to 13, which is enough to keep them
    // distinct.
    for (int i = 1; i <= 13; ++i)
        alts.emplace_back(bases, i);
    std::vector<double> lik;
    for (int k = 0; k < 105; ++k)
        lik.push_back(-k / 10.0);
    for (bool withClips : {false, true}) {
        SiteCase c(1, Allele("A", 1), alts);
        c.gls[0].log10Likelihoods = lik;
        if (withClips)
            c.useClips();
        c.run();
        EXPECT_EQ(fmt(c.rec, "S0", "GT"), "0/0");
        EXPECT_EQ(c.rec.getFormat("S0", "PL").size(), withClips ? 105u : 0u);
    }
}

// A PGT already on the record must agree with the genotype called now. S0 is called homozygous for
// an ALT, so its 0|1 turns into 1|1; S1 is heterozygous and keeps its value.
TEST(FormatFields, PhasedCallOfJointGenotyping)
{
    SiteCase c(2, Allele("A", 1), {Allele("G", 1), Allele("T", 1)});
    c.gls[0].log10Likelihoods = fromPL({90, 80, 70, 60, 50, 0});  // 2/2
    c.gls[1].log10Likelihoods = fromPL({90, 0, 70, 60, 50, 40});  // 0/1
    c.rec.addFormat("S0", "PGT", "%s", "0|1");
    c.rec.addFormat("S1", "PGT", "%s", "0|1");
    c.run();
    EXPECT_EQ(fmt(c.rec, "S0", "GT"), "2/2");
    EXPECT_EQ(fmt(c.rec, "S0", "PGT"), "1|1");
    EXPECT_EQ(fmt(c.rec, "S1", "PGT"), "0|1");
    EXPECT_EQ(fmt(c.rec, "S0", "DP"), "<none>");
}

TEST(FormatFields, DepthsFromPileup)
{
    SiteCase c(2, Allele("A", 1), {Allele("G", 1), EmptyAllele});
    // Six values because the dropped second ALT still counts in the input: three alleles give six
    // diploid genotypes.
    for (auto& g : c.gls)
        g.log10Likelihoods = fromPL({20, 0, 30, 1, 1, 1});
    // Reads cover position 100 at offset 5 unless said otherwise.
    c.pileup.push_back(c.addRead(95, "10M", "CCCCCACCCC", 0));
    c.pileup.push_back(c.addRead(95, "10M", "CCCCCGCCCC", 0));
    c.pileup.push_back(c.addRead(96, "10M", "CCCCNCCCCC", 0));   // N: depth only if ACGT
    c.pileup.push_back(c.addRead(97, "2M2D6M", "CCCCCCCC", 0));  // deletion over the site
    c.pileup.push_back(c.addRead(90, "5M", "GGGGG", 0));         // ends before the site
    c.pileup.push_back(c.addRead(98, "2S5M", "GGGGGGG", 0));     // clipped bases
    c.pileup.push_back(c.addRead(99, "5M", "TGTTT", 1));         // other sample
    c.pileup.push_back(c.addRead(101, "5M", "GGGGG", 0));        // starts after: walk stops
    c.pileup.push_back(c.addRead(95, "10M", "CCCCCGCCCC", 0));   // unreachable
    c.usePileup();
    c.run();
    // S0 counts one A, then a G from the second read and one from the soft-clipped read, whose
    // aligned bases start at 98. The N, the deletion and the read ending at 94 add nothing. The
    // walk relies on reads sorted by start: the last G covers the site but follows a read starting
    // at 101, so it is not reached.
    EXPECT_EQ(fmt(c.rec, "S0", "AD"), "1,2");
    EXPECT_EQ(fmt(c.rec, "S0", "DP"), "3");
    EXPECT_EQ(fmt(c.rec, "S1", "AD"), "0,1");
    EXPECT_EQ(fmt(c.rec, "S1", "DP"), "1");
}

TEST(FormatFields, FragmentClipOfShortInserts)
{
    for (int isize : {80, 150}) {
        SiteCase c(1, Allele("A", 1), {Allele("G", 1)});
        // The site at 85 lies inside the read, which spans 0 to 99, but beyond an insert of 80.
        // With 80 its G is not counted and AD is 0,0; with 150 the base belongs to the fragment
        // and AD is 0,1.
        c.site.pos = 85;
        c.gls[0].log10Likelihoods = fromPL({20, 0, 30});
        // Paired, mate reverse: the forward read's bases past start + 80 are adapter.
        Read* r = c.addRead(0, "100M", std::string(100, 'G'), 0, 0x1 | 0x20);
        r->isize = isize;
        r->mpos = 20;
        c.pileup.push_back(r);
        c.usePileup();
        c.run();
        EXPECT_EQ(fmt(c.rec, "S0", "AD"), isize == 80 ? "0,0" : "0,1") << isize;
    }
}

TEST(FormatFields, DepthsFromReadClips)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (bool withPileup : {false, true}) {
        SiteCase c(1, Allele("A", 1), {Allele("G", 1)});
        c.gls[0].log10Likelihoods = fromPL({20, 0, 30});
        // Each pair holds the read's likelihoods for REF and ALT. The first two reads differ by 4
        // and are counted; a difference of 0.1 is too small to choose an allele.
        c.addClip(c.addRead(90, "20M", std::string(20, 'A')), {-1, -5});     // REF
        c.addClip(c.addRead(90, "20M", std::string(20, 'G')), {-5, -1});     // ALT
        c.addClip(c.addRead(90, "20M", std::string(20, 'G')), {-1, -1.1});   // margin too small
        c.addClip(c.addRead(90, "20M", std::string(20, 'G')), {nan, -1});    // not informative
        c.addClip(c.addRead(90, "20M", std::string(20, 'G'), 1), {-5, -1});  // other sample
        c.useClips();
        if (withPileup)
            c.usePileup();
        c.run();
        SCOPED_TRACE(withPileup);
        // AD comes from the clips even when a pileup is in use; counting bases would give 1,3. DP
        // does change: without a pileup it is the two informative reads, with one it is all four
        // reads of S0.
        EXPECT_EQ(fmt(c.rec, "S0", "AD"), "1,1");
        EXPECT_EQ(fmt(c.rec, "S0", "DP"), withPileup ? "4" : "2");
    }
}

TEST(FormatFields, BestAllele)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Row entries are REF, G, the dropped ALT and T, so the returned index counts the dropped
    // slot: T is 3, not 2.
    std::vector<Allele> alts = {Allele("G", 1), EmptyAllele, Allele("T", 1)};
    struct Case {
        std::vector<double> row;
        int kept;
        double keptMargin;
        int ifKept;
    } cases[] = {
        {{-1, -2, -3, -4}, 0, 1, 0},    {{-3, -2, -1, -4}, 1, 1, -1},  // the dropped ALT wins over all
        {{-2, -2, -3, -1}, 3, 1, 3},    {{-2, -2, -9, -9}, 0, 0, 0},   // tie: first wins
        {{nan, -1, -1, -1}, -1, 0, -1},
    };
    // The two helpers treat a dropped winner differently. For {-3, -2, -1, -4} the first ignores
    // entry 2 and returns G with a margin of 1 over REF, while the second returns -1 because the
    // overall best is not kept. A NaN row gives -1 from both, with margin 0.
    for (const Case& k : cases) {
        double m = 0, m2 = 0;
        EXPECT_EQ(bestKeptAllele(alts, k.row.data(), &m), k.kept);
        EXPECT_DOUBLE_EQ(m, k.keptMargin);
        EXPECT_EQ(bestAlleleIfKept(alts, k.row.data(), &m2), k.ifKept);
    }
    std::vector<Allele> refOnly = {EmptyAllele};
    double m = 0, row[2] = {-1, -2};
    EXPECT_EQ(bestKeptAllele(refOnly, row, &m), 0);
    // REF is the only kept allele, so there is no runner-up and the margin is infinite.
    EXPECT_TRUE(std::isinf(m));
}

// Runs read their sample from their read group's place in the header.
TEST(FormatFields, ReadSampleFromReadGroup)
{
    InputReadGroup first, third;
    first.sampleIndex = 0;
    third.sampleIndex = 2;
    TestRead a(0, "4M", "ACGT"), b(0, "4M", "ACGT"), none(0, "4M", "ACGT");
    a.read.readGroup = &first;
    b.read.readGroup = &third;
    EXPECT_EQ(readGroupSampleIndex(a.read), 0);
    EXPECT_EQ(readGroupSampleIndex(b.read), 2);
    // This read was never given a read group, and it falls back to sample 0.
    EXPECT_EQ(readGroupSampleIndex(none.read), 0);
}
