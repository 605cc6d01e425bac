// TNcnv's allele-fraction fit and segment joining, timed: the Hodges-Lehmann
// shift of 5,000 x 5,000 and 50,000 x 50,000 values (with the peak RSS
// growth of the larger), the maximum-likelihood fit on 50,000 simulated
// sites in 25 segments, and the whole join of a segmentation of 50,000
// sites with one of 20,000 targets. bench/cnv/join.sh times numpy's median
// of the 5,000 x 5,000 differences in the same run.
//
//   join_bench X_FILE Y_FILE   writes the 5,000-value samples

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <random>
#include <vector>

#include "algo/cnv/tncnv/joinweights.h"
#include "algo/cnv/tncnv/segmentjoin.h"

namespace {

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long peakRssKb()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

bool writeSample(const char* path, const std::vector<double>& v)
{
    FILE* out = fopen(path, "w");
    if (!out)
        return false;
    for (double x : v)
        fprintf(out, "%.17g\n", x);
    return fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: join_bench X_FILE Y_FILE [SITES_CNR]\n");
        return 1;
    }
    std::mt19937 rng(153);
    std::normal_distribution<double> normal(0, 1);
    auto sample = [&](size_t n, double shift) {
        std::vector<double> v(n);
        for (double& d : v)
            d = normal(rng) + shift;
        return v;
    };
    std::vector<double> x = sample(5000, 0), y = sample(5000, 0.3);
    auto t = std::chrono::steady_clock::now();
    const double shift = hodgesLehmannShift(x, y);
    printf("hodgesLehmannShift 5000x5000 %.4f s (%.17g)\n", seconds(t), shift);
    if (!writeSample(argv[1], x) || !writeSample(argv[2], y))
        return 1;
    std::vector<double> bx = sample(50000, 0), by = sample(50000, 0.3);
    const long before = peakRssKb();
    t = std::chrono::steady_clock::now();
    const double big = hodgesLehmannShift(bx, by);
    printf("hodgesLehmannShift 50000x50000 %.4f s (%.6f), peak RSS growth %ld kB\n", seconds(t), big,
           peakRssKb() - before);

    // 50,000 sites on 20,000 targets of 20 contigs, their minor fraction
    // changing every 2,000 sites: the fit's 25 segments.
    std::deque<std::string> names;
    std::vector<IntervalEntry> targetRecords;
    std::vector<double> ratioValues;
    AllelicFraction af;
    std::uniform_int_distribution<int> depth(30, 120);
    std::uniform_real_distribution<double> uniform(0, 1);
    std::gamma_distribution<double> bias(1.1 * 1.1 / 0.05, 0.05 / 1.1);
    const double minor[] = {0.5, 0.3, 0.2, 0.4, 0.1};
    for (int c = 0; c < 20; ++c) {
        names.push_back("chr" + std::to_string(c + 1));
        for (int k = 0; k < 1000; ++k) {
            const uint32_t start = 1000 + static_cast<uint32_t>(k) * 1000;
            targetRecords.push_back({names.back().c_str(), start, start + 200, 0, "t"});
            ratioValues.push_back(normal(rng) * 0.1 + (k / 200) % 2);
            for (uint32_t p = start + 10; p < start + 200 && (p - start) / 80 < 3 && af.inputSites.size() < 50000;
                 p += 80) {
                const double f0 = minor[(af.inputSites.size() / 2000) % 5];
                const double f = uniform(rng) < 0.5 ? f0 : 1 - f0, l = bias(rng);
                const int n = depth(rng);
                std::binomial_distribution<int> alt(n, f / (f + l * (1 - f)));
                const int a = alt(rng);
                af.inputSites.push_back({names.back(), p, n - a, a});
            }
        }
    }
    t = std::chrono::steady_clock::now();
    af.groupSitesByContig();
    af.prepare();
    printf("prepare of %zu sites %.3f s\n", af.sites.size(), seconds(t));
    std::vector<const IntervalEntry*> pseudo;
    for (const auto& p : af.pseudoTargets)
        pseudo.push_back(p.get());
    af.snpSegments.reset(new Segments(pseudo, af.fractionCache.data()));
    const int per = static_cast<int>(af.sites.size()) / 25;
    for (int j = 0; j < 25; ++j) {
        const int s = j * per, e = j == 24 ? static_cast<int>(af.sites.size()) : s + per;
        af.snpSegments->segments.emplace_back(
            new Segment(af.sites[static_cast<size_t>(s)].contig, s, e, af.snpSegments.get()));
    }
    t = std::chrono::steady_clock::now();
    const int iterations = af.fit();
    printf("fit of 25 segments %.3f s (%d iterations, mean bias %.4f)\n", seconds(t), iterations, af.meanBias);

    // The join: SNP segments of 40 targets' sites, copy-ratio segments of
    // 200 targets, both cut within contigs.
    std::vector<const IntervalEntry*> targets;
    for (const IntervalEntry& e : targetRecords)
        targets.push_back(&e);
    Segments ratio(targets, ratioValues.data());
    for (int c = 0; c < 20; ++c)
        for (int k = 0; k < 1000; k += 200)
            ratio.segments.emplace_back(
                new Segment(names[static_cast<size_t>(c)], c * 1000 + k, c * 1000 + k + 200, &ratio));
    af.snpSegments.reset(new Segments(pseudo, af.fractionCache.data()));
    size_t s = 0;
    while (s < af.sites.size()) {
        size_t e = s + 1;
        while (e < af.sites.size() && af.sites[e].contig == af.sites[s].contig &&
               af.sites[e].position / 40000 == af.sites[s].position / 40000)
            ++e;
        af.snpSegments->segments.emplace_back(
            new Segment(af.sites[s].contig, static_cast<int>(s), static_cast<int>(e), af.snpSegments.get()));
        s = e;
    }
    t = std::chrono::steady_clock::now();
    std::vector<SegmentUnion> joint = joinSnpAndCopyRatioSegments(af, ratio);
    for (SegmentUnion& u : joint)
        u.updateBounds();
    joint = mergeSmallSegments(af, joint, 3);
    printf("join of %zu SNP and %zu copy-ratio segments %.3f s (%zu joint segments)\n", af.snpSegments->segments.size(),
           ratio.segments.size(), seconds(t), joint.size());

    // The finish stage's SNP segmentation of the same sites, as TNcnv runs
    // it (segmentations alternating with fits, at most 25), and the sites'
    // log2 minor fractions (its first signal) as a .cnr for the peer.
    if (argc == 4) {
        AllelicFraction stage;
        stage.inputSites = af.inputSites;
        t = std::chrono::steady_clock::now();
        stage.groupSitesByContig();
        stage.prepare();
        stage.snpSegmentation(25);
        printf("SNP segmentation of %zu sites %.3f s (%d segmentations, %d fits, %zu segments)\n", stage.sites.size(),
               seconds(t), stage.segmentations, stage.fits, stage.snpSegments->segments.size());
        FILE* cnr = fopen(argv[3], "w");
        if (!cnr)
            return 1;
        fprintf(cnr, "chromosome\tstart\tend\tgene\tdepth\tlog2\tweight\n");
        for (size_t i = 0; i < stage.sites.size(); ++i)
            fprintf(cnr, "%s\t%u\t%u\t-\t1\t%.17g\t1\n", stage.sites[i].contig.c_str(), stage.sites[i].position,
                    stage.sites[i].position + 1, std::log2(stage.fractionCache[i]));
        fclose(cnr);
    }
    return 0;
}
