#include "algo/onco/powertables.h"

#include <cmath>

#include "base/numeric.h"

std::pair<int, double> tumorLodThreshold(int n, double e, double f0, double L)
{
    // With no read there is no fraction to test.
    if (n <= 0)
        return {-1, 0.0};
    auto ll = [n, e](int i, double f) {
        double pRef = e * f + (1 - e) * (1 - f);
        double pAlt = (1 - e) * f + (1 - f) * e;
        return (n - i) * log10(pRef) + i * log10(pAlt);
    };
    double previous = 0;
    for (int i = 0; i <= n; ++i) {
        double m = static_cast<double>(i) / n;
        double h = m > f0 ? ll(i, m) - ll(i, f0) : 0.0;
        if (h >= L)
            return {i, 1 - (L - previous) / (h - previous)};
        previous = h;
    }
    return {-1, 0.0};
}

double powerFromThreshold(int n, int k, double e, double x, double frac, double c)
{
    double lp = log10((1 - e) * x + (1 - x) * e * c);
    double sum = 0;
    for (int j = k; j <= n; ++j)
        sum += pow(10.0, log10BinomialProbability(n, j, lp));
    if (k > 0)
        sum += pow(10.0, log10BinomialProbability(n, k - 1, lp)) * frac;
    return sum;
}

double normalPower(int n, double e, double L)
{
    auto lod = [n, e](int i) { return i * log10(1 - e) + (n - i) * log10(e) - n * log10(0.5); };
    int k = -1;
    for (int i = 0; i <= n; ++i)
        if (lod(i) >= L) {
            k = i;
            break;
        }
    if (k < 0)
        return 0;
    double le = log10(e);
    double sum = 0;
    for (int j = k; j <= n; ++j)
        sum += pow(10.0, log10BinomialProbability(n, n - j, le));
    if (k > 0)
        sum += pow(10.0, log10BinomialProbability(n, n - k + 1, le)) * (1 - (L - lod(k - 1)) / (lod(k) - lod(k - 1)));
    return sum;
}

void TumorPowerTable::build(int size, double e, double f0, double L, double pf, bool refErrors)
{
    errorRate = e;
    nullFraction = f0;
    lodThreshold = L;
    powerFraction = pf;
    countRefErrors = refErrors;
    powers.assign(static_cast<size_t>(size > 0 ? size : 0), 0.0);
    for (int i = 0; i < size; ++i)
        powers[static_cast<size_t>(i)] = compute(i);
}

double TumorPowerTable::compute(int depth) const
{
    std::pair<int, double> t = tumorLodThreshold(depth, errorRate, nullFraction, lodThreshold);
    if (t.first < 0)
        return 0;
    return powerFromThreshold(depth, t.first, errorRate, powerFraction, t.second, countRefErrors ? 1 : 0);
}

double TumorPowerTable::power(int depth) const
{
    if (depth >= 0 && static_cast<size_t>(depth) < powers.size())
        return powers[static_cast<size_t>(depth)];
    return compute(depth);
}

void NormalPowerTable::build(int size, double e, double L)
{
    errorRate = e;
    lodThreshold = L;
    powers.assign(static_cast<size_t>(size > 0 ? size : 0), 0.0);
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
    size_t n = static_cast<size_t>(size > 0 ? size : 0);
    threshold.assign(n, -1);
    thresholdFraction.assign(n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        std::pair<int, double> t = tumorLodThreshold(static_cast<int>(i), e, f0, L);
        threshold[i] = t.first;
        thresholdFraction[i] = t.second;
    }
}

double StrandPowerTable::power(int depth, double fraction) const
{
    int k;
    double frac;
    if (depth >= 0 && static_cast<size_t>(depth) < threshold.size()) {
        k = threshold[static_cast<size_t>(depth)];
        frac = thresholdFraction[static_cast<size_t>(depth)];
    } else {
        std::pair<int, double> t = tumorLodThreshold(depth, errorRate, nullFraction, lodThreshold);
        k = t.first;
        frac = t.second;
    }
    if (k < 0)
        return 0;
    return powerFromThreshold(depth, k, errorRate, fraction, frac, refErrorFactor);
}
