#ifndef ALGO_CNV_SLICESAMPLING_H
#define ALGO_CNV_SLICESAMPLING_H

// Random draws of the TNcnv models: exponential deviates from the 48-bit
// generator (JavaUtil::Random, whose streams the models must reproduce) and
// univariate slice sampling of a log density with stepping out by doubling
// and shrinking. The samplers are templates over the log density (a
// callable from double to double that may return -inf), so a draw
// allocates nothing.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "base/javarandom.h"

// The table of algorithm SA: q_k = sum over j <= k of ln2^j / j!, up to
// the first value not below 1 (16 values in double arithmetic, the last
// exactly 1.0). Built once, never changed.
const std::vector<double>& exponentialTable();

namespace exponential_detail {

constexpr double kLn2 = 0.6931471805599453;  // the table's first value

// a after k doublings of the uniform: k additions of ln 2, summed in that
// order (not k * ln 2) so the value is the one a loop of additions gives.
struct Offsets {
    double a[65];
    constexpr Offsets() : a()
    {
        for (int k = 1; k < 65; ++k)
            a[k] = a[k - 1] + kLn2;
    }
};
inline constexpr Offsets offsets{};

// The rarer branch of the draw: u above ln 2 takes more uniforms.
double tail(double mean, double a, double u, JavaUtil::Random& generator);

}  // namespace exponential_detail

// An exponential deviate with the given mean (algorithm SA of Ahrens and
// Dieter), from one or more uniforms of `generator`. Inline, with its rarer
// branch out of line: the slice sampler takes one per draw
// (bench/cnv/tools.sh).
inline double nextExponential(double mean, JavaUtil::Random& generator)
{
    double u = generator.nextDouble();
    // A uniform of exactly 0 would double forever: it stands for the
    // smallest one the generator gives, 2^-53.
    if (u == 0)
        u = 1.0 / 9007199254740992.0;
    // Doubling u until it reaches 1/2 only moves its binary exponent: set
    // the exponent to that of [1/2, 1) and count the doublings from the old
    // one, without a loop whose exit the branch predictor cannot guess. u is
    // at least 2^-53, so it is a normal number.
    uint64_t bits;
    std::memcpy(&bits, &u, sizeof bits);
    const int doublings = 1022 - static_cast<int>((bits >> 52) & 0x7ff);
    bits = (bits & ~(uint64_t{0x7ff} << 52)) | (uint64_t{1022} << 52);
    std::memcpy(&u, &bits, sizeof u);
    const double a = exponential_detail::offsets.a[doublings];
    u = 2 * u - 1;
    if (u <= exponential_detail::kLn2)
        return mean * (a + u);
    return exponential_detail::tail(mean, a, u, generator);
}

// One draw from the density exp(logDensity) restricted to (xmin, xmax),
// starting at x0 (clamped into the range) with the initial slice width
// `width`. The generator gives, in order: the exponential of the slice
// level, the uniform placing the first interval, one boolean per doubling
// (at most 16) and one uniform per candidate (after 100 rejections the
// last candidate is taken). The draw lies in [xmin + 1e-10, xmax - 1e-10].
template <class LogDensity>
double sliceSample(JavaUtil::Random& generator, LogDensity&& logDensity, double xmin, double xmax, double x0,
                   double width)
{
    const double lo = xmin + 1e-10, hi = xmax - 1e-10;
    const double x = std::min(hi, std::max(lo, x0));
    const double level = logDensity(x) - nextExponential(1.0, generator);
    const double minusInf = -std::numeric_limits<double>::infinity();
    double left = x - generator.nextDouble() * width;
    double right = left + width;
    double fLeft = left > xmin ? logDensity(left) : minusInf;
    double fRight = right < xmax ? logDensity(right) : minusInf;
    for (int k = 0; k < 16 && (fLeft > level || fRight > level); ++k) {
        if (generator.nextBoolean()) {
            left -= right - left;
            fLeft = left > xmin ? logDensity(left) : minusInf;
        } else {
            right += right - left;
            fRight = right < xmax ? logDensity(right) : minusInf;
        }
    }
    double c = left + generator.nextDouble() * (right - left);
    for (int k = 0; k < 100; ++k) {
        if (c > xmin && c < xmax && logDensity(c) > level)
            break;
        if (c < x)
            left = c;
        else
            right = c;
        c = left + generator.nextDouble() * (right - left);
    }
    return std::min(hi, std::max(lo, c));
}

// A slice width from the curvature at x: sqrt(-1/s) for the second
// difference s with step min(|x|/2, 1e-6) when s < 0, else |x|/10 (also
// when s is NaN, as at x = 0, where the width is 0).
template <class LogDensity>
double estimateSliceWidth(LogDensity&& logDensity, double x)
{
    const double h = std::min(std::fabs(x) / 2, 1e-6);
    const double f1 = logDensity(x + h);
    const double f0 = logDensity(x);
    const double f2 = logDensity(x - h);
    const double s = (f1 - 2 * f0 + f2) / (h * h);
    return s < 0 ? std::sqrt(-1 / s) : std::fabs(x) / 10;
}

#endif
