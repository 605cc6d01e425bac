#ifndef BASE_PORTABLELOG_H
#define BASE_PORTABLELOG_H

// The natural logarithm computed the same way on every platform: the
// classic freely distributable math library's algorithm (reduction to
// [sqrt(2)/2, sqrt(2)] by the exponent, then a degree-14 polynomial in
// s = f / (2 + f)), in plain double arithmetic without fused operations.
// The C library's `log` may round the last bit differently, and a seeded
// Gaussian stream (JavaUtil::Random::nextGaussian) must give the same bits
// wherever it runs. Used by the generator and by nothing on a hot path.

namespace portable {

// ln(x): -inf for +-0, NaN below 0 and for NaN, +inf for +inf.
double log(double x);

}  // namespace portable

#endif
