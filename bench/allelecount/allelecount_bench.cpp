// Sites per second of the allele-count models over random PLs, by samples,
// ALTs and ploidy; the one-walk per-ALT rows against the literal per-ALT
// walks (same bits); heap allocations per call once warm.
//
// Usage: allelecount_bench [seconds per cell, default 0.3; negative: the goal
// lines only]

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#define TV_BENCH_COUNT_NEW
#include "../assembler/benchutil.h"

#include "algo/vcalgo/allelecountmodel.h"
#include "algo/vcalgo/allelecountpriors.h"
#include "algo/vcalgo/site/genotypeindex.h"

namespace {

typedef void (*Model)(int, const std::vector<GenotypeLikelihoods>&, const std::vector<double>&, AlleleCountResult&);

std::vector<GenotypeLikelihoods> randomSite(std::mt19937& rng, int samples, int alts, int ploidy)
{
    std::vector<GenotypeLikelihoods> gls(samples);
    size_t n = static_cast<size_t>(genotypeCount(ploidy, alts + 1));
    // Like a real cohort: most samples clearly hom-REF, one in twenty with
    // its best genotype anywhere; the others 1 to 60 phred below the best.
    for (GenotypeLikelihoods& g : gls) {
        g.ploidy = ploidy;
        g.log10Likelihoods.resize(n);
        for (double& v : g.log10Likelihoods)
            v = -static_cast<int>(10 + rng() % 590) / 10.0;
        g.log10Likelihoods[rng() % 20 == 0 ? rng() % n : 0] = 0;
    }
    return gls;
}

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Sites per second over a few random sites, at least `seconds` of work.
double rate(Model model, int samples, int alts, int ploidy, double seconds, long* allocsPerCall = nullptr)
{
    std::mt19937 rng(samples * 131 + alts * 7 + ploidy);
    std::vector<std::vector<GenotypeLikelihoods>> sites;
    for (int i = 0; i < 4; ++i)
        sites.push_back(randomSite(rng, samples, alts, ploidy));
    AlleleCountPriors priors;
    const std::vector<double>& p = priors.get(samples * ploidy, true);
    AlleleCountResult r;
    model(alts, sites[0], p, r);  // warm-up
    long before = heapAllocations();
    long calls = 0;
    double t0 = now(), t = t0;
    while (t - t0 < seconds || calls < 4) {
        model(alts, sites[calls % sites.size()], p, r);
        ++calls;
        t = now();
    }
    if (allocsPerCall)
        *allocsPerCall = (heapAllocations() - before) / calls;
    return calls / (t - t0);
}

void literalDiploid(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& p,
                    AlleleCountResult& r)
{
    computeByLiteralWalks(true, alts, gls, p, r);
}

}  // namespace

int main(int argc, char** argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 0.3;
    const bool goalsOnly = seconds < 0;
    if (goalsOnly)
        seconds = -seconds;
    printf("samples\talts\tploidy\tsites/s\tallocs/call\n");
    for (int ploidy = 1; ploidy <= 4 && !goalsOnly; ++ploidy)
        for (int alts : {1, 2, 10, 100})
            for (int samples : {1, 10, 100, 1000, 10000}) {
                double cells = static_cast<double>(samples) * genotypeCount(ploidy, alts + 1);
                if (cells > 3e7)
                    continue;
                long allocs = 0;
                Model m = ploidy == 2 ? BiAllelicDiploidACModel::compute : BiAllelicACModel::compute;
                printf("%d\t%d\t%d\t%.1f\t%ld\n", samples, alts, ploidy,
                       rate(m, samples, alts, ploidy, seconds, &allocs), allocs);
                fflush(stdout);
            }

    // The goals at 100 ALTs: one walk vs literal walks, and sample scaling.
    std::mt19937 rng(7);
    std::vector<GenotypeLikelihoods> site = randomSite(rng, 1000, 100, 2);
    AlleleCountPriors priors;
    AlleleCountResult a, b;
    BiAllelicDiploidACModel::compute(100, site, priors.get(2000, true), a);
    computeByLiteralWalks(true, 100, site, priors.get(2000, true), b);
    bool same = a.log10PostAC0 == b.log10PostAC0 && a.log10PAC0PerAlt == b.log10PAC0PerAlt && a.mleAC == b.mleAC;
    double fast = rate(BiAllelicDiploidACModel::compute, 1000, 100, 2, seconds);
    double literal = rate(literalDiploid, 1000, 100, 2, seconds);
    double fast100 = rate(BiAllelicDiploidACModel::compute, 100, 100, 2, seconds);
    printf(
        "\n100 ALTs x 1000 diploid samples: one walk %.2f sites/s, literal walks %.2f sites/s: %.1fx, equal bits: %s\n",
        fast, literal, fast / literal, same ? "yes" : "NO");
    printf("100 -> 1000 samples at 100 ALTs: time x%.2f\n", fast100 / fast);
    return same ? 0 : 1;
}
