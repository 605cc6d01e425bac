/*
 * Turns counts into centred log2 ratios, fits them to the panel by multiplying with its
 * pseudo-inverse, and subtracts the fit. The result keeps the intermediate matrices next to the
 * final one, because write takes its labels from the input copy and checkSuspiciousSamples takes
 * contigs and sample names from it. That check walks the targets contig by contig and hands each
 * long enough run to checkRun, which shrinks a shared list of samples still to be tested.
 */
#include "algo/cnv/tangent.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/cnvdebug.h"
#include "algo/cnv/orderstats.h"

namespace {

// log2 of the smallest ratio kept: counts of zero sit at this floor.
const double kLogFloor = std::log2(1e-9);

}  // namespace

std::unique_ptr<TangentResult> tangentNormalize(const TargetWeightMatrix& sample, const PanelOfNormals& panel)
{
    if (sample.rows != panel.numTargets)
        throw std::invalid_argument("Invalid matrix dimension.");
    std::unique_ptr<TargetWeightMatrix> pre = sample.clone();
    std::vector<double> means = pre->columnMeans();
    for (int i = 0; i < pre->rows; ++i) {
        double* r = pre->row(i);
        for (int j = 0; j < pre->cols; ++j) {
            double ratio = r[j] / means[static_cast<size_t>(j)];
            // The floor keeps log2 finite for a count of 0: log2(1e-9) is about -29.90.
            r[j] = ratio < 1e-9 ? kLogFloor : std::log2(ratio);
        }
    }
    // The values were rewritten through raw row pointers, so anything cached from the old ones
    // must go before the medians are taken.
    pre->invalidateCaches();
    std::vector<double> medians = pre->columnMedians();
    for (int i = 0; i < pre->rows; ++i) {
        double* r = pre->row(i);
        for (int j = 0; j < pre->cols; ++j)
            r[j] -= medians[static_cast<size_t>(j)];
    }
    pre->invalidateCaches();
    // The projection leaves out the floored entries: they would pull it
    // toward the floor.
    std::unique_ptr<TargetWeightMatrix> proj = pre->clone();
    for (int i = 0; i < proj->rows; ++i) {
        double* r = proj->row(i);
        // Floored entries have had the column median subtracted by now, so they no longer sit
        // exactly at the floor: a median of -0.3 moves them to about -29.60. The margin of 1 still
        // catches them for medians down to -1. The 0 put in their place is the centred median, a
        // neutral value.
        for (int j = 0; j < proj->cols; ++j)
            if (r[j] <= kLogFloor + 1)
                r[j] = 0;
    }
    std::unique_ptr<TangentResult> result(new TangentResult);
    result->betaHats.reset(new RowMajorMatrix(panel.numEigenSamples, sample.cols));
    panel.reducedPanelPinv->multiply(*proj, *result->betaHats);
    proj.reset();
    result->tangentNormalized.reset(new RowMajorMatrix(panel.numTargets, sample.cols));
    // This matrix first holds the projection and is then overwritten with the difference. The
    // subtraction starts from pre, not proj, so floored targets stay strongly negative in the
    // result.
    panel.reducedPanel->multiply(*result->betaHats, *result->tangentNormalized);
    pre->subtract(*result->tangentNormalized, *result->tangentNormalized);
    result->sampleCounts = sample.clone();
    // Moved only now, since the subtraction above still reads pre.
    result->preTangent = std::move(pre);
    return result;
}

// write and checkSuspiciousSamples dereference these matrices, so neither may be called
// afterwards.
void TangentResult::destroy()
{
    tangentNormalized.reset();
    betaHats.reset();
    sampleCounts.reset();
    preTangent.reset();
}

void TangentResult::write(const std::string& prefix) const
{
    std::vector<std::string> labels;
    for (const IntervalEntry* t : sampleCounts->targets) {
        char position[32];
        // Starts are stored 0-based and written 1-based: 99 to 200 prints as 100 and 200. Two
        // ten-digit numbers, three tabs and the terminator need 24 bytes; contig and name, whose
        // lengths vary, stay outside the buffer.
        snprintf(position, sizeof(position), "\t%u\t%u\t", t->start + 1, t->end);
        labels.push_back(std::string(t->contig) + position + t->name);
    }
    std::string header = "contig\tstart\tstop\tname\t";
    if (!sampleCounts->sampleNames.empty())
        header += sampleCounts->sampleNames[0];
    tangentNormalized->writeMatrixTable(prefix + ".tn.tsv", header, labels);
    if (cnvDebugLevel >= 1) {
        // The rows here are eigen-samples, not targets, so the target labels do not apply.
        betaHats->writeMatrixTable(prefix + ".betaHats.txt", "", {});
        preTangent->writeMatrixTable(prefix + ".preTangent.txt", header, labels);
    }
}

namespace {

// One run of len targets from `first`: reports the active samples whose
// quarter medians leave the run's median, and drops them from `active`.
void checkRun(const TangentResult& result, int first, int len, std::vector<int>& active,
              std::vector<std::string>& suspicious)
{
    const RowMajorMatrix& t = *result.tangentNormalized;
    int samples = t.cols;
    std::vector<double> block;
    block.reserve(static_cast<size_t>(len) * static_cast<size_t>(samples));
    // All samples enter the run's median, including those already dropped from the active list, so
    // the reference does not depend on earlier reports.
    for (int i = first; i < first + len; ++i)
        for (int j = 0; j < samples; ++j)
            block.push_back(std::pow(2.0, t.get(i, j)));
    double blockMedian = medianOf(block.data(), static_cast<int>(block.size()), true);
    const char* contig = result.sampleCounts->targets[static_cast<size_t>(first)]->contig;
    std::vector<double> w(static_cast<size_t>(len));
    std::vector<int> stay;
    for (int s : active) {
        for (int i = 0; i < len; ++i)
            w[static_cast<size_t>(i)] = std::pow(2.0, t.get(first + i, s));
        // Needs len of at least 4, or the quarters would be empty. For len 10, q is 2 and the
        // offsets are 0, 2, 5 and 7, so positions 4 and 9 fall in no quarter.
        int q = len / 4;
        bool reported = false;
        for (int part = 0; part < 4 && !reported; ++part) {
            int offset = part * len / 4;
            double diff = medianOfCopy(w.data() + offset, q) - blockMedian;
            // Drift in either direction counts, and the message prints the signed difference.
            if (std::fabs(diff) >= 0.12) {
                const std::string& name = result.sampleCounts->sampleNames[static_cast<size_t>(s)];
                fprintf(stderr, "Sample #%d %s is suspicious at contig %s with partial median %g larger than %g.\n", s,
                        name.c_str(), contig, diff, 0.12);
                suspicious.push_back(name);
                reported = true;
            }
        }
        if (!reported)
            stay.push_back(s);
    }
    // Reported samples are gone from later runs, which is what limits each to one report.
    active.swap(stay);
}

}  // namespace

std::vector<std::string> checkSuspiciousSamples(const TangentResult& result)
{
    const RowMajorMatrix& t = *result.tangentNormalized;
    const TargetWeightMatrix& counts = *result.sampleCounts;
    if (static_cast<size_t>(t.cols) != counts.sampleNames.size())
        throw std::invalid_argument(
            "The number of targets in the input tangent normalization result does not match the number of samples");
    if (counts.targets.size() != static_cast<size_t>(t.rows))
        throw std::invalid_argument("Invalid matrix dimension.");
    std::vector<int> active;
    for (int s = 0; s < t.cols; ++s)
        active.push_back(s);
    std::vector<std::string> suspicious;
    int first = 0;
    // The loop goes one past the last row so that the final run is closed too. With five targets
    // on one contig and two on the next, i = 5 checks the first run and i = 7 skips the second as
    // too short. Runs are found by comparing neighbours, so a contig whose rows are not adjacent
    // is treated as several runs.
    for (int i = 1; i <= t.rows; ++i) {
        if (i < t.rows && strcmp(counts.targets[static_cast<size_t>(i)]->contig,
                                 counts.targets[static_cast<size_t>(first)]->contig) == 0)
            continue;
        if (i - first >= 4 && !active.empty())
            checkRun(result, first, i - first, active, suspicious);
        first = i;
    }
    return suspicious;
}
