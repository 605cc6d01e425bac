#ifndef ALGO_CNV_ORDERSTATS_H
#define ALGO_CNV_ORDERSTATS_H

// Order statistics of plain arrays of doubles for the copy-number code:
// medians and percentiles by randomised selection (quickselect) instead of
// sorting, and the sample standard deviation. The pivots come from a
// generator of the calling thread's own (the C library's `random` rule,
// seed 1), never from the process-wide `rand`: two algorithms finishing at
// once do not shift each other's draws. Without NaN the result is the same
// whatever pivots are drawn; an array holding a NaN gives NaN.
//
// The routines that select take `inPlace`: false works on a private copy
// and leaves the caller's array as it was; true reorders the caller's
// array (its order afterwards is unspecified).

#include <vector>

// Partitions a[left..right] around a[pivotIndex] and returns the pivot's
// final index p: nothing in left..p-1 is greater than a[p], nothing in
// p+1..right smaller. Throws std::invalid_argument "Failed to perform array
// partition." for a pivot index outside left..right.
int partitionArray(double* a, int left, int right, int pivotIndex);

// The k-th smallest (0-based) of a[left..end-1], reordering that stretch;
// NaN when the stretch holds one. A k outside the stretch throws as
// partitionArray does.
double selectKth(double* a, int left, int end, int k);

double medianOf(double* a, int n, bool inPlace);
double medianOfCopy(const double* a, int n);
// The median of the first n values.
double medianOfVector(const std::vector<double>& v, int n);

// The p-th percentile (p in percent) at the 1-based position (n + 1) p / 100
// of the sorted values, interpolated linearly, clamped to the minimum and
// the maximum.
double percentileOf(double* a, int n, bool inPlace, double p);
double percentileOfVector(const std::vector<double>& v, int n, double p);

// The sample standard deviation (n - 1 in the denominator): NaN for n = 1,
// 0 for n = 0.
double standardDeviation(const double* a, int n);

#endif
