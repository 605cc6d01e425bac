// CNV's finish: the read-count table in every mode, then a panel of normals
// built from the samples (panel mode) or the one sample normalised against
// a panel, segmented, called and written as a segment table (call mode).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/cnv/cnv/cnv.h"
#include "algo/cnv/cnvdebug.h"
#include "algo/cnv/panelpreprocess.h"
#include "algo/cnv/segmentfile.h"
#include "algo/cnv/segments.h"
#include "algo/cnv/tangent.h"
#include "base/errfmt.h"
#include "readdata/reference/fahandle.h"

namespace {

const char* const kNoSamplesLeft = "All samples are removed. No samples left to create Panel of Normals. Exiting...\n";
const char* const kNoTargetsLeft = "All targets are removed. No targets left to create Panel of Normals. Exiting...\n";

// "removing the samples with extreme medians (--outlier_median_sample_percentile
// 50) kept none of the 4 samples": the step, its option and what it kept.
std::string cleaningStep(const char* what, const char* option, double value, int kept, int before, const char* of)
{
    const std::string count = kept == 0 ? std::string("none") : std::to_string(kept);
    return formatMessage("removing the %s (--%s %g) kept %s of the %d %s", what, option, value, count.c_str(), before,
                         of);
}

// A panel needs samples and two targets or more: the values of one target,
// divided by each sample's median, are all 0 and hold no noise to learn.
// `step` says which step left too few.
void requirePanelMatrix(const TargetWeightMatrix& m, const std::string& step)
{
    const std::string detail = step.empty() ? std::string() : "CNV: " + step;
    if (m.cols == 0)
        throw std::runtime_error(kNoSamplesLeft + detail);
    if (m.rows == 0)
        throw std::runtime_error(kNoTargetsLeft + detail);
    if (m.rows == 1)
        throw std::runtime_error("CNV: one target is left to create the Panel of Normals: a panel needs two or more\n" +
                                 detail);
}

std::vector<double> targetDeviations(const TangentResult& tn, bool standardDeviation)
{
    std::unique_ptr<double[]> d = tn.tangentNormalized->rowDeviations(standardDeviation);
    return std::vector<double>(d.get(), d.get() + tn.tangentNormalized->rows);
}

// Tangent normalisation of `counts` on the targets the panel kept.
std::unique_ptr<TangentResult> normalizeOnPanelTargets(const TargetWeightMatrix& counts, const TargetWeightMatrix& kept,
                                                       const PanelOfNormals& panel)
{
    std::unique_ptr<TargetWeightMatrix> copy = counts.clone();
    copy->selectTargets(kept.targets);
    return tangentNormalize(*copy, panel);
}

// The lowest cutoff of two decimals whose neutral pool holds two targets or
// more, and the targets it pools; NaN when the segments hold fewer than two.
double poolingCutoff(const Segments& s, int* pooled)
{
    std::vector<double> levels;  // the log2 mean of each target's segment
    int always = 0;              // NaN means join whatever the cutoff
    for (const std::unique_ptr<Segment>& seg : s.segments) {
        double l = std::log2(seg->mean);
        if (std::isnan(l))
            always += seg->end - seg->start;
        else
            levels.insert(levels.end(), static_cast<size_t>(seg->end - seg->start), l);
    }
    *pooled = always;
    if (always >= 2 || levels.size() < static_cast<size_t>(2 - always))
        return std::nan("");
    std::sort(levels.begin(), levels.end());
    double level = levels[static_cast<size_t>(1 - always)];
    double cutoff = std::ceil(level * 100) / 100;
    if (!(cutoff > level))
        cutoff += 0.01;
    for (double l : levels)
        *pooled += l < cutoff;
    return cutoff;
}

// The calls' threshold is the spread of the neutral pool within
// neutral_threshold SDs of its mean: fewer than two targets there have
// none, and the threshold would be 0 (every segment a gain or a loss) or
// NaN (every segment neutral), which the segment table cannot show.
void refuseSpreadlessPool(const Segments& s, const Segments::NeutralPool& pool, const std::string& sample,
                          double outlierCutoff, double neutralThreshold)
{
    if (pool.size < 2) {
        int pooled = 0;
        double cutoff = poolingCutoff(s, &pooled);
        std::string fix = std::isnan(cutoff)
                              ? formatMessage("the sample's segments hold %d targets in all", pooled)
                              : formatMessage("the targets of the segments whose log2 mean ratio is below the cutoff "
                                              "form it; --outlier_cutoff %.2f pools %d",
                                              cutoff, pooled);
        THROW_ERROR(std::runtime_error,
                    "CNV: sample %s: the neutral pool of --outlier_cutoff %g holds %d targets, too few to estimate "
                    "its mean and spread\n%s\n",
                    sample.c_str(), outlierCutoff, pool.size, fix.c_str());
    }
    if (pool.kept < 2)
        THROW_ERROR(std::runtime_error,
                    "CNV: sample %s: %d of the %d targets of the neutral pool of --outlier_cutoff %g lie within "
                    "--neutral_threshold %g standard deviations of its mean, too few to estimate the spread the "
                    "segments are called against\nraise --neutral_threshold (2 by default), or --outlier_cutoff to "
                    "pool more targets\n",
                    sample.c_str(), pool.kept, pool.size, outlierCutoff, neutralThreshold);
}

}  // namespace

// Every column divided by its total. The total is summed exactly in 64 bits
// (a 32-bit sum wraps past two billion reads) and then taken in single
// precision; a sample without reads on the targets would give NaN columns.
void CNV::normalizeByTotals()
{
    for (int j = 0; j < counts->cols; ++j) {
        int64_t total = 0;
        for (int i = 0; i < counts->rows; ++i) {
            const double sum = static_cast<double>(total) + counts->get(i, j);
            // Tables hold counts up to 2^53 each: their sum may leave the
            // 64 bits it is kept in.
            if (sum >= 9.2e18)
                THROW_ERROR(std::runtime_error, "Sample %s has more reads on the targets than a 64-bit total holds.",
                            counts->sampleNames[static_cast<size_t>(j)].c_str());
            total = static_cast<int64_t>(sum);
        }
        if (counts->rows > 0 && total == 0)
            THROW_ERROR(std::runtime_error, "Sample %s has no reads on the targets.",
                        counts->sampleNames[static_cast<size_t>(j)].c_str());
        double divisor = static_cast<float>(total);
        for (int i = 0; i < counts->rows; ++i)
            counts->row(i)[j] /= divisor;
    }
    counts->invalidateCaches();
}

// Which cleaning step of preprocessForPanel left too few samples or targets
// for a panel; empty when none did.
std::string CNV::cleaningFailure(const TargetWeightMatrix::PanelCleaning& c) const
{
    if (c.samplesAfterZeros == 0)
        return cleaningStep("samples with too many zeros", "max_zero_sample_percentile", maxZeroSamplePercentile, 0,
                            c.samples, "samples");
    if (c.targetsAfterZeros >= 0 && c.targetsAfterZeros < 2 && c.targetsAfterZeros < c.targets)
        return cleaningStep("targets with too many zeros", "max_zero_target_percentile", maxZeroTargetPercentile,
                            c.targetsAfterZeros, c.targets, "targets");
    if (c.samplesAfterMedians == 0)
        return cleaningStep("samples with extreme medians", "outlier_median_sample_percentile",
                            outlierMedianSamplePercentile, 0, c.samplesAfterZeros, "samples");
    return std::string();
}

std::unique_ptr<TargetWeightMatrix> CNV::cleanedForPanel() const
{
    std::unique_ptr<TargetWeightMatrix> cleaned = counts->clone();
    const TargetWeightMatrix::PanelCleaning kept = cleaned->preprocessForPanel(
        maxZeroSamplePercentile, maxZeroTargetPercentile, outlierMedianSamplePercentile, truncatePercentile);
    requirePanelMatrix(*cleaned, cleaningFailure(kept));
    return cleaned;
}

void CNV::qcRound(const std::vector<double>& factors, int qcK)
{
    std::unique_ptr<TargetWeightMatrix> qcCounts = cleanedForPanel();
    fprintf(stderr, "Starting QC with %d eigen-samples.\n", qcK);
    std::unique_ptr<PanelOfNormals> qcPanel = qcCounts->createPanelOfNormals(qcK);
    fprintf(stderr, "SVD is done. Starting to apply PoN to calculate tangent normals.\n");
    std::unique_ptr<TangentResult> tn = normalizeOnPanelTargets(*counts, *qcCounts, *qcPanel);
    qcPanel->targetVariances = targetDeviations(*tn, true);
    fprintf(stderr, "Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n");
    std::vector<std::string> bad = checkSuspiciousSamples(*tn);
    if (cnvDebugLevel != 0) {
        qcPanel->logNormals = qcCounts->clone();
        qcPanel->normalizedCounts = counts->clone();
        qcPanel->targetFactors = factors;
        qcPanel->rawTargets = targets;
    }
    if (!bad.empty()) {
        fprintf(stderr, "%u sample columns are removed.\n", static_cast<unsigned>(bad.size()));
        for (const std::string& name : bad) {
            counts->removeSample(name);
            qcCounts->removeSample(name);
        }
    }
    if (cnvDebugLevel != 0) {
        fprintf(stderr, "Saving QC results into %s.\n", (outputPath + ".QC.*").c_str());
        qcCounts->writeMatrixTable(outputPath + ".QC.logNorm.txt", "", {});
        counts->writeMatrixTable(outputPath + ".QC.norm.txt", "", {});
        tn->write(outputPath + ".QC");
        qcPanel->dump(outputPath + ".QC");
    }
    if (counts->cols == 0)
        THROW_ERROR(std::runtime_error, "%sCNV: the QC round found all %u samples suspicious (--no_qc leaves it out)",
                    kNoSamplesLeft, static_cast<unsigned>(bad.size()));
}

void CNV::buildPanel()
{
    int qcK = std::min(20, std::min(counts->cols, counts->rows));
    const int targetsBefore = counts->rows;
    std::vector<double> factors = normalizeByTargetFactors(*counts, minMedianTargetPercentile);
    requirePanelMatrix(*counts, counts->rows < targetsBefore
                                    ? cleaningStep("targets with low medians", "min_median_target_percentile",
                                                   minMedianTargetPercentile, counts->rows, targetsBefore, "targets")
                                    : std::string());
    if (!noQc)
        qcRound(factors, qcK);
    std::unique_ptr<TargetWeightMatrix> qcCounts = cleanedForPanel();
    panel = qcCounts->createPanelOfNormals(numEigenSamples);
    fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
            panel->numEigenSamples);
    std::unique_ptr<TangentResult> tn = normalizeOnPanelTargets(*counts, *qcCounts, *panel);
    fprintf(stderr, "Calculating target variances.\n");
    panel->targetVariances = targetDeviations(*tn, false);
    panel->logNormals = std::move(qcCounts);
    panel->normalizedCounts = std::move(counts);
    panel->targetFactors = factors;
    panel->rawTargets = targets;
    fprintf(stderr, "Saving panel of normals to %s.\n", outputPath.c_str());
    if (cnvDebugLevel != 0) {
        panel->dump(outputPath);
        tn->write(outputPath);
    }
    panel->saveFile(outputPath);
}

void CNV::callSample(TargetWeightMatrix& matrix)
{
    matrix.selectTargets(panel->logNormals->targets);
    std::map<std::string, double> factorOf;
    const std::vector<const IntervalEntry*>& normalized = panel->normalizedCounts->targets;
    for (size_t i = 0; i < normalized.size() && i < panel->targetFactors.size(); ++i)
        factorOf.emplace(normalized[i]->name, panel->targetFactors[i]);
    for (int i = 0; i < matrix.rows; ++i) {
        auto found = factorOf.find(matrix.targets[static_cast<size_t>(i)]->name);
        // A panel whose factors miss one of its own targets is damaged.
        if (found == factorOf.end())
            THROW_ERROR(std::runtime_error, "The Panel of Normals has no target factor for target %s.",
                        matrix.targets[static_cast<size_t>(i)]->name.c_str());
        double* row = matrix.row(i);
        for (int j = 0; j < matrix.cols; ++j)
            row[j] /= found->second;
    }
    matrix.invalidateCaches();
    std::unique_ptr<TangentResult> tn = tangentNormalize(matrix, *panel);
    if (cnvDebugLevel != 0)
        matrix.writeTargetCountFile(outputPath + "fnt.txt");
    tn->write(outputPath);
    std::unique_ptr<double[]> values = tn->tangentNormalized->toColumnMajorArray();
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    settings->ref->getContigs(contigs, contigIndex);
    std::vector<std::string> contigNames;
    for (const Contig& c : contigs)
        contigNames.push_back(c.name);
    const int rows = tn->tangentNormalized->rows;
    for (size_t j = 0; j < sampleNames.size(); ++j) {
        Segments segments(tn->sampleCounts->targets, values.get() + j * static_cast<size_t>(rows));
        segments.setParameters(minTargetPerSegment, nperm, kmax, nmin, undoSplits, alpha, eta, trim, undoPrune, undoSD);
        segments.prepare(true, false);
        segments.segmentAllContigs();
        Segments::NeutralPool pool = segments.callSegments(outlierCutoff, neutralThreshold);
        refuseSpreadlessPool(segments, pool, sampleNames[j], outlierCutoff, neutralThreshold);
        writeSegmentFile(segments, outputPath, sampleNames[j], contigNames);
    }
}

void CNV::finish()
{
    // The merges wrote through the rows.
    counts->invalidateCaches();
    if (coverageCounts && !countsFromFile) {
        counts->appendSamples(*coverageCounts);
        sampleNames = counts->sampleNames;
        numSamples = static_cast<int>(sampleNames.size());
    }
    counts->writeTargetCountFile(targetWeightsPath);
    if (createPon) {
        normalizeByTotals();
        buildPanel();
    } else if (!createCoverage) {
        std::unique_ptr<TargetWeightMatrix> copy = counts->clone();
        callSample(*copy);
    }
    panel.reset();
    counts.reset();
    coverageCounts.reset();
}
