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
#include <string>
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
    // Loads the panel file at `path` (through the copy-number module).
    // Throws std::invalid_argument "Failed to open Panel of Normals input
    // file." or std::runtime_error naming what could not be loaded.
    explicit PanelOfNormals(const std::string& path);
    virtual ~PanelOfNormals() {}

    // Writes the panel file under a staged name and puts it at `path` once
    // whole: a failed run leaves no panel, and an old one stays.
    void saveFile(const std::string& path) const;
    // The panel as nine text files PREFIX_inverse.txt, _reduced_counts.txt,
    // _reduced_counts_inverse.txt, _singular.txt, _targetVar.txt,
    // _targetFactor.txt, _logNormTargetList.txt, _rawTargetList.txt and
    // _targetList.txt.
    void dump(const std::string& prefix) const;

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
