#ifndef ALGO_CNV_TANGENT_H
#define ALGO_CNV_TANGENT_H

// Tangent normalisation: a sample's counts become log2 ratios to its mean
// coverage, centred on its median, less their projection onto a panel of
// normals' reduced panel; what is left is the log2 copy ratio per target
// that segmentation works on. While a panel is built the same runs on the
// normals themselves, and checkSuspiciousSamples looks for normals whose
// result still drifts along a contig.
//
// The input's rows must be the panel's log-normalised targets in the
// panel's order, its values counts divided by the panel's target factors.

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/matrix.h"
#include "algo/cnv/panelofnormals.h"
#include "algo/cnv/targetweightmatrix.h"

struct TangentResult {
    std::unique_ptr<RowMajorMatrix> tangentNormalized;  // targets x samples
    std::unique_ptr<RowMajorMatrix> betaHats;           // eigen-samples x samples
    std::unique_ptr<TargetWeightMatrix> sampleCounts;   // the input; names rows and columns
    std::unique_ptr<TargetWeightMatrix> preTangent;     // centred log2 ratios

    // PREFIX.tn.tsv always; PREFIX.betaHats.txt and PREFIX.preTangent.txt
    // at debug level 1 and up. Throws std::runtime_error when a file cannot
    // be written.
    void write(const std::string& prefix) const;
    void destroy();
};

// Throws std::invalid_argument "Invalid matrix dimension." when the sample
// has another number of targets than the panel.
std::unique_ptr<TangentResult> tangentNormalize(const TargetWeightMatrix& sample, const PanelOfNormals& panel);

// The names of the samples whose tangent-normalised coverage drifts: in a
// run of at least 4 targets of one contig, the median of 2^v over a quarter
// of the run differs by 0.12 or more from that of the whole run over every
// sample. Each is reported once (a line on standard error), in the order
// found.
std::vector<std::string> checkSuspiciousSamples(const TangentResult& result);

#endif
