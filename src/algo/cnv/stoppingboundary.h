#ifndef ALGO_CNV_STOPPINGBOUNDARY_H
#define ALGO_CNV_STOPPINGBOUNDARY_H

// The two devices that keep the permutation test of a split affordable: an
// analytic tail probability of the maximal statistic over long arcs (the
// hybrid test permutes only short arcs), and the sequential boundary at
// which the permutations stop early.
//
// The boundary depends on (nperm, alpha, eta): one table per parameter set,
// built once and kept for the process under a lock, so two algorithms
// segmenting at once with other parameters each read their own.

#include <vector>

// The tail probability for the square root b of a segment's statistic.
double tailProbability(double b, double delta, int n, int ngrid, double tol);

// For m = floor(nperm alpha) + 1, m (m + 1) / 2 entries in m blocks: block j
// (j = 1..m) starts at j (j - 1) / 2 and holds the permutation counts at
// which j exceedances stop the test. Valid for the process.
const std::vector<int>& stoppingBoundary(int nperm, double alpha, double eta);

// One block of the boundary for `level`; returns its approximate crossing
// probability.
double boundaryExceedance(int nperm, int j, int* block, double level);
// The smallest number of permutations after which seeing no more than i of
// the j exceedances has probability at most `level`, searched in (lo, hi].
int boundaryPosition(int lo, int hi, int j, int nperm, int i, double level);

#endif
