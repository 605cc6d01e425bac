// TNcnv's joint model on simulated segments: the calibration of both
// samplers over replicates, the merging of similar neighbours and the
// combination of their summaries, the merging schedule, repeatability, the
// refusal of chains that keep nothing, and the result tables as pandas
// reads them.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/cnv/tncnv/acnvmodel.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Planted {
    std::string contig;
    double mean;      // copy ratio (log2)
    double fraction;  // minor allele fraction
};

// Segments of simulated targets and heterozygous sites, one joint segment
// per planted one, each a million bases long: targets every 1,000 bases
// with normal values (sd 0.2, a share `outliers` of them uniform on
// [-1.5, 1.5]) and sites 500 bases after each of the first `sites`
// targets, with binomial counts under a reference bias around 1.1.
class World {
public:
    World(std::mt19937& rng, const std::vector<Planted>& planted, int targets, int sites, double outliers)
        : allelic(new AllelicFraction)
    {
        std::normal_distribution<double> noise(0, 0.2);
        std::uniform_real_distribution<double> uniform(0, 1);
        std::gamma_distribution<double> bias(1.1 * 1.1 / 0.05, 0.05 / 1.1);
        std::uniform_int_distribution<int> depth(30, 120);
        for (size_t k = 0; k < planted.size(); ++k) {
            names.push_back(planted[k].contig);
            const uint32_t base = static_cast<uint32_t>(k) * 1000000;
            for (int j = 0; j < targets; ++j) {
                entries.push_back(std::unique_ptr<IntervalEntry>(
                    new IntervalEntry{nullptr, base + 1000u * static_cast<uint32_t>(j),
                                      base + 1000u * static_cast<uint32_t>(j) + 100, 0, "t"}));
                values.push_back(uniform(rng) < outliers ? -1.5 + 3 * uniform(rng) : planted[k].mean + noise(rng));
            }
            for (int j = 0; j < sites; ++j) {
                double f = uniform(rng) < 0.5 ? planted[k].fraction : 1 - planted[k].fraction;
                if (uniform(rng) < outliers)
                    f = uniform(rng);
                const double lambda = bias(rng);
                const int n = depth(rng);
                std::binomial_distribution<int> alt(n, f / (f + lambda * (1 - f)));
                const int a = alt(rng);
                allelic->inputSites.push_back(
                    {planted[k].contig, base + 1000u * static_cast<uint32_t>(j) + 500, n - a, a});
            }
        }
        std::vector<const IntervalEntry*> list;
        for (size_t i = 0; i < entries.size(); ++i) {
            entries[i]->contig = names[i / static_cast<size_t>(targets)].c_str();
            list.push_back(entries[i].get());
        }
        copyRatio.reset(new Segments(list, values.data()));
        allelic->groupSitesByContig();
        allelic->prepare();
        std::vector<const IntervalEntry*> pseudo;
        for (const auto& t : allelic->pseudoTargets)
            pseudo.push_back(t.get());
        allelic->snpSegments.reset(new Segments(pseudo, nullptr));
        for (size_t k = 0; k < planted.size(); ++k) {
            const int first = static_cast<int>(k) * targets;
            copyRatio->segments.emplace_back(new Segment(planted[k].contig, first, first + targets, copyRatio.get()));
            const int snp = static_cast<int>(k) * sites;
            allelic->snpSegments->segments.emplace_back(
                new Segment(planted[k].contig, snp, snp + sites, allelic->snpSegments.get(), std::vector<double>{0}));
            const uint32_t base = static_cast<uint32_t>(k) * 1000000;
            unions.emplace_back(planted[k].contig, base, base + 1000000, copyRatio->segments[k].get(),
                                sites ? allelic->snpSegments->segments[k].get() : nullptr);
        }
    }

    std::vector<std::string> names;
    std::vector<std::unique_ptr<IntervalEntry>> entries;
    std::vector<double> values;
    std::unique_ptr<Segments> copyRatio;
    std::unique_ptr<AllelicFraction> allelic;
    std::vector<SegmentUnion> unions;
};

double mean(const std::vector<double>& v)
{
    double s = 0;
    for (double x : v)
        s += x;
    return s / static_cast<double>(v.size());
}

// 100 small replicates with 5 % uniform outliers: the 95 % intervals of
// the copy-ratio means cover the truth in at least 88 % of cases, and the
// outlier probability's posterior mean averages within 0.02 of 0.05.
TEST(CopyRatioModeller, IntervalsCoverThePlantedMeans)
{
    std::mt19937 rng(154);
    const std::vector<Planted> planted = {{"chr1", -0.5, 0.5}, {"chr1", 0, 0.5}, {"chr1", 0.485, 0.5}};
    int covered = 0, cases = 0;
    std::vector<double> outlierMeans;
    for (int replicate = 0; replicate < 100; ++replicate) {
        World w(rng, planted, 40, 0, 0.05);
        CopyRatioModeller m;
        m.initialize(w.unions);
        JavaUtil::Random generator(42);
        m.run(generator, 100, 50);
        ASSERT_EQ(m.keptMeans.size(), 50u);
        const std::vector<PosteriorSummary> s = m.summarizeSegments();
        for (size_t k = 0; k < planted.size(); ++k) {
            covered += s[k].lower <= planted[k].mean && planted[k].mean <= s[k].upper;
            ++cases;
        }
        outlierMeans.push_back(mean(m.keptOutlierProbabilities));
    }
    EXPECT_GE(covered, cases * 88 / 100) << covered << " of " << cases;
    EXPECT_NEAR(mean(outlierMeans), 0.05, 0.02);
}

// The same for the allele-fraction sampler on simulated sites.
TEST(AllelicFractionModeller, IntervalsCoverThePlantedFractions)
{
    std::mt19937 rng(1540);
    const std::vector<Planted> planted = {{"chr1", 0, 0.3}, {"chr1", 0, 0.4}};
    int covered = 0, cases = 0;
    std::vector<double> outlierMeans;
    for (int replicate = 0; replicate < 100; ++replicate) {
        World w(rng, planted, 2, 40, 0.05);
        AllelicFractionModeller m;
        m.initialize(w.unions, *w.allelic);
        JavaUtil::Random generator(42);
        m.run(generator, 200, 100);
        const std::vector<PosteriorSummary> s = m.summarizeSegments();
        for (size_t k = 0; k < planted.size(); ++k) {
            covered += s[k].lower <= planted[k].fraction && planted[k].fraction <= s[k].upper;
            ++cases;
        }
        for (double f : m.keptMinorFractions.back()) {
            EXPECT_GE(f, 1e-10);
            EXPECT_LE(f, 0.5 - 1e-10);
        }
        outlierMeans.push_back(mean(m.keptOutlierProbabilities));
    }
    EXPECT_GE(covered, cases * 88 / 100) << covered << " of " << cases;
    EXPECT_NEAR(mean(outlierMeans), 0.05, 0.02);
}

PosteriorSummary summary(double mode, double lower, double upper)
{
    PosteriorSummary s{mode, lower, upper, {}};
    s.deciles.fill(mode);
    return s;
}

TEST(ACNVModeller, SimilarityAndCombination)
{
    const struct {
        PosteriorSummary a, b;
        double threshold;
        bool similar;
    } cases[] = {
        {summary(0, -0.1, 0.1), summary(0.3, 0.2, 0.4), 2, true},     // 2 * 0.2 > 0.3
        {summary(0, -0.1, 0.1), summary(0.5, 0.4, 0.6), 2, false},    // 0.4 < 0.5 either way
        {summary(0, -0.01, 0.01), summary(0.3, -0.2, 0.8), 1, true},  // the wider one decides
        {summary(0, -0.1, 0.1), summary(0.4, 0.3, 0.5), 2, false},    // 0.4 is not closer than 0.4
        {summary(kNaN, kNaN, kNaN), summary(9, 8.9, 9.1), 2, true},
        {summary(9, 8.9, 9.1), summary(kNaN, kNaN, kNaN), 0, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isSimilarSummary(c.a, c.b, c.threshold), c.similar) << c.a.mode << " " << c.b.mode;

    // Half widths 1 and 2: weights 1 and 1/4.
    const PosteriorSummary c = combineSummaries(summary(0, -1, 1), summary(1, -1, 3));
    EXPECT_NEAR(c.mode, 0.2, 1e-12);
    EXPECT_NEAR(c.upper - c.mode, std::sqrt(0.8), 1e-12);
    EXPECT_NEAR(c.mode - c.lower, std::sqrt(0.8), 1e-12);
    const PosteriorSummary kept = summary(0.3, 0.2, 0.4), none = summary(kNaN, kNaN, kNaN);
    EXPECT_EQ(combineSummaries(kept, none).mode, 0.3);
    EXPECT_EQ(combineSummaries(kept, none).deciles, kept.deciles);
    EXPECT_EQ(combineSummaries(none, kept).upper, 0.4);
}

// Merging over given summaries: a run of similar neighbours collapses left
// to right, contigs are never crossed, and a segment without SNPs merges on
// copy ratio alone and takes its neighbour's allele-fraction summary.
TEST(ACNVModeller, MergesSimilarNeighboursOfOneContig)
{
    std::mt19937 rng(3);
    World w(
        rng,
        {{"chr1", 0, 0.5}, {"chr1", 0, 0.5}, {"chr1", 0, 0.5}, {"chr2", 0, 0.5}, {"chr2", 1, 0.5}, {"chr2", 1, 0.5}}, 4,
        3, 0);
    w.unions[5] = SegmentUnion("chr2", 5000000, 6000000, w.copyRatio->segments[5].get(), nullptr);
    ACNVModeller model(w.unions, *w.allelic, 100, 50, 200, 100);
    model.crSummaries = {summary(0, -0.1, 0.1), summary(0.05, -0.05, 0.15), summary(0.1, 0, 0.2),
                         summary(0.1, 0, 0.2),  summary(1, 0.9, 1.1),       summary(1.05, 0.95, 1.15)};
    model.afSummaries = {summary(0.45, 0.4, 0.5), summary(0.46, 0.41, 0.5), summary(0.2, 0.15, 0.25),
                         summary(0.45, 0.4, 0.5), summary(0.3, 0.25, 0.35), summary(kNaN, kNaN, kNaN)};
    model.mergeSimilarSegments(2, 2);
    ASSERT_EQ(model.segments.size(), 4u);
    const struct {
        const char* contig;
        uint32_t start, end;
        int targets, snps;
        double afMode;
    } expected[] = {
        {"chr1", 0, 2000000, 8, 6, kNaN},  // combined: checked below
        {"chr1", 2000000, 3000000, 4, 3, 0.2},
        {"chr2", 3000000, 4000000, 4, 3, 0.45},
        {"chr2", 4000000, 6000000, 8, 3, 0.3},
    };
    for (size_t k = 0; k < 4; ++k) {
        const SegmentUnion& u = model.segments[k];
        EXPECT_EQ(u.contig, expected[k].contig) << k;
        EXPECT_EQ(u.start, expected[k].start) << k;
        EXPECT_EQ(u.end, expected[k].end) << k;
        EXPECT_EQ(u.targetCount, expected[k].targets) << k;
        EXPECT_EQ(u.snpCount, expected[k].snps) << k;
        if (!std::isnan(expected[k].afMode)) {
            EXPECT_EQ(model.afSummaries[k].mode, expected[k].afMode) << k;
        }
    }
    EXPECT_NEAR(model.crSummaries[0].mode, 0.025, 1e-12);
    EXPECT_NEAR(model.afSummaries[0].mode, 0.455, 1e-3);
    EXPECT_EQ(model.afSummaries[3].lower, 0.25);
    EXPECT_NEAR(model.crSummaries[3].mode, 1.025, 1e-12);
}

std::string captured(FILE* f)
{
    fflush(f);
    rewind(f);
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0)
        out.append(buffer, n);
    return out;
}

// The schedule for several (M, R): its debug lines and the number of fits,
// and repeatability: the same segments fitted twice give the same draws.
TEST(ACNVModeller, MergingScheduleAndRepeatability)
{
    // Two neighbours alike in both halves and two unlike them: the first
    // merge joins the first two and the second changes nothing.
    const std::vector<Planted> planted = {
        {"chr1", 0, 0.45}, {"chr1", 0, 0.45}, {"chr1", 0.7, 0.25}, {"chr2", -0.6, 0.1}};
    const char* converged = "Number of segments have converged. \nPerforming final model fitting.\n";
    const std::string first = "Iteration 1: before merging: 4 segments, after merging: 3 segments.\n";
    const std::string second = "Iteration 2: before merging: 3 segments, after merging: 3 segments.\n";
    const struct {
        int m, r;
        std::string lines;
        int fits;
    } cases[] = {
        {2, 1, first + second + converged, 3},
        {3, 0, first + second + converged, 2},
        {1, 1, first + "Performing final model fitting.\n", 2},
        {1, 0, first + "Performing final model fitting.\n", 2},
        {0, 1, "", 1},
        {-1, 5, "", 1},
    };
    std::vector<std::vector<double>> firstDraws;
    for (const auto& c : cases) {
        std::mt19937 rng(11);
        World w(rng, planted, 40, 40, 0);
        ACNVModeller model(w.unions, *w.allelic, 100, 50, 200, 100);
        model.fit();
        if (firstDraws.empty())
            firstDraws = model.copyRatio.keptMeans;
        EXPECT_EQ(model.copyRatio.keptMeans, firstDraws) << "the first fit repeats";
        FILE* debug = tmpfile();
        ASSERT_NE(debug, nullptr);
        model.mergeAndRefit(2, 2, c.m, c.r, debug);
        EXPECT_EQ(captured(debug), c.lines) << c.m << " " << c.r;
        fclose(debug);
        EXPECT_EQ(model.fits, c.fits) << c.m << " " << c.r;
        EXPECT_EQ(model.crSummaries.size(), model.segments.size());
    }
}

// A chain that keeps nothing is refused before either runs; so is a
// summary of no draws.
TEST(ACNVModeller, ChainsWithoutDrawsAreRefused)
{
    const struct {
        int crSamples, crBurnin, afSamples, afBurnin;
    } cases[] = {{50, 50, 200, 100}, {100, 50, 100, 100}, {1, 0, 200, 100}, {100, 50, 0, -3}, {100, 99, 200, 250}};
    for (const auto& c : cases) {
        std::mt19937 rng(5);
        World w(rng, {{"chr1", 0, 0.4}}, 5, 5, 0);
        ACNVModeller model(w.unions, *w.allelic, c.crSamples, c.crBurnin, c.afSamples, c.afBurnin);
        try {
            model.fit();
            ADD_FAILURE() << c.crSamples << " " << c.crBurnin << " " << c.afSamples << " " << c.afBurnin;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Cannot get posterior for zero-length dataset.");
        }
        EXPECT_EQ(model.fits, 0);
    }
    // Burn-in 0 or 1 keeps samples - 1 draws.
    std::mt19937 rng(5);
    World w(rng, {{"chr1", 0, 0.4}}, 5, 5, 0);
    for (int burnin : {0, 1}) {
        ACNVModeller model(w.unions, *w.allelic, 2, burnin, 3, burnin);
        model.fit();
        EXPECT_EQ(model.copyRatio.keptMeans.size(), 1u);
        EXPECT_EQ(model.alleleFraction.keptMinorFractions.size(), 2u);
    }
}

// Segments without targets or SNPs, a segment of one target, and a signal
// without spread: the chains run, the missing halves are NaN, and a single
// target never makes the starting variance NaN.
TEST(ACNVModeller, SegmentsWithoutDataAndFlatSignals)
{
    std::mt19937 rng(8);
    World w(rng, {{"chr1", 0, 0.3}, {"chr1", 0.5, 0.4}, {"chr1", 0, 0.3}}, 20, 20, 0);
    w.unions[0] = SegmentUnion("chr1", 0, 1000000, nullptr, w.allelic->snpSegments->segments[0].get());
    w.unions[2] = SegmentUnion("chr1", 2000000, 3000000, w.copyRatio->segments[2].get(), nullptr);
    std::vector<SegmentUnion> unions = w.unions;
    unions.push_back(SegmentUnion("chr1", 2000000, 2000500, w.copyRatio->segments[2].get(), nullptr));
    ASSERT_EQ(unions.back().targetCount, 1);
    ACNVModeller model(unions, *w.allelic, 100, 50, 200, 100);
    model.fit();
    EXPECT_TRUE(std::isnan(model.crSummaries[0].mode));
    EXPECT_TRUE(std::isnan(model.afSummaries[2].mode));
    EXPECT_TRUE(std::isnan(model.afSummaries[2].lower));
    EXPECT_TRUE(std::isfinite(model.copyRatio.initialVariance));
    EXPECT_NEAR(model.crSummaries[1].mode, 0.5, 0.15);
    EXPECT_NEAR(model.afSummaries[1].mode, 0.4, 0.08);
    for (const std::vector<double>& draw : model.copyRatio.keptMeans)
        EXPECT_TRUE(std::isnan(draw[0]));

    // Every value the same: no outliers, every mean that value (clamped).
    World flat(rng, {{"chr1", 0, 0.3}}, 10, 0, 0);
    for (double& v : flat.copyRatio->values)
        v = 0.25;
    CopyRatioModeller m;
    m.initialize(flat.unions);
    JavaUtil::Random generator(42);
    m.run(generator, 20, 0);
    for (const auto& indicators : m.keptIndicators)
        for (bool outlier : indicators[0])
            EXPECT_FALSE(outlier);
    for (const auto& means : m.keptMeans)
        EXPECT_NEAR(means[0], 0.25, 1e-9);
}

std::vector<std::string> fields(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        const size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos)
            return out;
        at = tab + 1;
    }
}

// The three tables: 30 and 12 header names, 30 and 13 fields a row, "%.8f",
// read by pandas with the planted values (a parameter table's rows have
// one field more than its header, so pandas takes their names as the
// index and the values follow); the same bytes from a second
// model over the same segments.
TEST(ACNVModeller, ResultTablesReadByPandas)
{
    ScratchDir dir("acnvtables");
    std::string first;
    for (const char* prefix : {"a", "b"}) {
        std::mt19937 rng(21);
        World w(rng, {{"chr1", -0.5, 0.3}, {"chr2", 0.485, 0.36}}, 40, 40, 0.02);
        ACNVModeller model(w.unions, *w.allelic, 100, 50, 200, 100);
        model.fit();
        model.writeResults(dir.path(prefix), "TUMOR");
        const std::string all = readWhole(dir.path(std::string(prefix) + ".seg")) +
                                readWhole(dir.path(std::string(prefix) + ".af.param")) +
                                readWhole(dir.path(std::string(prefix) + ".cr.param"));
        if (first.empty())
            first = all;
        EXPECT_EQ(all, first);
    }
    const std::vector<std::string> seg = splitLines(readWhole(dir.path("a.seg")));
    ASSERT_EQ(seg.size(), 3u);
    EXPECT_EQ(fields(seg[0]).size(), 30u);
    EXPECT_EQ(fields(seg[0])[6], "Segment_Mean_Post_Mode");
    EXPECT_EQ(fields(seg[0])[29], "MAF_Post_90");
    const std::vector<std::string> row = fields(seg[2]);
    ASSERT_EQ(row.size(), 30u);
    EXPECT_EQ(row[0] + " " + row[1] + " " + row[2] + " " + row[3] + " " + row[4] + " " + row[5],
              "TUMOR chr2 1000000 2000000 40 40");
    EXPECT_EQ(row[6].size() - row[6].find('.'), 9u) << row[6];
    for (const char* name : {"a.af.param", "a.cr.param"}) {
        const std::vector<std::string> lines = splitLines(readWhole(dir.path(name)));
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0].substr(0, 35), "Parameter\tPost_Mode\tPost_Lo Post_Hi");
        EXPECT_EQ(fields(lines[0]).size(), 12u);
        for (size_t k = 1; k < lines.size(); ++k)
            EXPECT_EQ(fields(lines[k]).size(), 13u) << lines[k];
    }
    const std::string script =
        "import pandas as pd, sys\n"
        "d = sys.argv[1]\n"
        "s = pd.read_csv(d + '/a.seg', sep='\\t')\n"
        "a = pd.read_csv(d + '/a.af.param', sep='\\t')\n"
        "c = pd.read_csv(d + '/a.cr.param', sep='\\t')\n"
        "assert s.shape == (2, 30) and a.shape == (3, 12) and c.shape == (2, 12), (s.shape, a.shape, c.shape)\n"
        "assert list(a.index) == ['MEAN_BIAS', 'BIAS_VARIANCE', 'OUTLIER_PROBABILITY']\n"
        "assert list(c.index) == ['VARIANCE', 'OUTLIER_PROBABILITY']\n"
        "print(' '.join('%.3f' % v for v in list(s['Segment_Mean_Post_Mode']) + list(s['MAF_Post_Mode']) +\n"
        "               [c.loc['VARIANCE'].iloc[0], a.loc['MEAN_BIAS'].iloc[0]]))\n";
    writeWhole(dir.path("read.py"), script);
    const std::vector<std::string> v = fields(runCommand("/usr/bin/python3 " + shellQuote(dir.path("read.py")) + " " +
                                                         shellQuote(dir.dir()) + " | tr ' ' '\\t'"));
    ASSERT_EQ(v.size(), 6u);
    EXPECT_NEAR(std::stod(v[0]), -0.5, 0.1);
    EXPECT_NEAR(std::stod(v[1]), 0.485, 0.1);
    EXPECT_NEAR(std::stod(v[2]), 0.3, 0.05);
    EXPECT_NEAR(std::stod(v[3]), 0.36, 0.05);
    EXPECT_NEAR(std::stod(v[4]), 0.04, 0.015);  // 0.2 squared
    EXPECT_NEAR(std::stod(v[5]), 1.1, 0.15);
}

// A table that cannot be opened (a folder stands at its name) is named with
// the reason, and none of the three is left.
TEST(ACNVModeller, UnopenableTableLeavesNone)
{
    ScratchDir dir("acnvopen");
    ASSERT_EQ(mkdir(dir.path("out.af.param").c_str(), 0700), 0);
    std::mt19937 rng(2);
    World w(rng, {{"chr1", 0, 0.4}}, 10, 10, 0);
    ACNVModeller model(w.unions, *w.allelic, 20, 10, 20, 10);
    model.fit();
    try {
        model.writeResults(dir.path("out"), "TUMOR");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to open file " + dir.path("out.af.param") + ": Is a directory");
    }
    struct stat st;
    EXPECT_NE(stat(dir.path("out.seg").c_str(), &st), 0);
    EXPECT_NE(stat(dir.path("out.cr.param").c_str(), &st), 0);
}

}  // namespace
