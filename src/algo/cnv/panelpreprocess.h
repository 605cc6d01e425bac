#ifndef ALGO_CNV_PANELPREPROCESS_H
#define ALGO_CNV_PANELPREPROCESS_H

// The first cleaning of the read counts of all samples before a panel of
// normals is built (the rest is TargetWeightMatrix::preprocessForPanel).

#include <vector>

#include "algo/cnv/targetweightmatrix.h"

// Rounds every value (three decimals from 1 up, four significant digits
// below), removes the targets whose median lies below the p-th percentile
// of the target medians, and divides every target by its median. Returns
// those medians (the target factors), one per remaining target.
std::vector<double> normalizeByTargetFactors(TargetWeightMatrix& matrix, double p);

// The rounding of normalizeByTargetFactors for one value.
double roundForPanel(double x);

#endif
