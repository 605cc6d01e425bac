#ifndef ALGO_CNV_PANELOFNORMALS_H
#define ALGO_CNV_PANELOFNORMALS_H

// A panel of normals: the systematic coverage noise that normal samples
// share, from the singular value decomposition of their log-normalised
// targets x samples matrix. The reduced panel (leading left singular
// vectors scaled by their singular values, one column per eigen-sample) and
// its pseudo-inverse serve tangent normalisation (tangent.h); the full
// pseudo-inverse, the target lists, factors and variances are kept for the
// panel file. TargetWeightMatrix::createPanelOfNormals builds the numeric
// part; the CNV algorithm completes the rest.

#include <memory>
#include <vector>

#include "algo/cnv/matrix.h"
#include "algo/cnv/targetweightmatrix.h"

class PanelOfNormals {
public:
    // Adopts the arrays: pinv n x m, singular values p, reduced m x k, its
    // pseudo-inverse k x m (all column-major); `targets` becomes rawTargets.
    PanelOfNormals(int m, int n, int p, int k, std::unique_ptr<double[]> pinv, std::unique_ptr<double[]> singular,
                   std::unique_ptr<double[]> reduced, std::unique_ptr<double[]> reducedPinv,
                   const std::vector<const IntervalEntry*>& targets);
    PanelOfNormals() {}
    virtual ~PanelOfNormals() {}

    int numTargets = 0;
    int numSamples = 0;
    // -1 for a panel loaded from a file without singular values.
    int numSingularValues = 0;
    int numEigenSamples = 0;
    std::unique_ptr<ColumnMajorMatrix> logNormalsPinv;    // n x m
    std::vector<double> singularValues;                   // p
    std::unique_ptr<ColumnMajorMatrix> reducedPanel;      // m x k
    std::unique_ptr<ColumnMajorMatrix> reducedPanelPinv;  // k x m
    std::vector<double> targetVariances;                  // m
    std::vector<const IntervalEntry*> rawTargets;
    std::vector<double> targetFactors;
    std::unique_ptr<TargetWeightMatrix> normalizedCounts;
    std::unique_ptr<TargetWeightMatrix> logNormals;
    double version = 6.0;
    // Records of a panel read from a file (rawTargets point into it).
    std::shared_ptr<TargetRecordStore> recordStore;
};

#endif
