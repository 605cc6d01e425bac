// TNcnv's allele-fraction likelihood against a literal Python transcription
// and scipy's integral over the bias, its fit on simulated sites, the
// regrouping, the per-SNP estimate cache, and the alternation of the SNP
// segmentation with the fit.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/tncnv/allelicfraction.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

std::vector<double> model(const ScratchDir& dir, const std::string& queries)
{
    writeWhole(dir.path("queries.txt"), queries);
    std::vector<double> out;
    for (const std::string& line :
         splitLines(runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/cnv/allelic_model.py")) + " < " +
                               shellQuote(dir.path("queries.txt")))))
        out.push_back(std::stod(line));
    return out;
}

// Segments over `af`'s pseudo-targets with one segment per [first, end).
void setSegments(AllelicFraction& af, const std::vector<std::pair<int, int>>& ranges)
{
    std::vector<const IntervalEntry*> targets;
    for (const auto& t : af.pseudoTargets)
        targets.push_back(t.get());
    af.snpSegments.reset(new Segments(targets, nullptr));
    for (const auto& r : ranges)
        af.snpSegments->segments.emplace_back(
            new Segment(af.sites.empty() ? "chr1" : af.sites[static_cast<size_t>(std::max(r.first, 0))].contig, r.first,
                        r.second, af.snpSegments.get(), std::vector<double>{0}));
}

TEST(AllelicFraction, LikelihoodsFollowTheTranscriptionAndTheIntegral)
{
    ScratchDir dir("allelic");
    struct Site {
        int a, r;
        double alpha, beta, f;
    } cases[] = {
        {10, 12, 10, 10, 0.3},  {40, 5, 24.2, 22, 0.2}, {7, 7, 11, 10, 0.5},   {3, 30, 5, 4, 0.45},
        {60, 61, 100, 90, 0.1}, {12, 0, 24.2, 22, 0.3}, {0, 15, 10, 10, 0.05}, {200, 150, 2, 2, 0.4},
    };
    std::ostringstream q;
    for (const Site& c : cases)
        q << "site " << c.a << ' ' << c.r << ' ' << c.alpha << ' ' << c.beta << ' ' << c.f << "\nquad " << c.a << ' '
          << c.r << ' ' << c.alpha << ' ' << c.beta << ' ' << c.f << '\n';
    const double snpBias[] = {1.0, 1.1, 0.8};
    const double snpF[] = {0.05, 0.25, 0.5};
    for (const Site& c : cases)
        for (double bias : snpBias)
            for (double f : snpF)
                if (c.a > 0 && c.r > 0)
                    q << "snp " << c.a << ' ' << c.r << ' ' << bias << ' ' << f << '\n';
    std::vector<double> expected = model(dir, q.str());
    size_t k = 0;
    for (const Site& c : cases) {
        const double v = siteLogLik(c.a, c.r, c.alpha, c.beta, c.f);
        EXPECT_NEAR(v, expected[k], 1e-12 * std::max(1.0, std::fabs(v))) << c.a << " " << c.r;
        if (c.a + c.r >= 10) {
            EXPECT_NEAR(v, expected[k + 1], 0.05) << c.a << " " << c.r;
        }
        k += 2;
    }
    for (const Site& c : cases)
        for (double bias : snpBias)
            for (double f : snpF)
                if (c.a > 0 && c.r > 0) {
                    const double v = snpFractionLogLik(c.a, c.r, bias, f);
                    EXPECT_NEAR(v, expected[k++], 1e-12 * std::max(1.0, std::fabs(v))) << c.a << " " << bias;
                }
    // A zero count adds nothing: the limit 0 ln 0 = 0, finite at f = 0.
    EXPECT_TRUE(std::isfinite(snpFractionLogLik(0, 20, 1.0, 0.0)));
    EXPECT_GT(snpFractionLogLik(0, 20, 1.0, 0.0), snpFractionLogLik(0, 20, 1.0, 0.1));

    // Segments, one with a = r, one holding a zero count, an empty one.
    AllelicFraction af;
    af.inputSites = {
        {"chr1", 10, 9, 4}, {"chr1", 20, 10, 10}, {"chr1", 30, 5, 0}, {"chr1", 40, 31, 17}, {"chr1", 50, 8, 8}};
    af.groupSitesByContig();
    af.prepare();
    setSegments(af, {{0, 3}, {3, 5}, {-1, -1}});
    struct Seg {
        int j;
        double mean, var, pi, f;
    } segs[] = {{0, 1.1, 0.05, 0.01, 0.3}, {1, 1.0, 0.1, 0.05, 0.45}, {1, 0.9, 0.2, 0.001, 0.1}};
    std::ostringstream sq;
    for (const Seg& s : segs) {
        sq << "segment " << s.mean << ' ' << s.var << ' ' << s.pi << ' ' << s.f;
        const Segment& g = *af.snpSegments->segments[static_cast<size_t>(s.j)];
        for (int i = g.start; i < g.end; ++i)
            sq << ' ' << af.sites[static_cast<size_t>(i)].altCount << ' ' << af.sites[static_cast<size_t>(i)].refCount;
        sq << '\n';
    }
    expected = model(dir, sq.str());
    for (size_t i = 0; i < 3; ++i) {
        const double v = af.segmentLogLik(segs[i].j, segs[i].mean, segs[i].var, segs[i].pi, segs[i].f);
        EXPECT_NEAR(v, expected[i], 1e-11 * std::max(1.0, std::fabs(v))) << i;
    }
    EXPECT_EQ(af.segmentLogLik(2, 1.1, 0.05, 0.01, 0.3), 0);
    af.initMinorFractions();
    ASSERT_EQ(af.minorFractions.size(), 3u);
    EXPECT_EQ(af.minorFractions[2], 0.5);
    EXPECT_NEAR(af.minorFractions[1], 0.5 * 0 + (1 + 17 + 8) / (2.0 + 48 + 16), 0.02);
}

// Sites share pairs of counts, and a site's terms are worked out once per
// pair and call: a segment's likelihood is still, to the bit, the sum in
// order from 0 of its sites' terms each scored alone, whatever call ran
// before it, and a site's estimate is that of a lone site with its counts.
TEST(AllelicFraction, SharedCountsGiveEachSiteItsOwnTerms)
{
    std::mt19937 rng(152);
    std::uniform_int_distribution<int> alt(0, 6), ref(1, 6);
    AllelicFraction af;
    for (uint32_t i = 0; i < 300; ++i)
        af.inputSites.push_back({i < 200 ? "chr1" : "chr2", 100 + i, ref(rng), alt(rng)});
    af.groupSitesByContig();
    af.prepare();
    const int n = static_cast<int>(af.sites.size());
    setSegments(af, {{0, n}});
    std::vector<std::unique_ptr<AllelicFraction>> lone;
    for (const HetSite& site : af.sites) {
        lone.emplace_back(new AllelicFraction);
        lone.back()->inputSites = {site};
        lone.back()->groupSitesByContig();
        lone.back()->prepare();
        setSegments(*lone.back(), {{0, 1}});
    }
    const struct {
        double mean, variance, outlier, f;
    } points[] = {{1.1, 0.05, 0.01, 0.3}, {0.9, 0.2, 0.001, 0.45}, {1.1, 0.05, 0.01, 0.12}, {2.5, 0.9, 0.09, 0.5}};
    for (const auto& p : points) {
        double bySite = 0;
        for (const auto& one : lone)
            bySite += one->segmentLogLik(0, p.mean, p.variance, p.outlier, p.f);
        // Scored at another fraction first, so that every pair holds that
        // call's terms when the right call starts.
        af.segmentLogLik(0, p.mean, p.variance, p.outlier, 0.2);
        EXPECT_EQ(af.segmentLogLik(0, p.mean, p.variance, p.outlier, p.f), bySite) << p.f;
    }

    const std::vector<double> fractions = af.snpFractions(1.3);
    ASSERT_EQ(fractions.size(), af.sites.size());
    for (size_t i = 0; i < af.sites.size(); ++i)
        EXPECT_EQ(lone[i]->snpFractions(1.3)[0], fractions[i]) << i;
}

// Sites of three segments with minor fractions 0.5, 0.3 and 0.2, each
// site's reference bias drawn from a gamma of mean 1.1 and variance 0.05,
// 1 % outliers with a uniform fraction.
std::vector<HetSite> simulatedSites(std::mt19937& rng, const std::vector<double>& fractions, int perSegment)
{
    std::gamma_distribution<double> bias(1.1 * 1.1 / 0.05, 0.05 / 1.1);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::uniform_int_distribution<int> depth(30, 120);
    std::vector<HetSite> sites;
    uint32_t position = 1000;
    for (double minor : fractions)
        for (int i = 0; i < perSegment; ++i) {
            double f = uniform(rng) < 0.5 ? minor : 1 - minor;
            if (uniform(rng) < 0.01)
                f = uniform(rng);
            const double lambda = bias(rng);
            const double p = f / (f + lambda * (1 - f));
            const int n = depth(rng);
            std::binomial_distribution<int> alt(n, p);
            const int a = alt(rng);
            sites.push_back({"chr1", position, n - a, a});
            position += 1000;
        }
    return sites;
}

TEST(AllelicFraction, FitRecoversSimulatedFractionsAndBias)
{
    std::mt19937 rng(152);
    AllelicFraction af;
    af.inputSites = simulatedSites(rng, {0.5, 0.3, 0.2}, 400);
    af.groupSitesByContig();
    af.prepare();
    setSegments(af, {{0, 400}, {400, 800}, {800, 1200}});
    const int iterations = af.fit();
    EXPECT_GT(iterations, 1);
    EXPECT_LE(iterations, 50);
    ASSERT_EQ(af.minorFractions.size(), 3u);
    EXPECT_NEAR(af.minorFractions[0], 0.5, 0.02);
    EXPECT_NEAR(af.minorFractions[1], 0.3, 0.02);
    EXPECT_NEAR(af.minorFractions[2], 0.2, 0.02);
    EXPECT_NEAR(af.meanBias, 1.1, 0.05);
}

TEST(AllelicFraction, RegroupingNamesAndCache)
{
    AllelicFraction af;
    af.inputSites = {{"chr2", 5, 10, 10}, {"chr2", 9, 12, 8}, {"chr10", 3, 7, 7}, {"chr10", 4, 9, 0}};
    af.groupSitesByContig();
    af.prepare();
    ASSERT_EQ(af.sites.size(), 4u);
    EXPECT_EQ(af.sites[0].contig, "chr10");
    EXPECT_EQ(af.sites[1].position, 4u);
    EXPECT_EQ(af.sites[2].contig, "chr2");
    EXPECT_EQ(af.pseudoTargets[0]->name, "chr10_3");
    EXPECT_EQ(af.pseudoTargets[3]->name, "chr2_9");
    EXPECT_STREQ(af.pseudoTargets[3]->contig, "chr2");
    EXPECT_EQ(af.pseudoTargets[3]->end - af.pseudoTargets[3]->start, 1u);
    // a = r starts at 0.5 and stays there; one allele only still lies above 0.
    const std::vector<double> f = af.snpFractions(1.0);
    EXPECT_NEAR(f[0], 0.5, 1e-3);
    EXPECT_GT(f[1], 0);
    for (double v : f) {
        EXPECT_GT(v, 0);
        EXPECT_LE(v, 0.5);
    }
    // The cache serves λ within 1e-8 of its own, no further.
    af.fractionCache.assign(4, 0.125);
    EXPECT_EQ(af.snpFractions(1.0), std::vector<double>(4, 0.125));
    EXPECT_EQ(af.snpFractions(1.0 + 5e-9), std::vector<double>(4, 0.125));
    EXPECT_NE(af.snpFractions(1.0 + 2e-8)[0], 0.125);

    // A site without counts is refused where the pileup reader would.
    af.inputSites.push_back({"chr3", 1, 0, 0});
    af.groupSitesByContig();
    EXPECT_THROW(af.prepare(), std::runtime_error);
}

// A segmenter that hands out scripted breakpoint lists, one per call.
struct ScriptedSegmenter {
    std::vector<std::vector<int>> script;
    size_t calls = 0;
    void operator()(Segments& s)
    {
        const std::vector<int>& cut = script[std::min(calls++, script.size() - 1)];
        int start = 0;
        for (size_t i = 0; i <= cut.size(); ++i) {
            const int end = i < cut.size() ? cut[i] : s.numValues;
            s.segments.emplace_back(new Segment("chr1", start, end, &s));
            start = end;
        }
    }
};

TEST(AllelicFraction, SegmentationAlternatesUntilBreakpointsRepeat)
{
    std::mt19937 rng(7);
    struct Case {
        std::vector<std::vector<int>> script;
        int maxPasses, segmentations, fits;
    } cases[] = {
        {{{100}}, 1, 1, 0},
        // Pass 1 repeats pass 0: the repeat is segmented once more.
        {{{100}, {100}}, 25, 3, 1},
        // Any earlier list counts, not only the last.
        {{{100}, {50, 100}, {100}}, 25, 4, 2},
        // One segment each time: the empty list repeats at once.
        {{{}}, 25, 3, 1},
        {{{10}, {20}, {30}, {40}}, 3, 3, 2},
    };
    for (const Case& c : cases) {
        AllelicFraction af;
        af.inputSites = simulatedSites(rng, {0.5, 0.3}, 100);
        af.groupSitesByContig();
        af.prepare();
        ScriptedSegmenter segmenter{c.script};
        af.segmenter = [&segmenter](Segments& s) { segmenter(s); };
        af.snpSegmentation(c.maxPasses);
        EXPECT_EQ(af.segmentations, c.segmentations) << c.script.size();
        EXPECT_EQ(af.fits, c.fits) << c.script.size();
    }
    AllelicFraction none;
    none.segmenter = [](Segments&) {};
    try {
        none.snpSegmentation(3);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "TNcnv: no heterozygous sites to segment.");
    }
}

// The debug files: only with debugging on, beside the prefix, private, new.
TEST(AllelicFraction, DebugFilesBesideThePrefix)
{
    ScratchDir dir("allelicdebug");
    std::mt19937 rng(9);
    for (bool debug : {false, true}) {
        AllelicFraction af;
        af.inputSites = simulatedSites(rng, {0.5}, 20);
        af.groupSitesByContig();
        af.prepare();
        ScriptedSegmenter segmenter{{{10}}};
        af.segmenter = [&segmenter](Segments& s) { segmenter(s); };
        af.debug = debug;
        af.debugPrefix = dir.path("out");
        af.snpSegmentation(1);
    }
    std::vector<std::string> names;
    DIR* d = opendir(dir.dir().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].substr(0, 24), "out.segmentation_signal_");
    EXPECT_EQ(names[0].size(), 30u);
    EXPECT_EQ(names[1].substr(0, 13), "out.segments_");
    EXPECT_EQ(names[1].size(), 19u);
    for (const std::string& n : names) {
        struct stat st;
        ASSERT_EQ(lstat(dir.path(n).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    EXPECT_EQ(splitLines(readWhole(dir.path(names[0]))).size(), 20u);
    EXPECT_EQ(splitLines(readWhole(dir.path(names[1]))),
              (std::vector<std::string>{"chr1\t1000\t10000\t10", "chr1\t11000\t20000\t10"}));
}

}  // namespace
