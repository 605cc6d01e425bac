#ifndef ALGO_VARCAL_MULTIVARIATEGAUSSIAN_H
#define ALGO_VARCAL_MULTIVARIATEGAUSSIAN_H

// One component of the recalibration's mixture models: a normal
// distribution over D annotations with its cached inverse and log10
// normalising term, and (BayesianMultivariateGaussian) the Normal-Wishart
// state of the variational update with per-part accumulators that the
// model's pool tasks fill, one part each. The model owns its components;
// `evaluateLog10` and `squaredDistance` only read and run on many threads
// at once, everything else on the model's thread between task batches.

#include <cstdio>
#include <vector>

#include "algo/varcal/densematrix.h"

namespace JavaUtil {
class Random;
}
class Datum;

class MultivariateGaussian {
public:
    explicit MultivariateGaussian(int d);
    virtual ~MultivariateGaussian() {}

    // mu_i uniform in [-4, 4), one double each.
    void randomizeMean(JavaUtil::Random& rng);
    // sigma = R Rᵀ, R lower triangular with entries of magnitude in
    // [0.55, 1.8) and random signs (a double then a boolean per entry,
    // column by column): symmetric positive definite.
    void randomizeSigma(JavaUtil::Random& rng);
    void computeInverse();
    // The plain normal density, for scoring.
    void precompute();
    // The expectation under the variational posterior, for the E step;
    // `sumLambda` is the sum of hp_lambda over the model's components.
    // Digamma's pole and overflow errors propagate.
    void precomputeVariational(double sumLambda);
    // log10 density of the first D values under the last precompute; no
    // allocation for D up to 64.
    double evaluateLog10(const double* x) const;
    double evaluateLog10(const Datum& datum) const;
    double squaredDistance(const double* x) const;
    double squaredDistance(const Datum& datum) const;
    // Repairs an empty component (mean 0, covariance eps·I) and a
    // covariance that does not factorise (eps added to the failing
    // diagonal element, at most D times); true when it factorises.
    bool regularize(double eps);
    void print(FILE* out, const char* prefix) const;

    int dim;
    std::vector<double> mu;
    DenseMatrix sigma;
    DenseMatrix sigmaInverse;
    std::vector<const double*> sigmaInverseRows;
    double probSum = 0;
    double hp_a = 0;
    double hp_b = 0;
    double hp_lambda = 0;
    double cachedDenomLog10 = 0;

protected:
    // 2·Σ log(L_ii) of sigma's Cholesky factor in the given base (log10
    // when `base10`), or `fallback` after the failure line.
    double logDeterminant(bool base10, double fallback) const;
    void pointRows();
};

class BayesianMultivariateGaussian : public MultivariateGaussian {
public:
    explicit BayesianMultivariateGaussian(int d);
    ~BayesianMultivariateGaussian() override {}

    // Zeroes the state for an M step over `parts` data parts; probSum
    // starts at 0 for the maximum-likelihood step, else at 1e-10.
    void resetAccumulators(int parts, bool ml);
    // The weighted mean from the parts' sums and the shrinkage term.
    void finishMean(int parts, const std::vector<double>& priorMean, double shrinkage);
    // The scale matrix (or, with ml, the covariance) and the posterior
    // hyperparameters.
    void finishSigma(int parts, const std::vector<double>& priorMean, const DenseMatrix& priorMatrix, bool ml,
                     double shrinkage, double dirichlet, double priorCounts);

    DenseMatrix meanScatter;
    DenseMatrix scatter;
    double meanWeight = 0;
    double priorWeight = 0;
    std::vector<double> partProbSum;
    std::vector<std::vector<double>> partMu;
    std::vector<DenseMatrix> partSigma;
};

#endif
