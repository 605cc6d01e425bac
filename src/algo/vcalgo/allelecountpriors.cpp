/*
 * Builds log10 prior tables on demand, caches them per site kind and chromosome count, and defines
 * the two model hooks. A first request inserts an empty vector that fillLog10Priors then fills;
 * later requests return that same vector.
 */
#include "algo/vcalgo/allelecountpriors.h"

#include "algo/vcalgo/allelecountmodel.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

// Constant-initialised, so a test that installs its own model from a static
// constructor always overrides these.
AlleleCountModelFn biAllelicDiploidACModel = &BiAllelicDiploidACModel::compute;
AlleleCountModelFn biAllelicACModel = &BiAllelicACModel::compute;

constexpr double AlleleCountPriors::kSnpHeterozygosity;
constexpr double AlleleCountPriors::kIndelHeterozygosity;

const std::vector<double>& AlleleCountPriors::get(int n, bool isSnp)
{
    std::vector<double>& prior = (isSnp ? snp : indel)[n];
    if (!prior.empty())
        return prior;
    prior.assign(static_cast<size_t>(n) + 1, 0.0);
    try {
        fillLog10Priors(prior, isSnp ? kSnpHeterozygosity : kIndelHeterozygosity);
    } catch (...) {
        // An empty vector means "not computed yet", so a half-filled one must not stay behind or
        // the next call would return it.
        prior.clear();
        throw;
    }
    return prior;
}

double fillLog10Priors(std::vector<double>& prior, double h)
{
    if (prior.size() < 2) {
        prior.assign(prior.empty() ? 0 : 1, 0.0);
        return prior.empty() ? 0.0 : prior[0];
    }
    double s = 0;
    for (size_t i = 1; i < prior.size(); ++i) {
        prior[i] = std::log10(h / static_cast<double>(i));
        s += h / static_cast<double>(i);
    }
    // With h = 0.001 and two chromosomes, s = 0.001 + 0.0005 = 0.0015 and prior[0] =
    // log10(0.9985). Since s grows in proportion to h, h / s is the value at which the sum reaches
    // 1.
    if (s > 1) {
        fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", h / s);
        throw std::runtime_error("Invalid sum of priors");
    }
    prior[0] = std::log10(1 - s);
    return prior[0];
}
