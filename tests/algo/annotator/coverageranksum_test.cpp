// The coverage and rank-sum annotators on small called sites: reads with
// likelihood rows, pileups, and joint mode over values already in the record.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "algo/annotator/annotatortestutil.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Site : SiteFixture {
    Site(int nSamples, std::vector<Allele> a, const char* refBases = "A")
        : SiteFixture(nSamples, Allele(refBases, static_cast<int32_t>(strlen(refBases))), std::move(a))
    {
        site.acResult = &ac;
        site.qual = 30;
        ac.log10PostAC0 = -3;
        ac.log10PAC0PerAlt.assign(alts.size(), -3);
    }
    void run(const std::set<std::string>& info, bool gvcf = false, const std::set<std::string>& format = {})
    {
        writeFields();
        annotateOnly(info, gvcf, format);
    }
    void annotateOnly(const std::set<std::string>& info, bool gvcf = false, const std::set<std::string>& format = {})
    {
        Annotators an = makeAnnotators(info, format, gvcf);
        for (auto& a : an)
            a->annotate(rec, site);
    }
    // A read whose base at the site (position 100) sits at `offset`.
    Read* readAt(int offset, const std::string& bases, int sample = 0, uint8_t mapq = 60, uint8_t q = 30)
    {
        return addRead(static_cast<uint32_t>(100 - offset), (std::to_string(bases.size()) + "M").c_str(), bases, sample,
                       mapq, 0, q);
    }
};

const std::set<std::string> kCoverageKeys = {"DP", "MQ", "QD", "AS_MQ", "AS_QD"};
const std::set<std::string> kRankKeys = {"BaseQRankSum",    "MQRankSum",      "ReadPosRankSum",
                                         "ClippingRankSum", "ReadPosEndDist", "NBQ",
                                         "AS_BaseQRankSum", "AS_MQRankSum",   "AS_ReadPosRankSum"};

TEST(CoverageAnnotator, ReadsWithLikelihoodRows)
{
    // One het sample; MAPQ 255 stays out of MQ, a margin of 0.1 out of the
    // per-allele sums, an unsigned NaN row out of everything, a signed one
    // only out of the allele-specific part.
    Site c(1, {Allele("G", 1)});
    c.gls[0].log10Likelihoods = fromPL({40, 0, 40});
    std::string b(10, 'A');
    c.addClip(c.readAt(2, b, 0, 60), {0, -5});
    c.addClip(c.readAt(2, b, 0, 40), {-5, 0});
    c.addClip(c.readAt(2, b, 0, 255), {-5, 0});
    c.addClip(c.readAt(2, b, 0, 50), {0, -0.1});
    c.addClip(c.readAt(2, b, 0, 20), {kNaN, 0});
    c.addClip(c.readAt(2, b, 0, 30), {-kNaN, 0});
    c.useClips();
    c.run(kCoverageKeys);
    EXPECT_EQ(fmt(c.rec, "S0", "AD"), "1,2");
    EXPECT_EQ(info(c.rec, "DP"), "5");
    EXPECT_EQ(info(c.rec, "MQ"), "46.37");     // sqrt((3600 + 1600 + 2500 + 900) / 4)
    EXPECT_EQ(info(c.rec, "AS_MQ"), "28.28");  // sqrt(1600 / 2)
    EXPECT_EQ(info(c.rec, "QD"), "10.00");     // 30 / variant depth 3
    EXPECT_EQ(info(c.rec, "AS_QD"), "10.00");  // 30 / (1 + 2)

    // The gVCF flag: only the sums a joint genotyper combines.
    Site g(1, {Allele("G", 1)});
    g.gls[0].log10Likelihoods = fromPL({40, 0, 40});
    g.addClip(g.readAt(2, b, 0, 60), {0, -5});
    g.addClip(g.readAt(2, b, 0, 40), {-5, 0});
    g.useClips();
    g.run({"DP", "RAW_MQ", "AS_RAW_MQ", "QD"}, true);
    EXPECT_EQ(info(g.rec, "RAW_MQ"), "5200.00");
    EXPECT_EQ(info(g.rec, "AS_RAW_MQ"), "3600.000|1600.000");
    EXPECT_EQ(info(g.rec, "MQ"), "<none>");
    EXPECT_EQ(info(g.rec, "AS_MQ"), "<none>");
    EXPECT_EQ(info(g.rec, "AS_QD"), "<none>");
}

TEST(CoverageAnnotator, QualityByDepth)
{
    struct Case {
        const char* what;
        std::vector<Allele> alts;
        const char* ref;
        std::vector<std::vector<double>> rows;  // per read, sample 0
        bool pileup;
        const char* qd;
    } cases[] = {
        // AD 3,2: variant depth 5
        {"variant depth", {Allele("G", 1)}, "A", {{0, -5}, {0, -5}, {0, -5}, {-5, 0}, {-5, 0}}, false, "6.00"},
        // AD 10,1: one ALT read is no variant depth; the sample's AD total 11
        {"falls back to sample depths",
         {Allele("G", 1)},
         "A",
         {{0, -5}, {0, -5}, {0, -5}, {0, -5}, {0, -5}, {0, -5}, {0, -5}, {0, -5}, {0, -5}, {0, -5}, {-5, 0}},
         false,
         "2.73"},
        // a 9-base deletion with reads and a pileup: L = 9 / 3
        {"indel length factor", {Allele("A", 1)}, "ACGTACGTAC", {{0, -5}, {-5, 0}, {-5, 0}}, true, "3.33"},
        // the same without a pileup: L = 1
        {"no pileup, no factor", {Allele("A", 1)}, "ACGTACGTAC", {{0, -5}, {-5, 0}, {-5, 0}}, false, "10.00"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Site c(1, k.alts, k.ref);
        c.gls[0].log10Likelihoods = fromPL({40, 0, 40});
        for (const std::vector<double>& row : k.rows) {
            Read* r = c.readAt(2, std::string(12, 'A'));
            c.addClip(r, row);
            c.pileup.push_back(r);
        }
        c.useClips();
        if (k.pileup)
            c.usePileup();
        c.run({"QD"});
        EXPECT_EQ(info(c.rec, "QD"), k.qd);
    }
    // No QUAL, no QD.
    Site n(1, {Allele("G", 1)});
    n.site.qual = kNaN;
    n.gls[0].log10Likelihoods = fromPL({40, 0, 40});
    n.addClip(n.readAt(2, "AAAA"), {-5, 0});
    n.addClip(n.readAt(2, "AAAA"), {-5, 0});
    n.useClips();
    n.run({"QD"});
    EXPECT_EQ(info(n.rec, "QD"), "<none>");
}

TEST(CoverageAnnotator, AlleleSpecificQDWithoutVariantDepthIsNan)
{
    // Two ALTs, the first dropped; per-ALT values come from the per-ALT
    // vector when it has two entries. REF and ALT variant depths 0 + 0.
    Site c(2, {EmptyAllele, Allele("T", 1)});
    c.ac.log10PAC0PerAlt = {-1, -2};
    c.gls[0].log10Likelihoods = fromPL({40, 40, 40, 0, 40, 40});  // 0/2 without reads
    c.gls[1].log10Likelihoods = fromPL({40, 40, 40, 40, 40, 0});
    c.addClip(c.readAt(2, "AAAA", 1), {-5, -5, 0});
    c.addClip(c.readAt(2, "AAAA", 1), {-5, -5, 0});
    c.addClip(c.readAt(2, "AAAA", 1), {-5, -5, 0});
    c.useClips();
    c.run({"AS_QD"});
    EXPECT_EQ(info(c.rec, "AS_QD"), "6.67");  // 20 / (0 + 3)

    Site z(1, {Allele("G", 1)});
    z.gls[0].log10Likelihoods = fromPL({40, 0, 40});
    z.useClips();
    z.writeFields();
    z.rec.addFormat("S0", "AD", "%s", "0");
    z.rec.addFormat("S0", "AD", "%s", "0");
    z.site.calledGenotypes[0] = {1, 1};
    // a variant call whose AD total 0 is no variant depth: AS_QD is left out
    z.annotateOnly({"AS_QD"});
    EXPECT_EQ(info(z.rec, "AS_QD"), "<none>");
}

TEST(CoverageAnnotator, PileupCountsCoveringReads)
{
    Site c(2, {Allele("G", 1)});
    c.gls[0].log10Likelihoods = fromPL({40, 0, 40});
    c.gls[1].log10Likelihoods = fromPL({0, 30, 60});
    c.pileup.push_back(c.readAt(2, "AAGAA", 0, 60));
    c.pileup.push_back(c.addRead(98, "2M3D2M", "AAAA", 0, 255));  // the deletion covers 100
    c.pileup.push_back(c.readAt(2, "AAAAA", 1, 0));
    c.pileup.push_back(c.addRead(95, "3M", "AAA", 1, 60));   // ends before the site
    c.pileup.push_back(c.addRead(101, "3M", "AAA", 1, 60));  // starts after: ends the walk
    c.usePileup();
    c.run({"DP", "MQ"});
    EXPECT_EQ(info(c.rec, "DP"), "3");
    EXPECT_EQ(info(c.rec, "MQ"), "42.43");  // sqrt((3600 + 0) / 2)

    Site e(1, {Allele("G", 1)});
    e.gls[0].log10Likelihoods = fromPL({40, 0, 40});
    e.pileup.push_back(e.addRead(50, "5M", "AAAAA"));
    e.usePileup();
    e.run(kCoverageKeys);
    for (const char* k : {"DP", "MQ", "AS_MQ", "QD"})
        EXPECT_EQ(info(e.rec, k), "<none>") << k;
}

// Joint mode: the record holds the combined values of the inputs.
struct JointSite : Site {
    JointSite(int n, std::vector<Allele> a) : Site(n, std::move(a)) {}
    void info(const char* key, const char* value) { rec.addInfo(key, "%s", value); }
};

TEST(CoverageAnnotator, JointModeRecomputesMappingQuality)
{
    {
        JointSite c(2, {Allele("G", 1)});
        c.gls[0].log10Likelihoods = fromPL({0, 30, 60});
        c.gls[1].log10Likelihoods = fromPL({40, 0, 40});
        c.writeFields();
        c.info("DP", "30");
        c.info("RAW_MQ", "54000");
        c.rec.addFormatInt("S0", "MIN_DP", 10);
        c.rec.addFormatInt("S0", "DP", 10);
        c.rec.addFormatInt("S1", "DP", 20);
        c.annotateOnly({"MQ", "DP", "QD"});
        EXPECT_EQ(::info(c.rec, "MQ"), "51.96");  // sqrt(54000 / (30 - 10))
        EXPECT_EQ(::info(c.rec, "RAW_MQ"), "<none>");
        EXPECT_EQ(fmt(c.rec, "S0", "MIN_DP"), "<none>");
        EXPECT_EQ(::info(c.rec, "DP"), "30");
        EXPECT_EQ(::info(c.rec, "QD"), "1.50");  // 30 / the variant sample's DP 20
    }
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> values;
        const char* mq;
        const char* asMQ;
    } cases[] = {
        {"MQ already combined", {{"MQ", "40.00"}, {"DP", "30"}, {"RAW_MQ", "54000"}}, "40.00", "<none>"},
        {"DP not a number", {{"DP", "3x"}, {"RAW_MQ", "54000"}}, "<none>", "<none>"},
        {"RAW_MQ missing", {{"DP", "30"}}, "<none>", "<none>"},
        {"RAW_MQ beyond 32 bits", {{"DP", "1000000"}, {"RAW_MQ", "3600000000"}}, "60.00", "<none>"},
        {"AS_RAW_MQ read", {{"DP", "20"}, {"RAW_MQ", "36000"}, {"AS_RAW_MQ", "36000.00|14400.00"}}, "42.43", "60.00"},
        {"AS_RAW_MQ refused", {{"DP", "20"}, {"RAW_MQ", "36000"}, {"AS_RAW_MQ", "36000|x"}}, "42.43", "<none>"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        JointSite c(1, {Allele("G", 1)});
        c.gls[0].log10Likelihoods = fromPL({40, 0, 40});
        c.writeFields();
        c.rec.addFormatInt("S0", "AD", 2);
        c.rec.addFormatInt("S0", "AD", 4);
        for (const auto& v : k.values)
            c.info(v.first, v.second);
        c.annotateOnly({"MQ", "AS_MQ"});
        EXPECT_EQ(::info(c.rec, "MQ"), k.mq);
        EXPECT_EQ(::info(c.rec, "AS_MQ"), k.asMQ);
        EXPECT_EQ(::info(c.rec, "RAW_MQ"), "<none>");
        EXPECT_EQ(::info(c.rec, "AS_RAW_MQ"), "<none>");
    }
}

TEST(RankSumAnnotator, ReadsWithLikelihoodRows)
{
    // REF reads of base quality 30 and MAPQ 60 at read position 3 (offset 3
    // of 10 bases), ALT reads of 20 and 50 at read position 2 (offset 7);
    // MAPQ 0 and 255 take part in nothing. Three against three, fully
    // separated: the exact test's z is -1.960 (tests/base/numeric_reference.py
    // "exact 3 3 20 20 20 / 30 30 30").
    Site c(1, {Allele("G", 1), EmptyAllele});
    c.gls[0].log10Likelihoods = fromPL({40, 0, 40, 50, 50, 50});
    std::string b(10, 'A');
    for (int i = 0; i < 3; ++i)
        c.addClip(c.readAt(3, b, 0, 60, 30), {0, -5, -9});
    for (int i = 0; i < 3; ++i)
        c.addClip(c.readAt(7, b, 0, 50, 20), {-5, 0, -9});
    c.addClip(c.readAt(5, b, 0, 0, 40), {-5, 0, -9});
    c.addClip(c.readAt(5, b, 0, 255, 40), {-5, 0, -9});
    c.addClip(c.readAt(5, b, 0, 60, 40), {-0.1, 0, -9});  // margin 0.1: unused
    c.addClip(c.readAt(5, b, 0, 60, 40), {-5, -9, 0});    // best is the dropped ALT
    c.useClips();
    c.run(kRankKeys);
    EXPECT_EQ(info(c.rec, "BaseQRankSum"), "-1.960");
    EXPECT_EQ(info(c.rec, "MQRankSum"), "-1.960");
    EXPECT_EQ(info(c.rec, "ReadPosRankSum"), "-1.960");
    EXPECT_EQ(info(c.rec, "ClippingRankSum"), "0.000");
    EXPECT_EQ(info(c.rec, "ReadPosEndDist"), "2.500");
    // ALT offsets 2..9 (the window clipped to the read), all of quality 20
    EXPECT_EQ(info(c.rec, "NBQ"), "20.000");
    // one value per written ALT
    EXPECT_EQ(info(c.rec, "AS_BaseQRankSum"), "-1.960");
    EXPECT_EQ(info(c.rec, "AS_MQRankSum"), "-1.960");
    EXPECT_EQ(info(c.rec, "AS_ReadPosRankSum"), "-1.960");

    // With a pileup no clipping values; an ALT without reads: "nan". One
    // ALT read of 20 against three REF reads of 30: -1.150 ("exact 1 3").
    Site p(1, {Allele("G", 1), Allele("T", 1)});
    p.gls[0].log10Likelihoods = fromPL({40, 0, 40, 50, 50, 50});
    for (int i = 0; i < 3; ++i)
        p.addClip(p.readAt(3, b, 0, 60, 30), {0, -5, -9});
    p.addClip(p.readAt(7, b, 0, 50, 20), {-5, 0, -9});
    p.useClips();
    p.usePileup();
    p.run(kRankKeys);
    EXPECT_EQ(info(p.rec, "ClippingRankSum"), "<none>");
    EXPECT_EQ(info(p.rec, "AS_BaseQRankSum"), "-1.150,nan");

    // gVCF flag: the raw histograms instead of the AS_ values.
    Site g(1, {Allele("G", 1)});
    g.gls[0].log10Likelihoods = fromPL({40, 0, 40});
    g.addClip(g.readAt(3, b, 0, 60, 30), {0, -5});
    g.addClip(g.readAt(7, b, 0, 50, 20), {-5, 0});
    g.useClips();
    g.run({"AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "AS_BaseQRankSum"}, true);
    EXPECT_EQ(info(g.rec, "AS_RAW_BaseQRankSum"), "30,1|20,1");
    EXPECT_EQ(info(g.rec, "AS_RAW_MQRankSum"), "60,1|50,1");
    EXPECT_EQ(info(g.rec, "AS_RAW_ReadPosRankSum"), "3,1|2,1");
    EXPECT_EQ(info(g.rec, "AS_BaseQRankSum"), "<none>");
}

TEST(RankSumAnnotator, PileupReads)
{
    Site c(1, {Allele("G", 1)});
    c.gls[0].log10Likelihoods = fromPL({40, 0, 40});
    for (int i = 0; i < 3; ++i)
        c.pileup.push_back(c.readAt(3, "AAAAAAAAAA", 0, 60, 30));
    c.pileup.push_back(c.readAt(4, "AAAAGAAAAA", 0, 50, 20));
    c.pileup.push_back(c.readAt(4, "AAAAGAAAAA", 0, 50, 5));   // quality 5: unused
    c.pileup.push_back(c.readAt(4, "AAAACAAAAA", 0, 50, 30));  // no allele: unused
    c.pileup.push_back(c.readAt(4, "AAAAGAAAAA", 0, 0, 30));   // MAPQ 0: unused
    c.usePileup();
    c.run(kRankKeys);
    EXPECT_EQ(info(c.rec, "BaseQRankSum"), "-1.150");  // one ALT read against three
    EXPECT_EQ(info(c.rec, "ClippingRankSum"), "<none>");
    EXPECT_EQ(info(c.rec, "ReadPosEndDist"), "3.250");  // 3, 3, 3 and 4
    EXPECT_EQ(info(c.rec, "NBQ"), "20.000");
    EXPECT_EQ(info(c.rec, "AS_BaseQRankSum"), "<none>");  // no histograms from a pileup
}

TEST(RankSumAnnotator, JointMode)
{
    JointSite c(1, {Allele("G", 1), Allele("T", 1)});
    c.gls[0].log10Likelihoods = fromPL({40, 0, 40, 50, 50, 50});
    c.writeFields();
    c.info("BaseQRankSum", "1.500");
    c.info("AS_RAW_BaseQRankSum", "30,3|20,1|");
    c.info("AS_RAW_MQRankSum", "60,x|50,1|");  // refused: absent
    c.annotateOnly(kRankKeys);
    EXPECT_EQ(::info(c.rec, "BaseQRankSum"), "1.500");
    EXPECT_EQ(::info(c.rec, "AS_BaseQRankSum"), "-1.150,nan");
    EXPECT_EQ(::info(c.rec, "AS_MQRankSum"), "<none>");
    EXPECT_EQ(::info(c.rec, "AS_RAW_BaseQRankSum"), "<none>");
    EXPECT_EQ(::info(c.rec, "AS_RAW_MQRankSum"), "<none>");

    // No variant type: the combined keys go.
    JointSite n(1, {Allele("A", 1)});
    n.gls[0].log10Likelihoods = fromPL({0, 30, 60});
    n.site.typeMask = 0;
    n.writeFields();
    for (const char* k : {"BaseQRankSum", "MQRankSum", "ReadPosEndDist", "NBQ", "AS_RAW_MQRankSum"})
        n.info(k, "1.0");
    n.annotateOnly(kRankKeys);
    for (const char* k : {"BaseQRankSum", "MQRankSum", "ReadPosEndDist", "NBQ", "AS_RAW_MQRankSum"})
        EXPECT_EQ(::info(n.rec, k), "<none>") << k;
}

}  // namespace
