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
// The table's second value, ln2 + ln2^2 / 2 (a test holds it to the table).
constexpr double kQ1 = kLn2 + kLn2 * kLn2 / 2;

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

// The generator's state after k steps from s is (s * multiplier[k] +
// increment[k]) mod 2^48, for k up to 6: the states of the three uniforms
// the usual deviates take, each computed from the current state alone.
struct Jumps {
    uint64_t multiplier[7];
    uint64_t increment[7];
    constexpr Jumps() : multiplier(), increment()
    {
        multiplier[0] = 1;
        for (int k = 1; k < 7; ++k) {
            multiplier[k] = (multiplier[k - 1] * 0x5DEECE66DULL) & ((1ULL << 48) - 1);
            increment[k] = (increment[k - 1] * 0x5DEECE66DULL + 11) & ((1ULL << 48) - 1);
        }
    }
};
inline constexpr Jumps jumps{};

inline uint64_t stateAfter(uint64_t state, int k)
{
    return (state * jumps.multiplier[k] + jumps.increment[k]) & ((1ULL << 48) - 1);
}

// The 53 bits of nextDouble from the two states it steps through.
inline uint64_t doubleBits(uint64_t first, uint64_t second)
{
    return ((first >> 22) << 27) + (second >> 21);
}

// u <= ln 2 exactly when u * 2^52, an integer here, is at most this: ln 2
// is an odd multiple of 2^-53, so ln 2 * 2^52 lies halfway between two
// integers and the test is exact.
constexpr uint64_t kLn2Fraction = static_cast<uint64_t>(kLn2 * 4503599627370496.0);

// The deviate from a first uniform of exactly 0 (once in 2^53 draws).
double zeroUniform(double mean, JavaUtil::Random& generator);

// The rarest branch of the draw: u above q[1] takes more uniforms than two,
// from `generator`, whose state follows the first three uniforms.
double longTail(double mean, double a, double u, double umin, JavaUtil::Random& generator);

}  // namespace exponential_detail

// An exponential deviate with the given mean (algorithm SA of Ahrens and
// Dieter), from one or more uniforms of `generator`: the first uniform u
// doubled until it reaches 1/2 (a gains ln 2 each time), then 2u - 1; below
// ln 2 the deviate is mean (a + u); else the least of further uniforms, one
// more for each table value u passes, gives mean (a + umin ln 2).
//
// The slice sampler takes one per draw, so this is built for speed
// (bench/cnv/tools.sh) with the same uniforms and states as the plain loop
// (the transcription tests): the three uniforms of the two usual outcomes
// are computed at once from the current state, and the outcome chosen
// without a branch the predictor cannot guess (u below ln 2 in 69 % of
// draws). The doublings are the leading zeros of the uniform's 53 bits, and
// 2u - 1 after them is those bits shifted up without the leading one, the
// same exact value as the doubling loop's.
inline double nextExponential(double mean, JavaUtil::Random& generator)
{
    using namespace exponential_detail;
    const uint64_t s = generator.state;
    const uint64_t bits = doubleBits(stateAfter(s, 1), stateAfter(s, 2));
    // A uniform of exactly 0 would double forever: it stands for the
    // smallest one the generator gives, 2^-53 (in the rare branch).
    if (bits == 0)
        return zeroUniform(mean, generator);
    const int doublings = __builtin_clzll(bits) - 11;
    // u = fraction * 2^-52 exactly. The choice compares the integer, which
    // the next state waits for, and not its conversion.
    const uint64_t fraction = (bits << doublings) & ((1ULL << 52) - 1);
    const uint64_t isShort = 0 - static_cast<uint64_t>(fraction <= kLn2Fraction);
    generator.state = (stateAfter(s, 2) & isShort) | (stateAfter(s, 6) & ~isShort);
    const double u = static_cast<double>(fraction) * (1.0 / 4503599627370496.0);
    const double a = offsets.a[doublings];
    const double scale = 1.0 / 9007199254740992.0;
    const double first = static_cast<double>(doubleBits(stateAfter(s, 3), stateAfter(s, 4))) * scale;
    const double second = static_cast<double>(doubleBits(stateAfter(s, 5), stateAfter(s, 6))) * scale;
    const double umin = std::min(first, second);
    if (u > kQ1)
        return longTail(mean, a, u, umin, generator);
    // Bit masks, not a conditional, so the compiler selects without a branch.
    const double tail = umin * kLn2;
    uint64_t uBits, tailBits;
    std::memcpy(&uBits, &u, sizeof uBits);
    std::memcpy(&tailBits, &tail, sizeof tailBits);
    const uint64_t chosenBits = (uBits & isShort) | (tailBits & ~isShort);
    double chosen;
    std::memcpy(&chosen, &chosenBits, sizeof chosen);
    return mean * (a + chosen);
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
