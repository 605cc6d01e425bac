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
#include <limits>
#include <vector>

#include "base/javarandom.h"

// The table of algorithm SA: q_k = sum over j <= k of ln2^j / j!, up to
// the first value not below 1 (16 values in double arithmetic, the last
// exactly 1.0). Built once, never changed.
const std::vector<double>& exponentialTable();

// An exponential deviate with the given mean (algorithm SA of Ahrens and
// Dieter), from one or more uniforms of `generator`.
double nextExponential(double mean, JavaUtil::Random& generator);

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
