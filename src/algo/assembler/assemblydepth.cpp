#include "algo/assembler/assemblydepth.h"

#include <cmath>
#include <limits>

#include "base/numeric.h"

AssemblyDepthParams& assemblyDepthParams()
{
    static AssemblyDepthParams params;
    return params;
}

double log10LowCountProbability(int trials, int pruneFactor, double log10p)
{
    // A count above the trials has no probability (a NaN term, which the
    // sum keeps): say so at once instead of after pruneFactor terms, so that
    // the depth search below pays nothing for the depths under the factor.
    if (pruneFactor > trials + 1)
        return std::numeric_limits<double>::quiet_NaN();
    double sum = log10BinomialProbability(trials, 0, log10p);
    for (int i = 1; i < pruneFactor; ++i)
        sum = approxSumLog10(sum, log10BinomialProbability(trials, i, log10p));
    return sum;
}

void setAssemblyDepthParams(int minKmer, int pruneFactor, double af, double missRate, int readLen,
                            AssemblyDepthParams& params)
{
    params.af = af;
    params.missRate = missRate;
    params.log10MissRate = std::log10(missRate);
    const double p = std::log10(af * (readLen - minKmer) / readLen);
    // A k-mer that no read can carry (p not below 0 or not a number) never
    // becomes safe: the depth search stops at a bound instead of looping.
    const int maxDepth = 1000000;
    int d = 10;
    while (d < maxDepth && !(log10LowCountProbability(d, pruneFactor, p) < params.log10MissRate))
        d += 5;
    params.minSafeDepth = d;
    // Once the normal distribution function rounds to 1 no larger z can do
    // better, which ends the search for miss rates below double precision.
    double z = 3.0;
    for (;;) {
        const double cdf = 0.5 * std::erfc(-z / std::sqrt(2.0));
        if (cdf > 1 - missRate || cdf >= 1.0)
            break;
        z += 0.2;
    }
    params.zScore = z;
}

int lowCountQuantile(int n, double p, double c, double z)
{
    const double lambda = n * p;
    if (lambda < 100) {
        // c / e^-lambda against the running sum of lambda^k / k!; the sum
        // converges, so a c it can never reach stops at a bound.
        const double target = c / std::exp(-lambda);
        double term = 1, sum = 1;
        int k = 0;
        while (sum < target && k < 100000) {
            ++k;
            term *= lambda / k;
            const double next = sum + term;
            if (next == sum)
                break;
            sum = next;
        }
        return k;
    }
    return static_cast<int>(lambda - z * std::sqrt(lambda * (1 - p)));
}
