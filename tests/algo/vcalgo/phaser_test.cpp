// The phasers over small regions: which records get PID and PGT, and the
// integer least-squares solve behind the graph phaser.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/vcalgo/phaser.h"

namespace {

// Four haplotypes, the first the reference.
std::vector<Allele> haps(int n = 4)
{
    std::vector<Allele> h(n, Allele("N", 1, 0));
    // An aux of 1 marks the reference haplotype, which is how the phasers find refHap.
    h[0].aux = 1;
    return h;
}

// Owns everything that a phaser works on. A phaser is built on the still empty record list and
// sees the records added later, so the Region has to outlive its use.
struct Region {
    std::vector<Allele> haplotypes = haps();
    std::vector<VCFRecord> records;
    std::vector<std::string> bases;  // REF and ALT texts the records borrow

    // Alleles point into these strings, so the vector must not reallocate: moving a short string
    // moves its characters too. A region can therefore hold at most 64 REF and ALT texts.
    Region() { bases.reserve(64); }
    // A record at 0-based pos with REF and ALTs; GT for sample S.
    VCFRecord& add(unsigned pos, const std::string& ref, const std::vector<std::string>& alts, const char* gt = "0/1")
    {
        // The returned reference lasts until the next add(), which may move the records.
        records.emplace_back();
        VCFRecord& r = records.back();
        r.chrom = "chr1";
        r.pos = pos;
        bases.push_back(ref);
        r.ref = Allele(bases.back().data(), (int32_t)ref.size());
        for (const std::string& a : alts) {
            bases.push_back(a);
            r.alts.push_back(Allele(bases.back().data(), (int32_t)a.size()));
        }
        r.addFormat("S", "GT", "%s", gt);
        return r;
    }
    std::string field(size_t i, const char* key) const
    {
        const VCFValueList& v = records[i].getFormat("S", key);
        // A missing field reads as an empty string, which is how the tests recognise an unphased
        // record.
        return v.empty() ? "" : v[0];
    }
};

std::vector<Allele> altsOf(const VCFRecord& r)
{
    return r.alts;
}

// The haplotype lists are given per allele, REF first. Leaving out reference haplotype 0, the ALT
// is on {1, 2} at the first two sites and on {3} at the last. The equal sets get the same phase
// and the complementary one gets the opposite, 1|0. All share a PID made of the first site's
// one-based position and alleles.
TEST(BuggyPhaser, SameAndComplementaryHaplotypes)
{
    Region g;
    BuggyPhaser p(g.haplotypes, g.records);
    EXPECT_EQ(p.refHap, 0);
    g.add(99, "A", {"C"});
    p.add(altsOf(g.records.back()), {{0, 3}, {1, 2}});
    g.add(149, "G", {"T"});
    p.add(altsOf(g.records.back()), {{0, 3}, {1, 2}});
    g.add(199, "C", {"A"});
    p.add(altsOf(g.records.back()), {{1, 2}, {0, 3}});
    p.phase("S");
    EXPECT_EQ(g.field(0, "PID"), "100_A_C");
    EXPECT_EQ(g.field(1, "PID"), "100_A_C");
    EXPECT_EQ(g.field(2, "PID"), "100_A_C");
    EXPECT_EQ(g.field(0, "PGT"), "0|1");
    EXPECT_EQ(g.field(1, "PGT"), "0|1");
    EXPECT_EQ(g.field(2, "PGT"), "1|0");
    // The span runs from the first to the last phased site: 199 - 99.
    EXPECT_EQ(p.phasedSpan, 100);
}

TEST(BuggyPhaser, SitesThatAreNotAdded)
{
    // Two kept ALTs, or only <NON_REF>: the site keeps its record unphased.
    Region g;
    BuggyPhaser p(g.haplotypes, g.records);
    g.add(10, "A", {"C"});
    p.add(altsOf(g.records.back()), {{0, 3}, {1, 2}});
    g.add(20, "A", {"C", "G"});
    p.add(altsOf(g.records.back()), {{0}, {1, 2}, {3}});
    g.records.emplace_back();
    g.records.back().pos = 25;
    p.add({NonRefAllele}, {{0, 1, 2, 3}});
    // The empty ALT is a dropped one, so this site has a single kept ALT and is added, unlike the
    // record with C and G.
    g.add(30, "T", {"G", std::string()});
    p.add(altsOf(g.records.back()), {{0, 3}, {1, 2}});
    // Entries are one-based places in the record list: the first record and the fourth. Skipped
    // records still count, so add() has to follow directly after its own record.
    EXPECT_EQ(p.siteRecords, (std::vector<int>{1, 4}));
    p.phase("S");
    EXPECT_EQ(g.field(0, "PGT"), "0|1");
    EXPECT_EQ(g.field(1, "PGT"), "");
    EXPECT_EQ(g.field(3, "PGT"), "0|1");
    EXPECT_EQ(g.field(3, "PID"), "11_A_C");
}

TEST(BuggyPhaser, JoiningAGroupedSiteAbandonsTheRegion)
{
    // Sites 0 and 2 share their haplotypes, site 1 lies elsewhere: the pair
    // (1, 2) would join an ungrouped site to a grouped one.
    Region g;
    BuggyPhaser p(g.haplotypes, g.records);
    g.add(10, "A", {"C"});
    p.add(altsOf(g.records.back()), {{0, 1, 2}, {3}});
    g.add(20, "A", {"C"});
    p.add(altsOf(g.records.back()), {{0, 1, 3}, {2}});
    g.add(30, "A", {"C"});
    p.add(altsOf(g.records.back()), {{0, 1, 2}, {3}});
    // A site carried only by the reference haplotype has an empty set and
    // joins every other site.
    g.add(40, "A", {"C"});
    p.add(altsOf(g.records.back()), {{1, 2, 3}, {0}});
    p.phase("S");
    // Sites 0 and 2 both have their ALT on haplotype 3 and would phase as a pair, but giving up
    // covers the whole region: no record gets a field and the span stays 0.
    for (size_t i = 0; i < g.records.size(); ++i) {
        EXPECT_EQ(g.field(i, "PID"), "") << i;
        EXPECT_EQ(g.field(i, "PGT"), "") << i;
    }
    EXPECT_EQ(p.phasedSpan, 0);
}

// One phaser reset for each region phases every region as a new one would:
// nothing of the earlier regions' sites, reference haplotype or span stays.
TEST(BuggyPhaser, ResetForEachRegion)
{
    struct Site {
        unsigned pos;
        std::vector<std::vector<int>> alleleHaps;
    };
    // The regions vary the number of haplotypes, the reference's place and whether phasing
    // succeeds, so leftovers of one region would show in the next.
    struct RegionCase {
        int haplotypes;
        int refHap;
        std::vector<Site> sites;
    } regions[] = {
        {4, 0, {{99, {{0, 3}, {1, 2}}}, {149, {{0, 3}, {1, 2}}}, {199, {{1, 2}, {0, 3}}}}},
        {3, 1, {{10, {{1, 2}, {0}}}, {30, {{0, 1}, {2}}}}},
        {5, 0, {{10, {{0, 1, 2}, {3, 4}}}, {20, {{0, 1, 3}, {2, 4}}}, {30, {{0, 1, 2}, {3, 4}}}}},
        {4, 0, {{5, {{0, 3}, {1, 2}}}, {9, {{0, 1}, {2, 3}}}, {12, {{0, 3}, {1, 2}}}}},
    };
    // Runs one region with a new phaser or with the given one, and returns its reference
    // haplotype, span and fields as a single text for comparison.
    auto run = [](const RegionCase& c, Region& g, BuggyPhaser* reused) {
        g.haplotypes = haps(c.haplotypes);
        for (Allele& h : g.haplotypes)
            h.aux = 0;
        g.haplotypes[static_cast<size_t>(c.refHap)].aux = 1;
        BuggyPhaser fresh(g.haplotypes, g.records);
        BuggyPhaser& p = reused ? *reused : fresh;
        // The reset comes after the haplotypes are marked and before the first record. It also
        // moves the phaser onto this region's containers, since those of its previous region are
        // already destroyed.
        if (reused)
            reused->reset(g.haplotypes, g.records);
        for (const Site& site : c.sites) {
            g.add(site.pos, "A", {"C"});
            p.add(altsOf(g.records.back()), site.alleleHaps);
        }
        p.phase("S");
        std::string fields = std::to_string(p.refHap) + " span " + std::to_string(p.phasedSpan);
        for (size_t i = 0; i < g.records.size(); ++i)
            fields += " " + g.field(i, "PID") + "/" + g.field(i, "PGT");
        return fields;
    };
    Region first;
    BuggyPhaser reused(first.haplotypes, first.records);
    for (size_t k = 0; k < sizeof regions / sizeof regions[0]; ++k) {
        Region a, b;
        const std::string want = run(regions[k], a, nullptr);
        EXPECT_EQ(run(regions[k], b, &reused), want) << "region " << k;
        // Pins the first result to literal values, because comparing two phasers alone would also
        // pass if both phased nothing.
        if (k == 0) {
            EXPECT_EQ(want, "0 span 100 100_A_C/0|1 100_A_C/0|1 100_A_C/1|0");
        }
    }
}

TEST(GraphPhaser, TwoHeterozygousSitesOnTwoHaplotypes)
{
    Region g;
    g.haplotypes = haps(2);
    GraphPhaser p(g.haplotypes, g.records);
    g.add(99, "A", {"C"});
    p.add(altsOf(g.records.back()), {{0}, {1}});
    g.add(199, "G", {"T", std::string()});
    p.add(altsOf(g.records.back()), {{0}, {1}});
    // Two alleles at each site: the empty ALT of the second is not counted. The table below has
    // one row per haplotype and one column per site, so haplotype 1 carries the ALT at both.
    EXPECT_EQ(p.alleleCounts, (std::vector<int>{2, 2}));
    EXPECT_EQ(p.hapVarAllele, (std::vector<std::vector<int>>{{0, 0}, {1, 1}}));
    p.phase("S");
    // Here the PID joins the one-based positions of the two phased sites, not a position and its
    // alleles.
    EXPECT_EQ(g.field(0, "PID"), "100_200");
    EXPECT_EQ(g.field(1, "PID"), "100_200");
    EXPECT_EQ(g.field(0, "PGT"), "0|1");
    EXPECT_EQ(g.field(1, "PGT"), "0|1");
    EXPECT_EQ(p.phasedSpan, 100);
}

TEST(GraphPhaser, RegionsLeftUnphased)
{
    struct Case {
        const char* what;
        int haplotypes;
        std::vector<std::vector<std::vector<int>>> sites;  // alleleHaps per site
        std::vector<const char*> gts;
    } cases[] = {
        {"single site", 2, {{{0}, {1}}}, {"0/1"}},
        // Four distinct paths over four allele slots but only rank 3.
        {"singular", 4, {{{0, 1}, {2, 3}}, {{0, 2}, {1, 3}}}, {"0/1", "0/1"}},
        // Genotypes no combination of the paths reproduces.
        {"inexact", 2, {{{0}, {1}}, {{0}, {1}}}, {"0/1", "1/1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Region g;
        g.haplotypes = haps(c.haplotypes);
        GraphPhaser p(g.haplotypes, g.records);
        for (size_t i = 0; i < c.sites.size(); ++i) {
            g.add(100 * (unsigned)i, "A", {"C"}, c.gts[i]);
            p.add(altsOf(g.records.back()), c.sites[i]);
        }
        p.phase("S");
        for (size_t i = 0; i < g.records.size(); ++i)
            EXPECT_EQ(g.field(i, "PGT"), "") << i;
    }
}

TEST(GraphPhaser, SolveOutcomes)
{
    // Each path marks the allele slots a haplotype uses, counts holds the copies the genotypes
    // need per slot, and x is the number of copies of each path. Counts {0, 2, 0, 2} are met by
    // taking the first path twice, so x is {2, 0}. The result is 1 for an exact solution, 0 for
    // dependent paths, such as three over two slots, and 2 when no whole, non-negative combination
    // fits.
    struct Case {
        std::vector<std::vector<int>> paths;
        std::vector<int> counts;
        int result;
        std::vector<int> x;
    } cases[] = {
        {{{0, 1, 0, 1}, {1, 0, 1, 0}}, {1, 1, 1, 1}, 1, {1, 1}},
        {{{0, 1, 0, 1}, {1, 0, 1, 0}}, {0, 2, 0, 2}, 1, {2, 0}},
        {{{1, 0}, {0, 1}, {1, 1}}, {1, 1}, 0, {}},
        {{{0, 1, 0, 1}, {1, 0, 1, 0}}, {1, 1, 0, 2}, 2, {}},
        {{{1, 1, 0}, {0, 1, 1}}, {0, 1, 2}, 2, {}},  // no exact combination
        {{{1, 0}, {1, 1}}, {0, 1}, 2, {}},           // needs -1 of the first path
    };
    for (const Case& c : cases) {
        std::vector<int> x;
        EXPECT_EQ(solve(c.paths, c.counts, x), c.result);
        // The solution vector is compared only on success; the other outcomes promise nothing
        // about its contents.
        if (c.result == 1) {
            EXPECT_EQ(x, c.x);
        }
    }
}

}  // namespace
