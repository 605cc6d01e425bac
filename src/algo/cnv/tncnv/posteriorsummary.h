#ifndef ALGO_CNV_POSTERIORSUMMARY_H
#define ALGO_CNV_POSTERIORSUMMARY_H

// Summaries of the draws of one model parameter: the posterior mode (the
// maximum of a Gaussian kernel density of the draws), the narrowest
// interval holding a 1 - alpha share of them, and the deciles.

#include <array>
#include <vector>

struct PosteriorSummary {
    double mode;
    double lower;
    double upper;
    std::array<double, 9> deciles;  // the 10th, 20th, ..., 90th percentiles
};

// The mean over `data` of the normal densities with mean d and standard
// deviation `bandwidth` at x.
double kernelDensityAt(double x, const std::vector<double>& data, double bandwidth);

// The maximum of the kernel density of the draws with the normal reference
// bandwidth 1.06 sd n^-0.2, searched between the smallest and the largest
// draw from their mean; the mean itself when the draws hardly spread (or
// hold a NaN, which gives NaN).
double posteriorMode(const std::vector<double>& draws);

// The percentiles 10, 20, ..., 90 (percentileOf). Throws
// std::invalid_argument "Cannot get percentile for zero-length dataset."
std::array<double, 9> computeDeciles(const std::vector<double>& data);

// Mode, the first narrowest window of floor((1 - alpha) n) + 1 sorted draws,
// deciles; with a NaN mode the bounds are NaN too. Throws
// std::invalid_argument "Cannot get posterior for zero-length dataset." or
// "Alpha should be within 0 and 1."
PosteriorSummary summarizePosterior(const std::vector<double>& draws, double alpha);

#endif
