/*
 * Builds a panel from a log-normalised matrix by two decompositions, and moves panels to and from
 * files. The first decomposition covers the whole matrix and gives the full pseudo-inverse, the
 * singular values and the reduced panel; the second covers that reduced panel and gives its
 * pseudo-inverse. Arrays are handed from step to step by moving them, so the steps depend on their
 * order, and a failed step throws before a panel exists.
 */
#include "algo/cnv/panelofnormals.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "algo/cnv/cnvnative.h"
#include "algo/cnv/svdmatrix.h"
#include "base/outputstage.h"

// The singular values are copied, so `singular` must hold at least p of them; the matrices take
// over their arrays. Factors, variances, normalizedCounts and logNormals stay empty.
PanelOfNormals::PanelOfNormals(int m, int n, int p, int k, std::unique_ptr<double[]> pinv,
                               std::unique_ptr<double[]> singular, std::unique_ptr<double[]> reduced,
                               std::unique_ptr<double[]> reducedPinv, const std::vector<const IntervalEntry*>& targets)
    : numTargets(m), numSamples(n), numSingularValues(p), numEigenSamples(k),
      logNormalsPinv(new ColumnMajorMatrix(n, m, std::move(pinv))), singularValues(singular.get(), singular.get() + p),
      reducedPanel(new ColumnMajorMatrix(m, k, std::move(reduced))),
      reducedPanelPinv(new ColumnMajorMatrix(k, m, std::move(reducedPinv))), rawTargets(targets)
{}

namespace {

const char* const kSvdText = "Failed to perform SVD on the target coverage matrix.";

// The decomposition's failure with its cause: the step alone ("Failed to
// perform SVD...") told the user nothing to mend.
[[noreturn]] void failSvd(const std::string& cause)
{
    throw std::runtime_error(std::string(kSvdText) + "\n" + cause);
}

// A value that is no number would make the decomposition fail, or fill the
// panel with NaN.
void requireFiniteMatrix(const TargetWeightMatrix& m)
{
    for (int i = 0; i < m.rows; ++i) {
        const double* r = m.row(i);
        for (int j = 0; j < m.cols; ++j)
            if (!std::isfinite(r[j])) {
                // A missing name is replaced by the position counted from 1: with no sample names,
                // column 0 is reported as sample 1.
                const size_t row = static_cast<size_t>(i), col = static_cast<size_t>(j);
                const std::string target = row < m.targets.size() ? m.targets[row]->name : std::to_string(i + 1);
                const std::string sample = col < m.sampleNames.size() ? m.sampleNames[col] : std::to_string(j + 1);
                char value[32];
                snprintf(value, sizeof(value), "%g", r[j]);
                failSvd("The log-normalised coverage of target " + target + " in sample " + sample + " is " + value +
                        ", which no decomposition takes");
            }
    }
}

void requireDecomposed(const svdMatrix& svd, bool decomposed)
{
    // Convergence is tested first, because S[0] means nothing after a failed run.
    if (!decomposed)
        failSvd("LAPACK's dgesvd did not converge (info " + std::to_string(svd.info) + ")");
    // Written as a negated >= so that NaN fails too.
    if (!(std::fabs(svd.S[0]) >= 1e-9)) {
        char largest[32];
        snprintf(largest, sizeof(largest), "%g", svd.S[0]);
        failSvd(std::string("Every value of the log-normalised coverage is 0 (its largest singular value is ") +
                largest +
                "): the normals' coverage does not vary between targets and samples, so there is no noise for a "
                "panel to learn");
    }
}

}  // namespace

std::unique_ptr<PanelOfNormals> TargetWeightMatrix::createPanelOfNormals(int requested) const
{
    const char* const kPinvText = "Failed to calculate pseudo-inverse.";
    requireFiniteMatrix(*this);
    // LAPACK wants column-major order and may overwrite its input, so it works on a copy and this
    // matrix stays as it was.
    std::unique_ptr<double[]> a = toColumnMajorArray();
    svdMatrix full(rows, cols);
    requireDecomposed(full, full.decompose(a.get(), 'S', 'S', false));
    if (!full.pseudoInverse())
        throw std::runtime_error(kPinvText);
    // The steps below read neither array, so both go before the second decomposition takes its
    // memory.
    a.reset();
    full.VT.reset();
    if (!full.reduce(requested))
        throw std::runtime_error("Failed to get low rank target weight matrix.");
    // This must follow reduce, which supplies the k columns and the array that the second
    // decomposition works on.
    svdMatrix reduced(rows, full.k);
    // full.reduced becomes the panel's reducedPanel below, so its values must come through this
    // call intact.
    requireDecomposed(reduced, reduced.decompose(full.reduced.get(), 'S', 'S', true));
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
    // An exception here skips complete().
    native.savePanel(*this, staged.name());
    staged.complete();
}

void PanelOfNormals::dump(const std::string& prefix) const
{
    // Empty lists for what a panel may lack: normalizedCounts and logNormals can be null, while
    // the three matrices are dereferenced unchecked and must be there.
    static const std::vector<std::string> none;
    static const std::vector<const IntervalEntry*> noTargets;
    logNormalsPinv->writeMatrixTable(prefix + "_inverse.txt", "", none);
    reducedPanel->writeMatrixTable(prefix + "_reduced_counts.txt", "", none);
    reducedPanelPinv->writeMatrixTable(prefix + "_reduced_counts_inverse.txt", "", none);
    // The count of -1 for a file without singular values becomes 0, so an empty list is written.
    writeValueList(prefix + "_singular.txt", singularValues.data(), numSingularValues > 0 ? numSingularValues : 0);
    writeValueList(prefix + "_targetVar.txt", targetVariances.data(), static_cast<int>(targetVariances.size()));
    writeValueList(prefix + "_targetFactor.txt", targetFactors.data(), static_cast<int>(targetFactors.size()));
    writeTargetList(prefix + "_logNormTargetList.txt", logNormals ? logNormals->targets : noTargets);
    writeTargetList(prefix + "_rawTargetList.txt", rawTargets);
    writeTargetList(prefix + "_targetList.txt", normalizedCounts ? normalizedCounts->targets : noTargets);
}
