/*
 * Evaluates the log10 density of one Gaussian component and refits its mean and covariance from
 * per-part sums. A refit runs resetAccumulators, then the filling of the part sums, then
 * finishMean, then finishSigma, since each step reads what the one before left in mu, probSum and
 * the weights. After a change to sigma, precompute or precomputeVariational must run before
 * evaluateLog10, which reads just mu, the inverse's rows and cachedDenomLog10. Those two overwrite
 * the same cached state, so the later call decides which density is returned.
 */
#include "algo/varcal/multivariategaussian.h"

#include <boost/math/special_functions/digamma.hpp>
#include <cmath>
#include <string>

#include "algo/varcal/variantdatum.h"
#include "base/javarandom.h"

namespace {

const double kLog10TwoPi = 0.798179868358115;
// Turns the quadratic form q into its log10 term: log10(exp(-q/2)) = -0.2171·q.
const double kMinusHalfLog10E = -0.21714724095162588;
const double kLn2 = 0.6931471805599453;
const double kLn10 = 2.302585092994046;
// The logarithms of the smallest normal double: what a determinant that
// does not factorise counts as.
const double kLog10MinNormal = -307.6526555685888;
const double kLnMinNormal = -708.3964185322641;
const int kStackDim = 64;

}  // namespace

MultivariateGaussian::MultivariateGaussian(int d)
    : dim(d), mu(static_cast<size_t>(d), 0.0), sigma(d), sigmaInverse(d),
      sigmaInverseRows(static_cast<size_t>(d), nullptr)
{}

void MultivariateGaussian::randomizeMean(JavaUtil::Random& rng)
{
    // nextDouble lies in [0, 1), so each coordinate falls in [-4, 4); a draw of 0.75 gives 2.
    for (int i = 0; i < dim; ++i)
        mu[static_cast<size_t>(i)] = 8 * rng.nextDouble() - 4;
}

void MultivariateGaussian::randomizeSigma(JavaUtil::Random& rng)
{
    DenseMatrix r(dim);
    for (int i = 0; i < dim; ++i) {
        // Fills the lower triangle of r, column by column. The size is drawn before the sign, and
        // changing that order would give another matrix for the same seed.
        for (int j = i; j < dim; ++j) {
            const double u = rng.nextDouble();
            const bool negative = rng.nextBoolean();
            // The size lies in [0.55, 1.8), so no diagonal entry is near 0 and r·rᵀ below is
            // positive definite as well as symmetric.
            r(j, i) = (0.55 + 1.25 * u) * (negative ? -1.0 : 1.0);
        }
    }
    for (int i = 0; i < dim; ++i) {
        for (int j = 0; j < dim; ++j) {
            double s = 0;
            for (int k = 0; k < dim; ++k)
                s += r(i, k) * r(j, k);
            sigma(i, j) = s;
        }
    }
}

void MultivariateGaussian::computeInverse()
{
    sigmaInverse = inverseByLU(sigma);
}

// The rows are raw pointers into sigmaInverse, so this must follow each new assignment of that
// matrix.
void MultivariateGaussian::pointRows()
{
    sigmaInverseRows.resize(static_cast<size_t>(dim));
    for (int i = 0; i < dim; ++i)
        sigmaInverseRows[static_cast<size_t>(i)] = sigmaInverse.row(i);
}

double MultivariateGaussian::logDeterminant(bool base10, double fallback) const
{
    // Factorises a copy, because sigma itself is still needed.
    DenseMatrix l = sigma;
    const int info = choleskyLower(l);
    if (info != 0) {
        fprintf(stderr, "Cholesky factorization failed (info = %d)\n", info);
        return fallback;
    }
    // The determinant is the squared product of the factor's diagonal. For sigma = diag(4, 9) the
    // diagonal is 2, 3 and the result is 2·log10(6) = log10(36).
    double sum = 0;
    for (int i = 0; i < dim; ++i)
        sum += base10 ? std::log10(l(i, i)) : std::log(l(i, i));
    return 2 * sum;
}

void MultivariateGaussian::precompute()
{
    computeInverse();
    pointRows();
    const double log10Det = logDeterminant(true, kLog10MinNormal);
    // log10 of 1 / sqrt((2π)^dim · det), the density at the mean. Two dimensions with unit
    // covariance give -0.798.
    cachedDenomLog10 = 0.5 * (-dim) * kLog10TwoPi - 0.5 * log10Det;
}

void MultivariateGaussian::precomputeVariational(double sumLambda)
{
    computeInverse();
    // Here sigma is an undivided scatter sum, and multiplying its inverse by hp_a supplies the
    // missing scale. evaluateLog10 then needs no variational case.
    sigmaInverse.scale(hp_a);
    pointRows();
    // Expected log determinant of the precision under a Wishart distribution. The digamma
    // arguments stay positive only while hp_a exceeds dim - 1.
    double s = 0;
    for (int j = 0; j < dim; ++j)
        s += boost::math::digamma((hp_a - j) * 0.5);
    const double lnDet = logDeterminant(false, kLnMinNormal);
    const double h = 0.5 * (dim * kLn2 + (s - lnDet));
    // The terms are natural logs until the division by kLn10. The digamma difference is the
    // component's expected log weight, so this constant already includes the weight, unlike the
    // one from precompute.
    cachedDenomLog10 = (boost::math::digamma(hp_lambda) - boost::math::digamma(sumLambda) + h +
                        static_cast<double>(-dim) / (2 * hp_b)) /
                       kLn10;
}

double MultivariateGaussian::evaluateLog10(const double* x) const
{
    if (dim <= kStackDim) {
        double r[kStackDim];
        for (int i = 0; i < dim; ++i)
            r[i] = x[i] - mu[static_cast<size_t>(i)];
        // q = rᵀ·inverse·r, built row by row. With one dimension, unit variance and x two away
        // from the mean, q = 4 and the result is -0.399 - 0.869 = -1.268.
        double q = 0;
        for (int i = 0; i < dim; ++i) {
            const double* row = sigmaInverseRows[static_cast<size_t>(i)];
            double y = 0;
            for (int j = 0; j < dim; ++j)
                y += row[j] * r[j];
            q += y * r[i];
        }
        return cachedDenomLog10 + kMinusHalfLog10E * q;
    }
    // More annotations than any call set carries: the same sums, with the
    // difference vector on the heap.
    std::vector<double> r(static_cast<size_t>(dim));
    for (int i = 0; i < dim; ++i)
        r[static_cast<size_t>(i)] = x[i] - mu[static_cast<size_t>(i)];
    double q = 0;
    for (int i = 0; i < dim; ++i) {
        const double* row = sigmaInverseRows[static_cast<size_t>(i)];
        double y = 0;
        for (int j = 0; j < dim; ++j)
            y += row[j] * r[static_cast<size_t>(j)];
        q += y * r[static_cast<size_t>(i)];
    }
    return cachedDenomLog10 + kMinusHalfLog10E * q;
}

double MultivariateGaussian::evaluateLog10(const Datum& datum) const
{
    return evaluateLog10(datum.annotations.data());
}

double MultivariateGaussian::squaredDistance(const double* x) const
{
    double s = 0;
    for (int i = 0; i < dim; ++i) {
        const double d = mu[static_cast<size_t>(i)] - x[i];
        s += d * d;
    }
    return s;
}

double MultivariateGaussian::squaredDistance(const Datum& datum) const
{
    return squaredDistance(datum.annotations.data());
}

bool MultivariateGaussian::regularize(double eps)
{
    // A component holding practically no data restarts at mean 0 with covariance eps·I; the tiny
    // probSum keeps later divisions by it finite.
    if (probSum <= 1e-20) {
        probSum = 1e-20;
        mu.assign(static_cast<size_t>(dim), 0.0);
        sigma.setZero();
        for (int i = 0; i < dim; ++i)
            sigma(i, i) = eps;
    }
    for (int attempt = 0; attempt < dim; ++attempt) {
        DenseMatrix l = sigma;
        const int info = choleskyLower(l);
        if (info == 0)
            return true;
        if (info < 0)
            return false;
        // A positive info is the 1-based order of the leading minor that failed, so only that
        // diagonal entry grows. For diag(1, 0, 1) info is 2 and sigma(1, 1) gets eps. The change
        // stays in sigma.
        sigma(info - 1, info - 1) += eps;
    }
    return false;
}

void MultivariateGaussian::print(FILE* out, const char* prefix) const
{
    const double det = dim < 1 ? 1.0 : determinantByLU(sigma);
    char buf[512];
    snprintf(buf, sizeof buf, "%shp_a = %f, hp_b = %f, hp_lambda = %f, probSum = %f, cachedDenomLog10 = %f, det = %f\n",
             prefix, hp_a, hp_b, hp_lambda, probSum, cachedDenomLog10, det);
    std::string text = buf;
    std::string line = std::string(prefix) + "mu = [ ";
    for (double m : mu) {
        snprintf(buf, sizeof buf, "%5.6f\t", m);
        line += buf;
    }
    // The last separator (the blank after "[" when there is no value)
    // becomes the closing bracket.
    line.pop_back();
    line += " ]\n";
    text += line;
    for (int i = 0; i < dim; ++i) {
        line = i == 0 ? std::string(prefix) + "sigma = " : "        " + std::string(prefix);
        for (int j = 0; j < dim; ++j) {
            snprintf(buf, sizeof buf, j + 1 < dim ? "%5.6f\t" : "%5.6f", sigma(i, j));
            line += buf;
        }
        line += '\n';
        text += line;
    }
    // The text is gathered first and written with a single call.
    fputs(text.c_str(), out);
}

// ---- Variational state ----

BayesianMultivariateGaussian::BayesianMultivariateGaussian(int d) : MultivariateGaussian(d), meanScatter(d), scatter(d)
{}

void BayesianMultivariateGaussian::resetAccumulators(int parts, bool ml)
{
    // The small start keeps finishMean from dividing 0 by 0 when a component receives nothing;
    // with ml the sum holds the data's share alone.
    probSum = ml ? 0 : 1e-10;
    mu.assign(static_cast<size_t>(dim), 0.0);
    sigma.setZero();
    meanScatter.setZero();
    scatter.setZero();
    // One slot per part lets parts accumulate independently of each other.
    partProbSum.assign(static_cast<size_t>(parts), 0.0);
    partMu.assign(static_cast<size_t>(parts), std::vector<double>(static_cast<size_t>(dim), 0.0));
    partSigma.assign(static_cast<size_t>(parts), DenseMatrix(dim));
}

void BayesianMultivariateGaussian::finishMean(int parts, const std::vector<double>& priorMean, double shrinkage)
{
    // Adding in part order keeps the floating-point rounding the same however the parts were
    // scheduled.
    for (int p = 0; p < parts; ++p) {
        probSum += partProbSum[static_cast<size_t>(p)];
        const std::vector<double>& m = partMu[static_cast<size_t>(p)];
        for (int i = 0; i < dim; ++i)
            mu[static_cast<size_t>(i)] += m[static_cast<size_t>(i)];
    }
    for (double& m : mu)
        m /= probSum;
    // With probSum 3 and shrinkage 1, the data's mean weighs 0.75, the prior mean 0.25, and c is
    // 0.75. mu remains the data's mean until finishSigma blends it.
    meanWeight = probSum / (shrinkage + probSum);
    priorWeight = 1 - meanWeight;
    const double c = meanWeight * shrinkage;
    for (int i = 0; i < dim; ++i) {
        const double di = mu[static_cast<size_t>(i)] - priorMean[static_cast<size_t>(i)];
        for (int j = 0; j < dim; ++j)
            meanScatter(i, j) = (c * di) * (mu[static_cast<size_t>(j)] - priorMean[static_cast<size_t>(j)]);
    }
}

void BayesianMultivariateGaussian::finishSigma(int parts, const std::vector<double>& priorMean,
                                               const DenseMatrix& priorMatrix, bool ml, double shrinkage,
                                               double dirichlet, double priorCounts)
{
    for (int p = 0; p < parts; ++p)
        scatter.add(partSigma[static_cast<size_t>(p)]);
    // Only the diagonal and upper triangle of the part sums count; the lower one is overwritten by
    // its mirror.
    for (int i = 0; i < dim; ++i)
        for (int j = 0; j < i; ++j)
            scatter(i, j) = scatter(j, i);
    // These add onto the zero matrix left by resetAccumulators, so a second call without a reset
    // would count everything twice.
    sigma.add(scatter);
    sigma.add(priorMatrix);
    sigma.add(meanScatter);
    // Uses the weights from finishMean: a data mean of 2 and a prior mean of 0 at weights 0.75 and
    // 0.25 give 1.5.
    for (int i = 0; i < dim; ++i)
        mu[static_cast<size_t>(i)] =
            meanWeight * mu[static_cast<size_t>(i)] + priorWeight * priorMean[static_cast<size_t>(i)];
    // With ml, sigma becomes a covariance, as precompute expects, and the hp_ values keep their
    // previous contents. Otherwise it stays a sum, which precomputeVariational scales through
    // hp_a.
    if (ml) {
        sigma.divide(probSum);
        return;
    }
    hp_a = priorCounts + probSum;
    hp_b = shrinkage + probSum;
    hp_lambda = dirichlet + probSum;
}
