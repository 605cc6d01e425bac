#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algo/algo/algo.h"
#include "algo/annotator/annotator/inbreedingannotator.h"
#include "algo/annotator/annotatortestutil.h"

namespace {

// The site holds the address of ac, so counts that a test assigns to ac after construction are
// still seen by run.
struct CalledSite : SiteFixture {
    CalledSite(int nSamples, std::vector<Allele> a) : SiteFixture(nSamples, Allele("A", 1), std::move(a))
    {
        site.acResult = &ac;
    }
    // Call it once likelihoods, reads and counts are in place. A new annotator list is made per
    // call, but the record persists, so a test that runs twice has to clear it in between.
    void run(const std::set<std::string>& info)
    {
        writeFields();
        Annotators an = makeAnnotators(info, {}, false);
        for (auto& a : an)
            a->annotate(rec, site);
    }
};

}  // namespace

TEST(AlleleCount, Values)
{
    // ALT G dropped; ALT T kept with its own maximum-likelihood count.
    CalledSite c(4, {EmptyAllele, Allele("T", 1)});
    // One entry per ALT: 7 belongs to the dropped allele and must not surface in MLEAC, 3 belongs
    // to T.
    c.ac.mleAC = {7, 3};
    // Diploid genotypes of three alleles run 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, so the zero at index 3
    // calls 0/2 and the one at index 5 below calls 2/2.
    c.gls[0].log10Likelihoods = fromPL({50, 40, 40, 0, 40, 30});  // 0/2
    c.gls[1].log10Likelihoods = fromPL({50, 40, 40, 30, 40, 0});  // 2/2
    c.gls[2].ploidy = 3;
    c.gls[2].log10Likelihoods = fromPL({0, 1, 1, 1, 1, 1, 1, 1, 1, 1});  // 0/0/0
    c.gls[3].log10Likelihoods = {0, 0, 0, 0, 0, 0};                      // becomes a no-call
    c.run({"AN", "AC", "AF", "MLEAC", "MLEAF"});
    // AN adds the ploidies of the called samples, 2 + 2 + 3 = 7. T occurs 1 + 2 + 0 = 3 times, and
    // 3/7 gives 0.429 for both AF and MLEAF.
    EXPECT_EQ(info(c.rec, "AN"), "7");
    EXPECT_EQ(info(c.rec, "AC"), "3");
    EXPECT_EQ(info(c.rec, "AF"), "0.429");
    EXPECT_EQ(info(c.rec, "MLEAC"), "3");
    EXPECT_EQ(info(c.rec, "MLEAF"), "0.429");

    // No sample has likelihoods, so nothing is called and even MLEAC stays unwritten although
    // mleAC holds a value.
    CalledSite none(2, {Allele("G", 1)});
    none.ac.mleAC = {1};
    none.run({"AN", "AC", "AF", "MLEAC", "MLEAF"});
    for (const char* k : {"AN", "AC", "AF", "MLEAC", "MLEAF"})
        EXPECT_EQ(info(none.rec, k), "<none>");

    CalledSite only(1, {Allele("G", 1)});
    only.ac.mleAC = {1};
    only.gls[0].log10Likelihoods = fromPL({30, 0, 30});
    only.run({"AC"});
    EXPECT_EQ(info(only.rec, "AC"), "1");
    EXPECT_EQ(info(only.rec, "AN"), "<none>");  // not enabled
}

TEST(GQStat, Values)
{
    // Mean and deviation cover the called samples: qualities 10 and 20 give 15 and sqrt((25 + 25)
    // / 1) = 7.07, the n - 1 form, so a single called sample has a mean but no deviation.
    struct Case {
        std::vector<std::vector<int>> pls;  // empty: no data
        const char* ncc;
        const char* mean;
        const char* sd;
    } cases[] = {
        {{{0, 10, 40}, {}, {0, 20, 40}}, "1", "15.00", "7.07"},
        {{{0, 10, 40}, {}}, "1", "10.00", "<none>"},
        {{{}, {}}, "2", "<none>", "<none>"},
        {{{0, 0, 0}, {0, 30, 30}}, "1", "30.00", "<none>"},  // all-zero PLs: a no-call
    };
    for (const Case& k : cases) {
        CalledSite c(static_cast<int>(k.pls.size()), {Allele("G", 1)});
        for (size_t s = 0; s < k.pls.size(); ++s)
            if (!k.pls[s].empty())
                c.gls[s].log10Likelihoods = fromPL(k.pls[s]);
        c.run({"CCC", "NCC", "GQ_MEAN", "GQ_STDDEV"});
        EXPECT_EQ(info(c.rec, "NCC"), k.ncc);
        EXPECT_EQ(info(c.rec, "GQ_MEAN"), k.mean);
        EXPECT_EQ(info(c.rec, "GQ_STDDEV"), k.sd);
        EXPECT_EQ(info(c.rec, "CCC"), "<none>");
    }
}

TEST(Inbreeding, SampleCountsAndDenominators)
{
    // Alternating confident 0/0, 0/1 and 1/1 calls.
    const std::vector<int> calls[3] = {{0, 60, 120}, {60, 0, 60}, {120, 60, 0}};
    // Nine and ten samples straddle the minimum for the two coefficients, while ExcessHet is
    // written for both.
    for (int n : {9, 10}) {
        CalledSite c(n, {Allele("G", 1)});
        for (int s = 0; s < n; ++s)
            c.gls[s].log10Likelihoods = fromPL(calls[s % 3]);
        c.run({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
        EXPECT_NE(info(c.rec, "ExcessHet"), "<none>") << n;
        EXPECT_EQ(info(c.rec, "InbreedingCoeff") == "<none>", n < 10) << n;
        EXPECT_EQ(info(c.rec, "AS_InbreedingCoeff") == "<none>", n < 10) << n;
        if (n == 10) {
            // 4 hom-ref, 3 het, 3 hom-var: p = 5.5/10, F = 1 - 3 / (20 p (1 - p)).
            double p = 0.55, F = 1 - 3 / (20 * p * (1 - p));
            // 20 p (1 - p) is 4.95 expected heterozygotes against 3 seen, so F is about 0.3939.
            char s[32];
            snprintf(s, sizeof s, "%.4f", F);
            EXPECT_EQ(info(c.rec, "InbreedingCoeff"), s);
        }
    }

    // Every sample confidently hom-ref: no heterozygosity to compare with, so
    // no coefficient (never nan or inf).
    CalledSite mono(10, {Allele("G", 1)});
    // A PL of 4000 means a likelihood of 10^-400, which underflows to 0 in a double and leaves the
    // other genotypes no weight.
    for (auto& g : mono.gls)
        g.log10Likelihoods = fromPL({0, 4000, 8000});
    mono.run({"InbreedingCoeff", "AS_InbreedingCoeff", "ExcessHet"});
    EXPECT_EQ(info(mono.rec, "InbreedingCoeff"), "<none>");
    EXPECT_EQ(info(mono.rec, "AS_InbreedingCoeff"), "<none>");
    // Without an ALT allele the p-value is 0.5, and -10 log10(0.5) = 3.0103.
    EXPECT_EQ(info(mono.rec, "ExcessHet"), "3.0103");

    // A triploid sample takes no part.
    CalledSite tri(1, {Allele("G", 1)});
    tri.gls[0].ploidy = 3;
    tri.gls[0].log10Likelihoods = fromPL({0, 10, 20, 30});
    tri.run({"ExcessHet"});
    EXPECT_EQ(info(tri.rec, "ExcessHet"), "<none>");
}

TEST(Inbreeding, ExcessHetPValue)
{
    // Exact mid-p values by direct enumeration of the Hardy-Weinberg
    // distribution of heterozygotes given the allele counts.
    auto reference = [](int homRef, int het, int homVar) {
        int N = homRef + het + homVar;
        int rare = 2 * std::min(homRef, homVar) + het;
        // With 0 or 1 rare alleles just one heterozygote count is possible, and half its weight
        // over the total is 0.5.
        if (rare < 2)
            return 0.5;
        std::vector<double> lp;
        std::vector<int> hs;
        // A heterozygote uses one rare allele and a rare homozygote two, so h keeps the parity of
        // rare: for 5, 5, 5 rare is 15 and h runs 1, 3, ... 15.
        for (int h = rare % 2; h <= rare; h += 2) {
            int hr = (rare - h) / 2, hc = N - h - hr;
            lp.push_back(std::lgamma(N + 1.0) - std::lgamma(hr + 1.0) - std::lgamma(h + 1.0) - std::lgamma(hc + 1.0) +
                         h * std::log(2.0));
            hs.push_back(h);
        }
        double mx = *std::max_element(lp.begin(), lp.end()), sum = 0, num = 0;
        for (size_t i = 0; i < lp.size(); ++i) {
            // Weights are relative to the largest log, so the sum cannot underflow to 0; the
            // common factor cancels in num / sum.
            double v = std::exp(lp[i] - mx);
            sum += v;
            // Mid-p: the observed count enters with half its weight, larger counts with their full
            // weight.
            if (hs[i] == het)
                num += 0.5 * v;
            if (hs[i] > het)
                num += v;
        }
        return num / sum;
    };
    struct Case {
        int homRef, het, homVar;
    } cases[] = {{1, 0, 0}, {5, 5, 5}, {10, 0, 10}, {0, 20, 0}, {50, 40, 10}, {3, 1, 0}, {100, 1, 0}, {7, 30, 2}};
    for (const Case& c : cases)
        EXPECT_NEAR(excessHetPValue(c.homRef, c.het, c.homVar), reference(c.homRef, c.het, c.homVar), 1e-9)
            << c.homRef << " " << c.het << " " << c.homVar;
    EXPECT_DOUBLE_EQ(excessHetPValue(1, 0, 0), 0.5);
}

TEST(MQZero, Table)
{
    const double qnan = std::numeric_limits<double>::quiet_NaN();
    // Pileup at a SNP: one of four covering reads with mapping quality 0.
    CalledSite snp(1, {Allele("G", 1)});
    uint8_t mq[] = {60, 0, 30, 60};
    for (uint8_t q : mq) {
        snp.reads.emplace_back(new TestRead(95, "10M", std::string(10, 'A'), 0, q));
        snp.pileup.push_back(&snp.reads.back()->read);
    }
    // This read has quality 0 too, but its ten bases from 80 miss the site, so it must not raise
    // the count to 2.
    snp.reads.emplace_back(new TestRead(80, "10M", std::string(10, 'A'), 0, 0));  // ends before
    snp.pileup.push_front(&snp.reads.back()->read);
    snp.site.pileup = &snp.pileup;
    snp.run({"MQ0"});
    EXPECT_EQ(info(snp.rec, "MQ0"), "1");

    // Read clips at an indel, every row left out: nothing.
    CalledSite indel(1, {Allele("AT", 2)});
    for (int i = 0; i < 3; ++i) {
        indel.reads.emplace_back(new TestRead(95, "10M", std::string(10, 'A'), 0, 0));
        indel.clipReads.push_back(&indel.reads.back()->read);
        // Two values per read, REF then ALT; the NaN in front marks the row as left out.
        indel.rows.insert(indel.rows.end(), {qnan, 0});
    }
    indel.clips = ReadClipView::of(indel.clipReads);
    indel.site.readClips = &indel.clips;
    // Taken after the rows are filled, since growth of the vector could move its data.
    indel.site.alleleLikelihoods = indel.rows.data();
    indel.run({"MQ0"});
    EXPECT_EQ(info(indel.rec, "MQ0"), "<none>");
    // A negative NaN is not the left-out mark.
    indel.rows[0] = -qnan;
    // The value was changed in place, so the site's pointer still holds. One of the three quality
    // 0 reads now takes part, hence the count of 1.
    indel.rec.clear();
    indel.run({"MQ0"});
    EXPECT_EQ(info(indel.rec, "MQ0"), "1");

    CalledSite noReads(1, {Allele("G", 1)});
    noReads.run({"MQ0"});
    EXPECT_EQ(info(noReads.rec, "MQ0"), "<none>");
}
