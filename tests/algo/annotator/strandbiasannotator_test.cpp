/*
 * Tests strand-bias values from three sources of counts: pileup reads at a SNP, clipped reads with
 * a likelihood per allele, and SB and AS_SB_TABLE values already stored in a record. The two
 * statistics are first checked alone, Fisher's test against scipy and the odds ratio against its
 * formula; the site tests then use them through fsOf and sorOf to turn a hand-counted table into
 * expected text. Tables run REF forward, REF reverse, ALT forward, ALT reverse. Both statistics
 * change the table they are given, so callers that need the original counts pass a copy.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <array>
#include <sstream>

#include "algo/algo/algo.h"
#include "algo/annotator/annotator/strandbiasannotator.h"
#include "algo/annotator/annotatortestutil.h"
#include "readdata/scratchfiles.h"

TEST(StrandBias, FisherAgainstScipy)
{
    std::vector<std::array<int, 4>> tables = {
        {0, 0, 0, 0},       {1, 0, 0, 0},         {3, 1, 1, 3},     {10, 10, 10, 10},  {12, 0, 0, 9},
        {20, 5, 3, 17},     {150, 50, 0, 0},      {300, 300, 0, 0}, {180, 90, 40, 95}, {400, 10, 5, 300},
        {1000, 990, 30, 2}, {60000, 1, 2, 50000}, {5, 500, 400, 3},
    };
    std::mt19937 rng(7);
    for (int i = 0; i < 40; ++i) {
        // Twenty tables with cells up to 60, then twenty with cells up to 900, which mostly exceed
        // the total of 200 and so exercise the scaling too.
        std::uniform_int_distribution<int> d(0, i < 20 ? 60 : 900);
        tables.push_back({d(rng), d(rng), d(rng), d(rng)});
    }
    std::ostringstream script;
    script << "from scipy.stats import fisher_exact\nimport math\n";
    std::vector<double> ours;
    const int total = 200;
    for (const auto& t : tables) {
        // A copy, because the call may scale it in place; the original counts stay available for
        // the failure message.
        int table[4] = {t[0], t[1], t[2], t[3]};
        double p = fisherExactTest(&total, table);
        // Rounding can leave p a little above 1, which would give a negative score; the script
        // clamps its side as well.
        ours.push_back(std::max(0.0, -10 * std::log10(p)));
        // Written after the call on purpose: scipy has to see the scaled table, not the one that
        // was passed in.
        script << "p = fisher_exact([[" << table[0] << "," << table[1] << "],[" << table[2] << "," << table[3]
               << "]])[1]\nprint('%.12f' % max(0.0, -10 * math.log10(min(1.0, p))))\n";
    }
    ScratchDir dir;
    writeWhole(dir.path("fisher.py"), script.str());
    std::istringstream theirs(runCommand("/usr/bin/python3 " + dir.path("fisher.py")));
    // The script prints one line per table in the same order. A missing value stops the test here,
    // as later values could no longer be matched to their tables.
    for (size_t i = 0; i < tables.size(); ++i) {
        double v;
        ASSERT_TRUE(theirs >> v) << "scipy gave no value for table " << i;
        EXPECT_NEAR(ours[i], v, 1e-6) << tables[i][0] << "," << tables[i][1] << "," << tables[i][2] << ","
                                      << tables[i][3];
    }
}

TEST(StrandBias, ScalingAndOddsRatio)
{
    const int total = 200;
    int big[4] = {300, 300, 0, 0};
    fisherExactTest(&total, big);
    // 600 counts are brought down to 200, a factor of 1/3; the table of exactly 200 below stays as
    // it is.
    EXPECT_EQ(std::vector<int>(big, big + 4), (std::vector<int>{100, 100, 0, 0}));
    int small[4] = {150, 50, 0, 0};
    fisherExactTest(&total, small);
    EXPECT_EQ(std::vector<int>(small, small + 4), (std::vector<int>{150, 50, 0, 0}));

    struct Case {
        std::vector<int> t;
    } cases[] = {{{0, 0, 0, 0}}, {{10, 10, 10, 10}}, {{20, 5, 3, 17}}, {{50000, 50000, 1, 50000}}, {{0, 9, 7, 0}}};
    for (const Case& c : cases) {
        int t[4] = {c.t[0], c.t[1], c.t[2], c.t[3]};
        // Read before the call, which adds the one to each cell itself. Long double also keeps the
        // products exact: 50001 * 50001 is about 2.5e9, too large for a 32-bit int.
        long double a = t[0] + 1, b = t[1] + 1, cc = t[2] + 1, d = t[3] + 1;
        long double R = (a * d) / (b * cc);
        // For 0, 9, 7, 0 the cells become 1, 10, 8, 1: R = 1/80, R + 1/R = 80.0125, times 0.1 /
        // 0.125 gives 64.01, whose log is about 4.159.
        long double expected =
            std::log((R + 1 / R) * (std::min(a, b) / std::max(a, b)) / (std::min(cc, d) / std::max(cc, d)));
        EXPECT_NEAR(symmetricOddsRatio(t), static_cast<double>(expected), 1e-12);
        EXPECT_EQ(t[0], c.t[0] + 1);
    }
    int ones[4] = {0, 0, 0, 0};
    // An empty table gives R = 1 and both strand ratios 1, so the result is ln 2, printed as 0.693
    // in the site tests.
    EXPECT_NEAR(symmetricOddsRatio(ones), std::log(2.0), 1e-15);
}

namespace {

// Site with REF A whose samples start with equal, non-empty likelihoods, so they count as having
// data until a test clears them.
struct StrandSite : SiteFixture {
    StrandSite(int nSamples, std::vector<Allele> a) : SiteFixture(nSamples, Allele("A", 1), std::move(a))
    {
        for (auto& g : gls)
            g.log10Likelihoods = fromPL(std::vector<int>(genotypeCountOf(), 10));
    }
    // Number of diploid genotypes, n(n + 1)/2 for n alleles including REF: one ALT gives 3, three
    // ALTs give 10.
    int genotypeCountOf() const { return static_cast<int>((alts.size() + 1) * (alts.size() + 2) / 2); }
    // A read covering the site with `base` there.
    Read* read(char base, int sample, bool reverse, uint8_t mapq = 60, uint8_t q = 30)
    {
        std::string bases(11, 'C');
        bases[5] = base;
        return addRead(95, "11M", bases, sample, mapq, reverse ? 0x10 : 0, q);
    }
    // The row holds one log10 likelihood per allele, REF first, and the highest decides the
    // allele; the read's own base is C, which supports none. useClips follows each addition so the
    // site sees the enlarged set.
    void clip(int sample, bool reverse, std::vector<double> row)
    {
        addClip(read('C', sample, reverse), row);
        useClips();
    }
    // Header lines are requested from the whole list before the first annotate, so the annotators
    // run in the order of header first, records after.
    void annotate(const std::set<std::string>& info, const std::set<std::string>& format, bool gvcf)
    {
        Annotators an = makeAnnotators(info, format, gvcf);
        VCFHeader out;
        for (auto& a : an)
            a->addHeaderLines(out);
        for (auto& a : an)
            a->annotate(rec, site);
    }
};

// Takes the table by value because the test scales it in place. It needs four cells.
double fsOf(std::vector<int> t)
{
    const int total = 200;
    return std::max(0.0, -10 * std::log10(fisherExactTest(&total, t.data())));
}

double sorOf(std::vector<int> t)
{
    return symmetricOddsRatio(t.data());
}

std::string f3(double v)
{
    char s[32];
    snprintf(s, sizeof s, "%.3f", v);
    return s;
}

}  // namespace

TEST(StrandBias, PileupAtSNP)
{
    StrandSite all0(1, {Allele("G", 1)});
    for (int i = 0; i < 4; ++i)
        all0.pileup.push_back(all0.read('G', 0, i & 1, 0));
    all0.site.pileup = &all0.pileup;
    all0.annotate({"FS", "SOR"}, {}, false);
    // Four reads of mapping quality 0 still yield both keys, with the values of an empty table.
    EXPECT_EQ(info(all0.rec, "FS"), "0.000");
    EXPECT_EQ(info(all0.rec, "SOR"), "0.693");

    // Sample 0: REF fwd 3, REF rev 1, ALT fwd 0, ALT rev 4 plus one low-quality
    // base, one base of no allele and two ALT reads stored without qualities
    // (0xFF throughout: no evidence, not quality 255); sample 1: two reads
    // only (SOR, not FS).
    StrandSite s(2, {Allele("G", 1)});
    for (int i = 0; i < 3; ++i)
        s.pileup.push_back(s.read('A', 0, false));
    s.pileup.push_back(s.read('A', 0, true));
    for (int i = 0; i < 4; ++i)
        s.pileup.push_back(s.read('G', 0, true));
    s.pileup.push_back(s.read('G', 0, false, 60, 5));
    for (int i = 0; i < 2; ++i)
        s.pileup.push_back(s.read('G', 0, false, 60, 255));
    s.pileup.push_back(s.read('T', 0, false));
    s.pileup.push_back(s.read('G', 1, false));
    s.pileup.push_back(s.read('G', 1, false, 10));  // counted in T, not in Q
    s.site.pileup = &s.pileup;
    s.annotate({"FS", "SOR"}, {}, false);
    // FS leaves out sample 1, which has just two reads. SOR takes them, including the one of
    // mapping quality 10, which raises ALT forward from 0 to 2.
    EXPECT_EQ(info(s.rec, "FS"), f3(fsOf({3, 1, 0, 4})));
    EXPECT_EQ(info(s.rec, "SOR"), f3(sorOf({3, 1, 2, 4})));

    StrandSite indel(1, {Allele("AT", 2)});
    indel.pileup.push_back(indel.read('A', 0, false));
    indel.site.pileup = &indel.pileup;
    indel.annotate({"FS", "SOR"}, {}, false);
    EXPECT_EQ(info(indel.rec, "FS"), "<none>");  // no clips, no SB values: nothing
}

TEST(StrandBias, ReadClips)
{
    for (bool gvcf : {false, true}) {
        SCOPED_TRACE(gvcf);
        // Four alleles make four values per row, the third being the dropped ALT, which has no
        // place in the written lists.
        StrandSite s(3, {Allele("G", 1), EmptyAllele, Allele("T", 1)});
        // Sample 0: REF fwd 2, ALT1 rev 2, ALT3 fwd 1; sample 1: two reads only.
        s.clip(0, false, {-1, -5, -5, -5});
        s.clip(0, false, {-1, -5, -5, -5});
        s.clip(0, true, {-5, -1, -5, -5});
        s.clip(0, true, {-5, -1, -5, -5});
        s.clip(0, false, {-5, -5, -5, -1});
        s.clip(0, false, {-5, -5, -1, -5});  // the dropped ALT wins: counted nowhere
        s.clip(1, false, {-1, -5, -5, -5});
        s.clip(1, true, {-5, -1, -5, -5});
        s.annotate({"FS", "SOR", "AS_FS", "AS_SOR"}, {"SAC"}, gvcf);
        // Forward and reverse pairs for REF, G and T. Sample S2 has no reads and still gets zeros.
        EXPECT_EQ(fmt(s.rec, "S0", "SAC"), "2,0,0,2,1,0");
        EXPECT_EQ(fmt(s.rec, "S2", "SAC"), "0,0,0,0,0,0");
        if (gvcf) {
            // SB appears in gVCF mode although the request names just SAC. It pools the kept ALTs:
            // G gives 0,2 and T gives 1,0, together 1,2.
            EXPECT_EQ(fmt(s.rec, "S0", "SB"), "2,0,1,2");
            EXPECT_EQ(fmt(s.rec, "S1", "SB"), "1,0,0,1");
            EXPECT_EQ(fmt(s.rec, "S2", "SB"), "0,0,0,0");
            // Sample 1 has its own SB but is missing from this table; with it, REF would read 3,0.
            EXPECT_EQ(info(s.rec, "AS_SB_TABLE"), "2,0|0,2|1,0");
            EXPECT_EQ(info(s.rec, "FS"), "<none>");
            EXPECT_EQ(info(s.rec, "AS_FS"), "<none>");
        } else {
            EXPECT_EQ(fmt(s.rec, "S0", "SB"), "<none>");
            // Sample 1 is again left out of FS but adds one REF forward and one ALT reverse read
            // to SOR, turning 2, 0, 1, 2 into 3, 0, 1, 3.
            EXPECT_EQ(info(s.rec, "FS"), f3(fsOf({2, 0, 1, 2})));
            EXPECT_EQ(info(s.rec, "SOR"), f3(sorOf({3, 0, 1, 3})));
            // One value per kept ALT, each pairing the REF counts 2, 0 with that ALT's own counts.
            EXPECT_EQ(info(s.rec, "AS_FS"), f3(fsOf({2, 0, 0, 2})) + "," + f3(fsOf({2, 0, 1, 0})));
            EXPECT_EQ(info(s.rec, "AS_SOR"), f3(sorOf({2, 0, 0, 2})) + "," + f3(sorOf({2, 0, 1, 0})));
            EXPECT_EQ(info(s.rec, "AS_SB_TABLE"), "<none>");
        }
    }
}

TEST(StrandBias, JointGenotyping)
{
    StrandSite s(3, {Allele("G", 1), Allele("T", 1)});
    s.rec.addFormat("S0", "SB", "%s", "1,2,3,4");
    s.rec.addFormat("S1", "SB", "%s", "0,0,0,0");
    s.rec.addFormat("S2", "SB", "%s", "9,9,9,9");
    s.gls[2].log10Likelihoods.clear();  // no data: its SB is dropped unread
    s.rec.addInfo("FS", "%s", "99.000");
    s.rec.addInfo("AS_SB_TABLE", "%s", "1,2|3,4|5,6");
    s.annotate({"FS", "SOR", "AS_FS", "AS_SOR"}, {}, false);
    // S0 plus the zeros of S1. Had the nines of S2 been added, the table would be 10, 11, 12, 13.
    // The old FS of 99.000 is replaced.
    EXPECT_EQ(info(s.rec, "FS"), f3(fsOf({1, 2, 3, 4})));
    EXPECT_EQ(info(s.rec, "SOR"), f3(sorOf({1, 2, 3, 4})));
    // The stored counts are inputs here and are removed from the output, also for the sample that
    // was not read.
    for (const char* name : {"S0", "S1", "S2"})
        EXPECT_EQ(fmt(s.rec, name, "SB"), "<none>");
    EXPECT_EQ(info(s.rec, "AS_SB_TABLE"), "<none>");
    // The REF group 1,2 is paired with 3,4 for G and with 5,6 for T.
    EXPECT_EQ(info(s.rec, "AS_FS"), f3(fsOf({1, 2, 3, 4})) + "," + f3(fsOf({1, 2, 5, 6})));
    EXPECT_EQ(info(s.rec, "AS_SOR"), f3(sorOf({1, 2, 3, 4})) + "," + f3(sorOf({1, 2, 5, 6})));

    // With neither reads nor stored counts, existing values are kept rather than cleared.
    StrandSite none(2, {Allele("G", 1)});
    none.rec.addInfo("FS", "%s", "7.000");
    none.rec.addInfo("SOR", "%s", "1.000");
    none.annotate({"FS", "SOR"}, {}, false);
    EXPECT_EQ(info(none.rec, "FS"), "7.000");
    EXPECT_EQ(info(none.rec, "SOR"), "1.000");

    StrandSite bad(1, {Allele("G", 1), Allele("T", 1)});
    bad.rec.addInfo("AS_SB_TABLE", "%s", "1,2|3,4");  // a group short: no allele-specific values
    bad.annotate({"AS_FS", "AS_SOR"}, {}, false);
    EXPECT_EQ(info(bad.rec, "AS_FS"), "<none>");
    // Three alleles need three groups. The short table gives no values, yet it is removed all the
    // same.
    EXPECT_EQ(info(bad.rec, "AS_SB_TABLE"), "<none>");
}
