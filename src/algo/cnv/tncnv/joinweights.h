#ifndef ALGO_CNV_JOINWEIGHTS_H
#define ALGO_CNV_JOINWEIGHTS_H

// The evidence that decides to which neighbour a joint segment is joined:
// a pair of weights (left, right), the larger side winning. The allele-
// fraction evidence is AllelicFraction::alleleFractionWeights; these are
// the copy-ratio and distance evidence and the statistics under them.

#include <utility>
#include <vector>

#include "algo/cnv/tncnv/segmentunion.h"

// The median of all differences x - y (the mean of the two middle ones for
// an even count), found by selection over the implicit sorted matrix of
// differences in O(|X| + |Y|) memory. NaN when either sample is empty.
double hodgesLehmannShift(std::vector<double> x, std::vector<double> y);

// The two-sample Kolmogorov-Smirnov statistic, each value's rank in the
// other sample found by a binary search (with ties, wherever the search
// first meets an equal value). 0 when both are empty.
double ksStatistic(std::vector<double> x, std::vector<double> y);

// From the shifts left-middle and middle-right: (0.5, 0.5) for no shift,
// all to the smaller shift when the middle lies beyond both, else each
// side the other's share.
std::pair<double, double> shiftWeights(std::vector<double> a, std::vector<double> b, std::vector<double> c);

// The shifts of the three records' copy-ratio values; (-1, -1) when a
// record has no target.
std::pair<double, double> copyRatioWeights(const SegmentUnion& left, const SegmentUnion& middle,
                                           const SegmentUnion& right);

// The nearer neighbour weighs more: (gR, gL) / (gL + gR) for the gaps
// gL = middle.start - left.end + 1 and gR = right.start - middle.end + 1.
std::pair<double, double> distanceWeights(const SegmentUnion& left, const SegmentUnion& middle,
                                          const SegmentUnion& right);

#endif
