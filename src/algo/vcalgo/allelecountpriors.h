#ifndef ALGO_VCALGO_ALLELECOUNTPRIORS_H
#define ALGO_VCALGO_ALLELECOUNTPRIORS_H

// The log10 priors of the allele counts 0..n of a site with n chromosomes,
// from a fixed heterozygosity per site kind, computed once per n and kept.
// The algorithm holds one set of caches; every engine fills its own copy.

#include <map>
#include <vector>

#include "algo/vcalgo/site/allelecountresult.h"
#include "algo/vcalgo/site/genotypelikelihoods.h"

class AlleleCountPriors {
public:
    static constexpr double kSnpHeterozygosity = 0.001;
    static constexpr double kIndelHeterozygosity = 1.25e-4;

    // prior[i] = log10(h / i) for i >= 1, prior[0] = log10(1 - sum h / i).
    const std::vector<double>& get(int n, bool isSnp);

    std::map<int, std::vector<double>> snp;
    std::map<int, std::vector<double>> indel;
};

// Fills `prior` (n + 1 values for n chromosomes) with the log10 priors of
// heterozygosity h: prior[i] = log10(h / i) for i >= 1, prior[0] = log10(1 -
// sum h / i); returns prior[0]. A sum above 1 prints the bound to keep h
// below and throws std::runtime_error "Invalid sum of priors".
double fillLog10Priors(std::vector<double>& prior, double h);

// The allele-count models (allelecountmodel.h) the base calls; tests may
// install scripted ones.
// Arguments: number of ALTs, per-sample likelihoods, the log10 priors of the
// counts 0..n, and the result to fill.
typedef void (*AlleleCountModelFn)(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                   const std::vector<double>& log10Priors, AlleleCountResult& result);
// Every sample with data is diploid.
extern AlleleCountModelFn biAllelicDiploidACModel;
// Samples of any ploidy.
extern AlleleCountModelFn biAllelicACModel;

#endif
