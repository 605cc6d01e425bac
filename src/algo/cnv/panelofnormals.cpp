#include "algo/cnv/panelofnormals.h"

#include <cmath>
#include <stdexcept>

#include "algo/cnv/cnvnative.h"
#include "algo/cnv/svdmatrix.h"
#include "base/outputstage.h"

PanelOfNormals::PanelOfNormals(int m, int n, int p, int k, std::unique_ptr<double[]> pinv,
                               std::unique_ptr<double[]> singular, std::unique_ptr<double[]> reduced,
                               std::unique_ptr<double[]> reducedPinv, const std::vector<const IntervalEntry*>& targets)
    : numTargets(m), numSamples(n), numSingularValues(p), numEigenSamples(k),
      logNormalsPinv(new ColumnMajorMatrix(n, m, std::move(pinv))), singularValues(singular.get(), singular.get() + p),
      reducedPanel(new ColumnMajorMatrix(m, k, std::move(reduced))),
      reducedPanelPinv(new ColumnMajorMatrix(k, m, std::move(reducedPinv))), rawTargets(targets)
{}

std::unique_ptr<PanelOfNormals> TargetWeightMatrix::createPanelOfNormals(int requested) const
{
    const char* const kSvdText = "Failed to perform SVD on the target coverage matrix.";
    const char* const kPinvText = "Failed to calculate pseudo-inverse.";
    std::unique_ptr<double[]> a = toColumnMajorArray();
    svdMatrix full(rows, cols);
    if (!full.decompose(a.get(), 'S', 'S', false) || !(std::fabs(full.S[0]) >= 1e-9))
        throw std::runtime_error(kSvdText);
    if (!full.pseudoInverse())
        throw std::runtime_error(kPinvText);
    a.reset();
    full.VT.reset();
    if (!full.reduce(requested))
        throw std::runtime_error("Failed to get low rank target weight matrix.");
    svdMatrix reduced(rows, full.k);
    if (!reduced.decompose(full.reduced.get(), 'S', 'S', true) || !(std::fabs(reduced.S[0]) >= 1e-9))
        throw std::runtime_error(kSvdText);
    if (!reduced.pseudoInverse())
        throw std::runtime_error(kPinvText);
    return std::unique_ptr<PanelOfNormals>(new PanelOfNormals(rows, cols, full.p, full.k, std::move(full.pinv),
                                                              std::move(full.S), std::move(full.reduced),
                                                              std::move(reduced.pinv), targets));
}

PanelOfNormals::PanelOfNormals(const std::string& path)
{
    cnvNative().loadPanel(*this, path);
}

void PanelOfNormals::saveFile(const std::string& path) const
{
    const CnvNative& native = cnvNative();
    StagedOutput staged(path);
    native.savePanel(*this, staged.name());
    staged.complete();
}

void PanelOfNormals::dump(const std::string& prefix) const
{
    static const std::vector<std::string> none;
    static const std::vector<const IntervalEntry*> noTargets;
    logNormalsPinv->writeMatrixTable(prefix + "_inverse.txt", "", none);
    reducedPanel->writeMatrixTable(prefix + "_reduced_counts.txt", "", none);
    reducedPanelPinv->writeMatrixTable(prefix + "_reduced_counts_inverse.txt", "", none);
    writeValueList(prefix + "_singular.txt", singularValues.data(), numSingularValues > 0 ? numSingularValues : 0);
    writeValueList(prefix + "_targetVar.txt", targetVariances.data(), static_cast<int>(targetVariances.size()));
    writeValueList(prefix + "_targetFactor.txt", targetFactors.data(), static_cast<int>(targetFactors.size()));
    writeTargetList(prefix + "_logNormTargetList.txt", logNormals ? logNormals->targets : noTargets);
    writeTargetList(prefix + "_rawTargetList.txt", rawTargets);
    writeTargetList(prefix + "_targetList.txt", normalizedCounts ? normalizedCounts->targets : noTargets);
}
