/*
 * Condenses the draws of a parameter into a mode, an interval and deciles. summarizePosterior
 * checks its input, takes the mode from posteriorMode, which has the Brent search evaluate
 * kernelDensityAt, then the deciles, and last slides a window over a sorted copy. The functions
 * share no state and leave the caller's draws unchanged.
 */
#include "algo/cnv/tncnv/posteriorsummary.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "algo/cnv/tncnv/brentoptimizer.h"
#include "algo/cnv/orderstats.h"

double kernelDensityAt(double x, const std::vector<double>& data, double bandwidth)
{
    // The logarithm of the constant factor goes into the exponent, so each draw costs a single
    // exp.
    const double norm = 0.9189385332046727 + std::log(bandwidth);
    const double scale = 2 * bandwidth * bandwidth;
    double sum = 0;
    for (double d : data)
        sum += std::exp(-(x - d) * (x - d) / scale - norm);
    return sum / static_cast<double>(data.size());
}

double posteriorMode(const std::vector<double>& draws)
{
    const double n = static_cast<double>(draws.size());
    double sum = 0, smallest = std::numeric_limits<double>::infinity(), largest = -smallest;
    for (double d : draws) {
        sum += d;
        smallest = std::min(smallest, d);
        largest = std::max(largest, d);
    }
    const double mean = sum / n;
    double squares = 0, deviations = 0;
    for (double d : draws) {
        squares += (d - mean) * (d - mean);
        deviations += d - mean;
    }
    // In exact arithmetic the deviations sum to zero; subtracting their square over n corrects for
    // the rounding error in the mean.
    const double sd = std::sqrt((squares - deviations * deviations / n) / (n - 1));
    // One draw gives sd NaN: its value is the mode.
    if (std::fabs(sd) < 1e-10 || std::isnan(mean) || draws.size() == 1)
        return mean;
    // For 32 draws, 32^-0.2 is 0.5, so the bandwidth is 0.53 sd.
    const double bandwidth = 1.06 * sd * std::pow(n, -0.2);
    const BrentOptimizer optimizer(100, 0.01, 0.01 * (largest - smallest));
    return optimizer
        .optimize([&](double x) { return kernelDensityAt(x, draws, bandwidth); }, false, smallest, largest, mean)
        .first;
}

std::array<double, 9> computeDeciles(const std::vector<double>& data)
{
    if (data.empty())
        throw std::invalid_argument("Cannot get percentile for zero-length dataset.");
    std::vector<double> copy(data);
    std::array<double, 9> out;
    for (int k = 0; k < 9; ++k) {
        // Refilled each time, so every percentile starts from the data in its original order.
        copy.assign(data.begin(), data.end());
        out[static_cast<size_t>(k)] = percentileOf(copy.data(), static_cast<int>(copy.size()), true, 10.0 * (k + 1));
    }
    return out;
}

PosteriorSummary summarizePosterior(const std::vector<double>& draws, double alpha)
{
    if (draws.empty())
        throw std::invalid_argument("Cannot get posterior for zero-length dataset.");
    // Written as a negation so that a NaN alpha is rejected too.
    if (!(alpha > 0 && alpha < 1))
        throw std::invalid_argument("Alpha should be within 0 and 1.");
    PosteriorSummary summary;
    summary.mode = posteriorMode(draws);
    summary.deciles = computeDeciles(draws);
    // A NaN draw makes the mode NaN, and returning here keeps it away from std::sort, whose
    // ordering it would break.
    if (std::isnan(summary.mode)) {
        summary.lower = summary.upper = summary.mode;
        return summary;
    }
    std::vector<double> s(draws);
    std::sort(s.begin(), s.end());
    const size_t n = s.size();
    // The distance between a window's end indices: 10 draws and alpha 0.25 give floor(7.5) = 7, so
    // windows of 8 draws starting at 0, 1 and 2.
    const size_t k = static_cast<size_t>(std::floor((1 - alpha) * static_cast<double>(n)));
    summary.lower = s[0];
    summary.upper = s[n - 1];
    double width = summary.upper - summary.lower;
    for (size_t i = 0; i + k < n; ++i) {
        if (s[i + k] - s[i] < width) {
            summary.lower = s[i];
            summary.upper = s[i + k];
            width = s[i + k] - s[i];
        }
    }
    return summary;
}
