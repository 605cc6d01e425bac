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
    const double h = isSnp ? kSnpHeterozygosity : kIndelHeterozygosity;
    prior.assign(static_cast<size_t>(n) + 1, 0.0);
    double s = 0;
    for (int i = 1; i <= n; ++i) {
        prior[i] = std::log10(h / i);
        s += h / i;
    }
    if (s > 1) {
        prior.clear();
        fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", h / s);
        throw std::runtime_error("Invalid sum of priors");
    }
    prior[0] = std::log10(1 - s);
    return prior;
}
