// The joining of TNcnv's SNP and copy-ratio segmentations: the statistics
// against scipy, numpy and a transcription of the rank search, the weights
// of each kind of evidence, the cuts and joins on small layouts, and
// properties of random layouts over several contigs.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/tncnv/joinweights.h"
#include "algo/cnv/tncnv/segmentjoin.h"
#include "common/files.h"
#include "common/scratchdir.h"
#include "common/shell.h"

namespace {

std::string joined(const std::vector<double>& v)
{
    std::ostringstream s;
    s.precision(17);
    for (double x : v)
        s << x << ' ';
    return s.str();
}

TEST(JoinStatistics, KsAndHodgesLehmannFollowScipyAndNumpy)
{
    ScratchDir dir("joinstats");
    std::mt19937 rng(153);
    std::normal_distribution<double> normal(0, 1);
    std::uniform_int_distribution<int> small(0, 6);
    struct Pair {
        const char* what;
        std::vector<double> x, y;
    };
    std::vector<Pair> pairs;
    auto draw = [&](size_t n, bool ties, double shift) {
        std::vector<double> v(n);
        for (double& d : v)
            d = ties ? small(rng) : normal(rng) + shift;
        return v;
    };
    for (size_t n : {1, 2, 3, 10, 57})
        for (size_t m : {1, 2, 8, 40}) {
            pairs.push_back({"ks", draw(n, false, 0), draw(m, false, 0.5)});
            pairs.push_back({"kst", draw(n, true, 0), draw(m, true, 0)});
            pairs.push_back({"hl", draw(n, false, 0), draw(m, false, 1)});
            pairs.push_back({"hl", draw(n, true, 0), draw(m, true, 0)});
        }
    pairs.push_back({"hl", draw(5000, false, 0), draw(5000, false, 0.3)});
    pairs.push_back({"hl", draw(4999, true, 0), draw(5000, true, 0)});
    std::string input;
    for (const Pair& p : pairs)
        input += std::string(p.what) + "\n" + joined(p.x) + "\n" + joined(p.y) + "\n";
    writeWhole(dir.path("pairs.txt"), input);
    std::vector<std::string> expected =
        splitLines(runCommand("/usr/bin/python3 " + shellQuote(sourcePath("tests/algo/cnv/joinstats_model.py")) + " " +
                              shellQuote(dir.path("pairs.txt"))));
    ASSERT_EQ(expected.size(), pairs.size());
    for (size_t k = 0; k < pairs.size(); ++k) {
        const Pair& p = pairs[k];
        const double want = std::stod(expected[k]);
        if (std::string(p.what) == "hl")
            EXPECT_EQ(hodgesLehmannShift(p.x, p.y), want) << k << " " << p.x.size() << "x" << p.y.size();
        else
            EXPECT_NEAR(ksStatistic(p.x, p.y), want, 1e-15) << k << " " << p.what;
    }
    EXPECT_TRUE(std::isnan(hodgesLehmannShift({}, {1.0})));
    // Infinities: a NaN difference makes the median NaN, as numpy's.
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(std::isnan(hodgesLehmannShift({1, inf, 3}, {2, inf})));
    EXPECT_TRUE(std::isnan(hodgesLehmannShift({-inf, 1}, {-inf, 0})));
    EXPECT_EQ(hodgesLehmannShift({inf, inf, 1}, {0, 2}), inf);
    EXPECT_EQ(ksStatistic({}, {}), 0);
}

// A record with the given ranges (no segments behind it unless set).
SegmentUnion record(uint32_t start, uint32_t end, int firstSnp = -1, int endSnp = -1, int firstTarget = -1,
                    int endTarget = -1, Segments* ratio = nullptr)
{
    SegmentUnion u("chr1", start, end, nullptr, nullptr);
    u.firstSnp = firstSnp;
    u.endSnp = endSnp;
    u.snpCount = firstSnp < 0 ? 0 : endSnp - firstSnp;
    u.firstTarget = firstTarget;
    u.endTarget = endTarget;
    u.targetCount = firstTarget < 0 ? 0 : endTarget - firstTarget;
    u.copyRatio = ratio;
    return u;
}

TEST(JoinWeights, EachKindOfEvidence)
{
    // Distances: gaps of 1 and 3.
    auto w = distanceWeights(record(0, 100), record(100, 200), record(202, 300));
    EXPECT_EQ(w, std::make_pair(0.75, 0.25));
    // Shifts: no shift; the middle beyond both, toward the smaller shift.
    EXPECT_EQ(shiftWeights({1, 2}, {1, 2}, {1, 2}), std::make_pair(0.5, 0.5));
    EXPECT_EQ(shiftWeights({0, 0.1}, {5, 5.1}, {1, 1.1}), std::make_pair(0.0, 1.0));
    EXPECT_EQ(shiftWeights({3, 3.1}, {5, 5.1}, {-1, -0.9}), std::make_pair(1.0, 0.0));
    w = shiftWeights({0}, {1}, {4});
    EXPECT_DOUBLE_EQ(w.first, 0.75);
    EXPECT_DOUBLE_EQ(w.second, 0.25);

    // Copy ratios over targets 0..8 of one segmentation.
    std::vector<IntervalEntry> records;
    for (uint32_t i = 0; i < 9; ++i)
        records.push_back({"chr1", i * 100, i * 100 + 50, 0, "t"});
    std::vector<const IntervalEntry*> targets;
    for (const IntervalEntry& e : records)
        targets.push_back(&e);
    const std::vector<double> values = {0, 0.1, 0.05, 2, 2.1, 2.05, 0.6, 0.7, 0.65};
    Segments ratio(targets, values.data());
    w = copyRatioWeights(record(0, 250, -1, -1, 0, 3, &ratio), record(300, 550, -1, -1, 3, 6, &ratio),
                         record(600, 850, -1, -1, 6, 9, &ratio));
    EXPECT_EQ(w, std::make_pair(0.0, 1.0));
    EXPECT_EQ(copyRatioWeights(record(0, 250), record(300, 550, -1, -1, 3, 6, &ratio),
                               record(600, 850, -1, -1, 6, 9, &ratio)),
              std::make_pair(-1.0, -1.0));

    // Allele fractions of sites 0..11: left 0.5, middle 0.2, right 0.3.
    AllelicFraction af;
    const int alt[] = {10, 11, 9, 10, 4, 5, 4, 5, 6, 7, 6, 6};
    for (int i = 0; i < 12; ++i) {
        af.sites.push_back({"chr1", static_cast<uint32_t>(i * 10), 20 - alt[i], alt[i]});
        af.fractionCache.push_back(std::min(alt[i], 20 - alt[i]) / 20.0);
    }
    const SegmentUnion left = record(0, 35, 0, 4), middle = record(40, 75, 4, 8), right = record(80, 115, 8, 12);
    w = af.alleleFractionWeights(left, middle, right);
    // dL = 1, dR = 1: the KS statistics do not decide; the shifts of the
    // inverse estimates do.
    std::vector<double> inv[3];
    for (int i = 0; i < 12; ++i)
        inv[i / 4].push_back(1 / af.fractionCache[static_cast<size_t>(i)]);
    EXPECT_EQ(w, shiftWeights(inv[0], inv[1], inv[2]));
    // KS statistics that differ: the nearer distribution weighs more.
    w = af.alleleFractionWeights(record(0, 35, 0, 4), record(40, 55, 4, 6), record(60, 115, 6, 12));
    const double dl = ksStatistic({0.5, 0.55, 0.45, 0.5}, {0.2, 0.25}),
                 dr = ksStatistic({0.2, 0.25}, {0.2, 0.25, 0.3, 0.35, 0.3, 0.3});
    const double sl = std::sqrt(4.0 * 2 / 6), sr = std::sqrt(2.0 * 6 / 8);
    EXPECT_DOUBLE_EQ(w.first, dr * sr / (dl * sl + dr * sr));
    EXPECT_DOUBLE_EQ(w.second, dl * sl / (dl * sl + dr * sr));
    EXPECT_GT(w.second, w.first);
    // One SNP in a record: the inverse estimates' shifts.
    w = af.alleleFractionWeights(record(0, 5, 0, 1), middle, right);
    EXPECT_EQ(w, shiftWeights({inv[0][0]}, inv[1], inv[2]));
    // A middle without SNPs: no allele-fraction evidence; identical samples
    // give (0.5, 0.5), which falls through to the copy ratios.
    EXPECT_EQ(af.alleleFractionWeights(left, record(36, 39), right), std::make_pair(-1.0, -1.0));
    AllelicFraction same;
    for (int i = 0; i < 6; ++i) {
        same.sites.push_back({"chr1", static_cast<uint32_t>(i * 10), 10, 10});
        same.fractionCache.push_back(0.5);
    }
    const SegmentUnion l2 = record(0, 250, 0, 2, 0, 3, &ratio), m2 = record(300, 550, 2, 4, 3, 6, &ratio),
                       r2 = record(600, 850, 4, 6, 6, 9, &ratio);
    EXPECT_EQ(same.alleleFractionWeights(l2, m2, r2), std::make_pair(0.5, 0.5));
    EXPECT_EQ(same.neighbourWeights(l2, m2, r2), std::make_pair(0.0, 1.0));
    // Nothing above 0.55 anywhere: the distances.
    const SegmentUnion l3 = record(0, 250, 0, 2), m3 = record(250, 550, 2, 4), r3 = record(552, 850, 4, 6);
    EXPECT_EQ(same.neighbourWeights(l3, m3, r3), std::make_pair(0.75, 0.25));
    // A SNP without counts.
    same.sites[3].altCount = same.sites[3].refCount = 0;
    try {
        same.alleleFractionWeights(l2, m2, r2);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to estimate Alt allele fraction.");
    }
}

// A tumor layout: targets with copy-ratio values and segment cuts, SNP
// sites inside the targets with SNP segment cuts, on several contigs.
struct Layout {
    std::vector<IntervalEntry> targetRecords;
    std::vector<double> ratioValues;
    std::unique_ptr<Segments> ratio;
    AllelicFraction af;
    std::deque<std::string> names;

    // Per contig: targets (start, end), copy-ratio cuts (target indices
    // where a segment begins, the first 0), SNP positions, SNP cuts.
    struct Contig {
        std::string name;
        std::vector<std::pair<uint32_t, uint32_t>> targets;
        std::vector<int> ratioCuts;
        std::vector<uint32_t> snps;
        std::vector<int> snpCuts;
    };

    explicit Layout(const std::vector<Contig>& contigs)
    {
        std::vector<std::pair<std::string, std::pair<int, int>>> ratioRanges, snpRanges;
        for (const Contig& c : contigs) {
            names.push_back(c.name);
            const int base = static_cast<int>(targetRecords.size());
            for (const auto& t : c.targets) {
                targetRecords.push_back({names.back().c_str(), t.first, t.second, 0, "t"});
                ratioValues.push_back(static_cast<double>(ratioValues.size() % 7) / 10);
            }
            for (size_t k = 0; k < c.ratioCuts.size(); ++k)
                ratioRanges.push_back(
                    {c.name,
                     {base + c.ratioCuts[k],
                      base + (k + 1 < c.ratioCuts.size() ? c.ratioCuts[k + 1] : static_cast<int>(c.targets.size()))}});
            const int snpBase = static_cast<int>(af.inputSites.size());
            for (uint32_t p : c.snps)
                af.inputSites.push_back({c.name, p, 20, static_cast<int32_t>(5 + p % 11)});
            for (size_t k = 0; k < c.snpCuts.size(); ++k)
                snpRanges.push_back(
                    {c.name,
                     {snpBase + c.snpCuts[k],
                      snpBase + (k + 1 < c.snpCuts.size() ? c.snpCuts[k + 1] : static_cast<int>(c.snps.size()))}});
        }
        std::vector<const IntervalEntry*> targets;
        for (const IntervalEntry& e : targetRecords)
            targets.push_back(&e);
        ratio.reset(new Segments(targets, ratioValues.data()));
        for (const auto& r : ratioRanges)
            ratio->segments.emplace_back(new Segment(r.first, r.second.first, r.second.second, ratio.get()));
        af.sites = af.inputSites;  // already in contig order
        af.prepare();
        std::vector<const IntervalEntry*> pseudo;
        for (const auto& t : af.pseudoTargets)
            pseudo.push_back(t.get());
        af.snpSegments.reset(new Segments(pseudo, af.fractionCache.data()));
        for (const auto& r : snpRanges)
            af.snpSegments->segments.emplace_back(
                new Segment(r.first, r.second.first, r.second.second, af.snpSegments.get()));
    }
};

std::vector<std::string> spans(const std::vector<SegmentUnion>& list)
{
    std::vector<std::string> out;
    for (const SegmentUnion& u : list)
        out.push_back(u.contig + ":" + std::to_string(u.start) + "-" + std::to_string(u.end) + " t" +
                      std::to_string(u.firstTarget) + "-" + std::to_string(u.endTarget) + " s" +
                      std::to_string(u.firstSnp) + "-" + std::to_string(u.endSnp));
    return out;
}

TEST(SegmentJoin, CutsAndJoins)
{
    struct Case {
        const char* what;
        std::vector<Layout::Contig> contigs;
        std::vector<std::string> joined;
    } cases[] = {
        {"a copy-ratio segment without SNPs is one record",
         {{"chr1", {{100, 200}, {300, 400}, {500, 600}}, {0, 2}, {520, 540, 560}, {0}}},
         {"chr1:100-400 t0-2 s-1--1", "chr1:500-600 t2-3 s0-3"}},
        {"one SNP segment inside a copy-ratio segment is one record",
         {{"chr1", {{100, 200}, {300, 400}, {500, 600}}, {0}, {320, 340, 360}, {0}}},
         {"chr1:100-600 t0-3 s0-3"}},
        // The gap [131, 710) has no SNP and spans no copy-ratio segment; its
        // shifts and distances tie, and the generator sends it left.
        {"a gap between two SNP segments in one copy-ratio segment goes to a neighbour",
         {{"chr1", {{100, 200}, {300, 400}, {500, 600}, {700, 800}}, {0}, {110, 120, 130, 710, 720, 730}, {0, 3}}},
         {"chr1:100-710 t0-4 s0-3", "chr1:710-800 t3-4 s3-6"}},
    };
    for (const Case& c : cases) {
        Layout layout(c.contigs);
        std::vector<SegmentUnion> out = joinSnpAndCopyRatioSegments(layout.af, *layout.ratio);
        EXPECT_EQ(spans(out), c.joined) << c.what;
    }
}

// Random layouts: several contigs, SNPs in the targets, cuts anywhere.
Layout::Contig randomContig(std::mt19937& rng, const std::string& name)
{
    Layout::Contig c{name, {}, {0}, {}, {0}};
    std::uniform_int_distribution<int> count(1, 12), gap(1, 300), len(20, 200), coin(0, 3);
    uint32_t at = 100;
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
        const uint32_t start = at + static_cast<uint32_t>(gap(rng)), end = start + static_cast<uint32_t>(len(rng));
        c.targets.push_back({start, end});
        at = end;
        if (i > 0 && coin(rng) == 0)
            c.ratioCuts.push_back(i);
        for (uint32_t p = start + 3; p < end; p += static_cast<uint32_t>(gap(rng) / 4 + 5))
            if (coin(rng) != 0) {
                c.snps.push_back(p);
                if (c.snps.size() > 1 && coin(rng) == 0)
                    c.snpCuts.push_back(static_cast<int>(c.snps.size()) - 1);
            }
    }
    if (c.snps.empty()) {
        c.snps.push_back(c.targets[0].first);
    }
    return c;
}

TEST(SegmentJoin, RandomLayoutsKeepOrderAndCoverEverySnp)
{
    std::mt19937 rng(1530);
    for (int round = 0; round < 200; ++round) {
        std::vector<Layout::Contig> contigs;
        const int n = 1 + round % 4;
        for (int k = 0; k < n; ++k)
            contigs.push_back(randomContig(rng, "chr" + std::to_string(k + 1)));
        std::sort(contigs.begin(), contigs.end(),
                  [](const Layout::Contig& a, const Layout::Contig& b) { return a.name < b.name; });
        std::vector<std::string> first;
        for (int twice = 0; twice < 2; ++twice) {
            Layout layout(contigs);
            std::vector<SegmentUnion> out = joinSnpAndCopyRatioSegments(layout.af, *layout.ratio);
            for (SegmentUnion& u : out)
                u.updateBounds();
            out = mergeSmallSegments(layout.af, out, 2 + round % 4);
            // Ordered and disjoint within a contig; the SNPs covered once,
            // in order.
            int nextSnp = 0;
            for (size_t k = 0; k < out.size(); ++k) {
                if (k > 0 && out[k].contig == out[k - 1].contig) {
                    EXPECT_LE(out[k - 1].end, out[k].start) << round;
                    if (out[k].targetCount > 0 && out[k - 1].targetCount > 0) {
                        EXPECT_LE(out[k - 1].firstTarget, out[k].firstTarget) << round;
                    }
                }
                if (out[k].snpCount > 0) {
                    EXPECT_EQ(out[k].firstSnp, nextSnp) << round;
                    nextSnp = out[k].endSnp;
                    for (int s = out[k].firstSnp; s < out[k].endSnp; ++s)
                        EXPECT_EQ(layout.af.sites[static_cast<size_t>(s)].contig, out[k].contig) << round;
                }
            }
            EXPECT_EQ(nextSnp, static_cast<int>(layout.af.sites.size())) << round;
            if (twice == 0)
                first = spans(out);
            else
                EXPECT_EQ(spans(out), first) << round;
        }
    }
}

TEST(SegmentJoin, SmallRecords)
{
    Layout layout({{"chr1", {{100, 200}, {300, 400}, {500, 600}}, {0}, {110, 310, 510}, {0}},
                   {"chr2", {{100, 200}, {300, 400}}, {0}, {110, 310}, {0}}});
    auto mk = [&](const char* contig, uint32_t s, uint32_t e) {
        const Segment* cr = nullptr;
        for (const auto& g : layout.ratio->segments)
            if (g->contig == contig)
                cr = g.get();
        return SegmentUnion(contig, s, e, cr, nullptr);
    };
    // Fewer than 3 records: nothing examined; a lone small record stays.
    std::vector<SegmentUnion> list = {mk("chr1", 100, 600), mk("chr2", 100, 200)};
    std::vector<SegmentUnion> out = mergeSmallSegments(layout.af, list, 2);
    EXPECT_EQ(out.size(), 2u);
    // A small first record of a contig joins its right neighbour, however
    // often it is looked at again, never the record of the contig before.
    list = {mk("chr1", 100, 600), mk("chr2", 100, 150), mk("chr2", 150, 250), mk("chr2", 300, 400)};
    out = mergeSmallSegments(layout.af, list, 3);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].contig, "chr2");
    EXPECT_EQ(out[1].start, 100u);
    EXPECT_EQ(out[1].end, 400u);
}

}  // namespace

// KS statistics near 1 on both sides: when they differ by at most 0.05, or
// both are at least 0.95, they cannot tell the neighbours apart and the
// shifts decide; a gap wider than 0.05 with one side below 0.95 lets the
// KS statistics weigh.
TEST(JoinWeights, NearlySeparatedSamplesLetTheShiftsDecide)
{
    struct Case {
        int middleLow;  // middle sites at fraction 0.05 (the rest at 0.30)
        double dl, dr;
        bool shiftsDecide;
    };
    const Case cases[] = {{3, 0.97, 0.99, true}, {10, 0.90, 0.99, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.middleLow);
        AllelicFraction af;
        auto add = [&af](int alt) {
            af.sites.push_back({"chr1", static_cast<uint32_t>(af.sites.size() * 10), 100 - alt, alt});
            af.fractionCache.push_back(std::min(alt, 100 - alt) / 100.0);
        };
        for (int i = 0; i < 100; ++i)  // left: every site at 0.10
            add(10);
        for (int i = 0; i < 100; ++i)  // middle
            add(i < c.middleLow ? 5 : 30);
        for (int i = 0; i < 100; ++i)  // right: one site at 0.20, the rest at 0.50
            add(i < 1 ? 20 : 50);
        const SegmentUnion left = record(0, 995, 0, 100), middle = record(1000, 1995, 100, 200),
                           right = record(2000, 2995, 200, 300);
        std::vector<double> f[3], inv[3];
        for (size_t i = 0; i < af.sites.size(); ++i) {
            f[i / 100].push_back(af.sites[i].altCount / 100.0);
            inv[i / 100].push_back(1 / af.fractionCache[i]);
        }
        const double dl = ksStatistic(f[0], f[1]), dr = ksStatistic(f[1], f[2]);
        EXPECT_NEAR(dl, c.dl, 1e-12);
        EXPECT_NEAR(dr, c.dr, 1e-12);
        const auto w = af.alleleFractionWeights(left, middle, right);
        if (c.shiftsDecide) {
            EXPECT_EQ(w, shiftWeights(inv[0], inv[1], inv[2]));
        } else {
            const double s = std::sqrt(100.0 * 100 / 200);
            EXPECT_DOUBLE_EQ(w.first, dr * s / (dl * s + dr * s));
            EXPECT_DOUBLE_EQ(w.second, dl * s / (dl * s + dr * s));
        }
    }
}
