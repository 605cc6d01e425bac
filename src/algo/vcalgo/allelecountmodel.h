#ifndef ALGO_VCALGO_ALLELECOUNTMODEL_H
#define ALGO_VCALGO_ALLELECOUNTMODEL_H

// The allele-count models: from the genotype likelihoods of every sample at
// one site and the log10 priors of the ALT allele count, the evidence for and
// against each ALT (likelihood, prior and posterior of AC = 0 against AC > 0,
// the maximum-likelihood count of each ALT, and per ALT the posterior of "no
// copy"). computeSiteQual of the variant-calling base runs exactly one per
// site through the two hooks of allelecountpriors.h, which start out pointing
// here.
//
// Several ALTs are reduced to bi-allelic problems (each ALT against all other
// alleles, then any ALT against REF), each solved exactly by a dynamic
// programme over the allele count that stops once the likelihood has fallen
// 6 log10 units below the best. The models keep no state; their scratch is
// per thread and grows to the largest site seen, so a call allocates nothing
// once warm. They may run on every engine thread at once.

#include <vector>

#include "algo/vcalgo/site/allelecountresult.h"
#include "algo/vcalgo/site/genotypelikelihoods.h"

// Samples of any ploidy, also mixed.
class BiAllelicACModel {
public:
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

// Every sample with data is diploid.
class BiAllelicDiploidACModel {
public:
    static void compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                        AlleleCountResult& result);
};

// The exact computations for one ALT: each sample's likelihoods are those of
// 0, 1, ... ALT copies. Fills the six doubles, and appends one entry to each
// of the two per-ALT vectors after clearing them.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                                 AlleleCountResult& result, bool skipUninformative);
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& log10Priors,
                               AlleleCountResult& result, bool skipUninformative);

// The several-ALT models with the per-ALT genotype walks done literally, one
// full walk per ALT: the baseline that the one-walk form must equal bit for
// bit (tests and benchmark).
void computeByLiteralWalks(bool diploid, int alts, const std::vector<GenotypeLikelihoods>& gls,
                           const std::vector<double>& log10Priors, AlleleCountResult& result);

#endif
