/*
 * Turns a read depth into the chance that a LOD test passes. For the tumor and strand tables,
 * tumorLodThreshold finds the smallest passing alternate count and powerFromThreshold sums the
 * binomial tail from it; normalPower does both steps for the normal. Tumor and normal tables store
 * finished powers, while the strand table stores thresholds, because its allele fraction arrives
 * with the query. Each build also keeps its parameters, which lookups outside the table need to
 * recompute, so build must come before power.
 */
#include "algo/onco/powertables.h"

#include <cmath>

namespace {

// ln(n!) - ((n + 1/2) ln n - n + ln sqrt(2 pi)): Stirling's error, exact for
// small n and by its series above.
double stirlingError(double n)
{
    const double S0 = 1.0 / 12, S1 = 1.0 / 360, S2 = 1.0 / 1260, S3 = 1.0 / 1680, S4 = 1.0 / 1188;
    // n must be above 0, as log(0) is infinite; binomialProbability handles k = 0 and k = n before
    // calling. Further down, larger n needs fewer terms of the series.
    if (n <= 15) {
        int sign;
        // lgamma_r puts the sign in a local, where lgamma would write the global signgam.
        return lgamma_r(n + 1, &sign) - (n + 0.5) * std::log(n) + n - 0.5 * std::log(2 * M_PI);
    }
    const double nn = n * n;
    if (n > 500)
        return (S0 - S1 / nn) / n;
    if (n > 80)
        return (S0 - (S1 - S2 / nn) / nn) / n;
    if (n > 35)
        return (S0 - (S1 - (S2 - S3 / nn) / nn) / nn) / n;
    return (S0 - (S1 - (S2 - (S3 - S4 / nn) / nn) / nn) / nn) / n;
}

// x ln(x / np) + np - x, without the cancellation of that form near x = np.
double deviance(double x, double np)
{
    // Here |v| is below 0.1, so each term is under a hundredth of the one before and the loop
    // stops once a term no longer changes the sum. For x = 10, np = 9, v is 1/19 and the result
    // about 0.0536.
    if (std::fabs(x - np) < 0.1 * (x + np)) {
        double v = (x - np) / (x + np);
        double s = (x - np) * v;
        double ej = 2 * x * v;
        v *= v;
        for (int j = 1; j < 1000; ++j) {
            ej *= v;
            const double next = s + ej / (2 * j + 1);
            if (next == s)
                return next;
            s = next;
        }
        return s;
    }
    return x * std::log(x / np) + np - x;
}

// C(n, k) p^k (1 - p)^(n - k) to the last bits (Loader's saddle-point form).
// The difference of log-factorials loses about n x 1e-16 of relative
// precision: at depths in the thousands a sum of these terms came out above
// 1 in the twelfth digit.
double binomialProbability(int n, int k, double p)
{
    const double q = 1 - p;
    if (k < 0 || k > n)
        return 0;
    // Certain outcomes are settled first, since the logs and divisions below need p and q above 0.
    if (p <= 0)
        return k == 0 ? 1 : 0;
    if (q <= 0)
        return k == n ? 1 : 0;
    // Both forms equal n ln q, because deviance(n, nq) is -n ln q - np; the first avoids taking
    // the log of a q close to 1.
    if (k == 0)
        return n == 0 ? 1 : std::exp(p < 0.1 ? -deviance(n, n * q) - n * p : n * std::log(q));
    if (k == n)
        return std::exp(q < 0.1 ? -deviance(n, n * p) - n * q : n * std::log(p));
    const double lc =
        stirlingError(n) - stirlingError(k) - stirlingError(n - k) - deviance(k, n * p) - deviance(n - k, n * q);
    // This is ln(2 pi k (n - k) / n), the square-root factor of the saddle-point form.
    const double lf = std::log(2 * M_PI) + std::log(static_cast<double>(k)) + std::log1p(-static_cast<double>(k) / n);
    return std::exp(lc - 0.5 * lf);
}

}  // namespace

int tumorLodThreshold(int n, double e, double f0, double L, double& thresholdFraction)
{
    // At depth 0 the allele fraction i / n is no number: nothing is reachable.
    if (n <= 0)
        return -1;
    // The log10 likelihood of i alternate reads among n at allele fraction f, each read being
    // misread with chance e.
    auto ll = [&](int i, double f) {
        const double pRef = e * f + (1 - e) * (1 - f);
        const double pAlt = (1 - e) * f + (1 - f) * e;
        // A term with no reads adds nothing, even where its log is -inf.
        const double refPart = n - i > 0 ? (n - i) * std::log10(pRef) : 0.0;
        const double altPart = i > 0 ? i * std::log10(pAlt) : 0.0;
        return refPart + altPart;
    };
    double previous = 0;
    for (int i = 0; i <= n; ++i) {
        const double m = static_cast<double>(i) / n;
        // A fraction at or below f0 is no evidence for a variant and scores 0.
        const double h = m > f0 ? ll(i, m) - ll(i, f0) : 0.0;
        if (h >= L) {
            // The part of the last step that lies above L: going from 5 to 7 with L = 6.5 gives 1
            // - 1.5 / 2 = 0.25. It is the share credited to i - 1 reads, larger the closer that
            // count came to L.
            thresholdFraction = 1 - (L - previous) / (h - previous);
            return i;
        }
        previous = h;
    }
    return -1;
}

double powerFromThreshold(int n, int k, double e, double x, double thresholdFraction, double c)
{
    // A read shows the alternate when a variant read is read correctly or a reference read is
    // misread. With e = 0.01 and x = 0.3, p is 0.304 for c = 1 and 0.297 for c = 0.
    const double p = (1 - e) * x + (1 - x) * e * c;
    double power = 0;
    for (int j = k; j <= n; ++j)
        power += binomialProbability(n, j, p);
    if (k > 0)
        power += binomialProbability(n, k - 1, p) * thresholdFraction;
    return power;
}

double normalPower(int n, double e, double L)
{
    if (n < 0)
        return 0;
    const double log10e = std::log10(e);
    // Here i counts reference reads, and the LOD compares homozygous reference with a fraction of
    // one half. At e = 0.001, 10 of 10 score about 3.0 and each mismatch costs about 3. For e
    // below 0.5 it rises with i, so the first passing count is the smallest.
    auto lod = [&](int i) { return i * std::log10(1 - e) + (n - i) * log10e - n * std::log10(0.5); };
    int k = -1;
    for (int i = 0; i <= n; ++i)
        if (lod(i) >= L) {
            k = i;
            break;
        }
    if (k < 0)
        return 0;
    double power = 0;
    // j reference reads mean n - j errors, each of chance e.
    for (int j = k; j <= n; ++j)
        power += binomialProbability(n, n - j, e);
    if (k > 0) {
        const double below = lod(k - 1), at = lod(k);
        // Credits k - 1 reference reads, that is n - k + 1 errors, by the same interpolation as in
        // tumorLodThreshold.
        power += binomialProbability(n, n - k + 1, e) * (1 - (L - below) / (at - below));
    }
    return power;
}

void TumorPowerTable::build(int size, double e, double f0, double L, double pf, bool refErrors)
{
    // Set before the loop, as compute reads the members.
    errorRate = e;
    nullFraction = f0;
    lodThreshold = L;
    powerFraction = pf;
    countRefErrors = refErrors;
    powers.assign(size > 0 ? static_cast<size_t>(size) : 0, 0.0);
    for (int i = 0; i < size; ++i)
        powers[static_cast<size_t>(i)] = compute(i);
}

double TumorPowerTable::compute(int depth) const
{
    double fraction = 0;
    const int k = tumorLodThreshold(depth, errorRate, nullFraction, lodThreshold, fraction);
    if (k < 0)
        return 0;
    return powerFromThreshold(depth, k, errorRate, powerFraction, fraction, countRefErrors ? 1.0 : 0.0);
}

double TumorPowerTable::power(int depth) const
{
    if (depth >= 0 && static_cast<size_t>(depth) < powers.size())
        return powers[static_cast<size_t>(depth)];
    // A negative depth also lands here and gives 0, since tumorLodThreshold finds no threshold for
    // it.
    return compute(depth);
}

void NormalPowerTable::build(int size, double e, double L)
{
    errorRate = e;
    lodThreshold = L;
    powers.assign(size > 0 ? static_cast<size_t>(size) : 0, 0.0);
    for (int i = 0; i < size; ++i)
        powers[static_cast<size_t>(i)] = normalPower(i, e, L);
}

double NormalPowerTable::power(int depth) const
{
    if (depth >= 0 && static_cast<size_t>(depth) < powers.size())
        return powers[static_cast<size_t>(depth)];
    return normalPower(depth, errorRate, lodThreshold);
}

void StrandPowerTable::build(int size, double e, double f0, double L, double c)
{
    errorRate = e;
    nullFraction = f0;
    lodThreshold = L;
    refErrorFactor = c;
    const size_t n = size > 0 ? static_cast<size_t>(size) : 0;
    threshold.assign(n, -1);
    thresholdFraction.assign(n, 0.0);
    // Unreachable depths keep -1 and fraction 0; power tests the -1 before using the fraction.
    for (size_t i = 0; i < n; ++i)
        threshold[i] = tumorLodThreshold(static_cast<int>(i), e, f0, L, thresholdFraction[i]);
}

double StrandPowerTable::power(int depth, double x) const
{
    int k;
    double fraction = 0;
    if (depth >= 0 && static_cast<size_t>(depth) < threshold.size()) {
        k = threshold[static_cast<size_t>(depth)];
        fraction = thresholdFraction[static_cast<size_t>(depth)];
    } else {
        k = tumorLodThreshold(depth, errorRate, nullFraction, lodThreshold, fraction);
    }
    if (k < 0)
        return 0;
    return powerFromThreshold(depth, k, errorRate, x, fraction, refErrorFactor);
}
