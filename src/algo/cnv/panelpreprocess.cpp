// Cleaning of normal samples' counts before a panel of normals is
// decomposed. Progress lines go to standard error: the summaries always,
// the rest by cnvDebugLevel.

#include "algo/cnv/panelpreprocess.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "algo/cnv/cnvdebug.h"
#include "algo/cnv/orderstats.h"

namespace {

// The tolerance takes tiny values of either sign for zero; NaN does not count as zero.
bool isZero(double x)
{
    return std::fabs(x) < 1e-10;
}

// Rounds up: 5 percent of 50 is 2.5 and gives 3.
int percentCount(int n, double pct)
{
    return static_cast<int>(std::ceil(n * pct / 100));
}

}  // namespace

double roundForPanel(double x)
{
    // Scales a value below 1 up to its first significant digit, rounds to three decimals there and
    // scales back: 0.0123456 becomes 1.23456 with s = 100, then 1.235, then 0.01235. Zero,
    // negative and tiny values skip the loop, which would never end for 0, and are just rounded to
    // three decimals.
    double scaled = x, s = 1;
    while (scaled > 1e-10 && scaled < 1) {
        scaled *= 10;
        s *= 10;
    }
    return std::round(scaled * 1000) / 1000 / s;
}

std::vector<double> normalizeByTargetFactors(TargetWeightMatrix& matrix, double p)
{
    for (int i = 0; i < matrix.rows; ++i) {
        double* r = matrix.row(i);
        for (int j = 0; j < matrix.cols; ++j)
            r[j] = roundForPanel(r[j]);
    }
    // The rows were changed through raw pointers, so medians cached earlier no longer fit them.
    matrix.invalidateCaches();
    matrix.computeMedians("all");
    // A copy, because removeRows changes the matrix while the indices and the summary still refer
    // to the rows before removal.
    std::vector<double> medians = matrix.rowMedians();
    double threshold = percentileOfVector(medians, static_cast<int>(medians.size()), p);
    if (cnvDebugLevel >= 1) {
        fputs("Column medians: ", stderr);
        for (double m : matrix.columnMedians())
            fprintf(stderr, "%g, ", m);
        fprintf(stderr, "\nRemoving targets with low medians (threshold = %g).\n", threshold);
    }
    std::vector<int> low;
    // The margin is relative, so rounding does not drop a target lying at the threshold: with
    // threshold 2, a median of 1.99999 gives -5e-6 and stays, 1.9999 gives -5e-5 and goes. With
    // threshold 0 and no negative medians nothing goes, since the quotient is NaN or infinite.
    for (size_t i = 0; i < medians.size(); ++i)
        if ((medians[i] - threshold) / threshold < -1e-5) {
            low.push_back(static_cast<int>(i));
            if (cnvDebugLevel >= 2)
                fprintf(stderr, "Remove target #%d with median = %g.\n", static_cast<int>(i), medians[i]);
        }
    matrix.removeRows(low);
    fprintf(stderr, "Removed %lu out of %lu targets with low medians below threshold %g.\n",
            static_cast<unsigned long>(low.size()), static_cast<unsigned long>(medians.size()), threshold);
    // Taken after the removal and before the division, so that factors[i] belongs to the remaining
    // row i and holds its undivided median.
    std::vector<double> factors = matrix.rowMedians();
    for (int i = 0; i < matrix.rows; ++i) {
        double* r = matrix.row(i);
        double m = factors[static_cast<size_t>(i)];
        // A target with median 0 becomes a row of zeros instead of NaN and infinities.
        for (int j = 0; j < matrix.cols; ++j)
            r[j] = m == 0 ? 0 : r[j] / m;
    }
    matrix.invalidateCaches();
    return factors;
}

void TargetWeightMatrix::removeColumns(const std::vector<int>& indices)
{
    if (indices.empty())
        return;
    size_t c = static_cast<size_t>(cols);
    // Marking the columns first makes the order of `indices` and repeats in it harmless; each
    // index must lie in 0 to cols - 1.
    std::vector<bool> drop(c, false);
    for (int j : indices)
        drop[static_cast<size_t>(j)] = true;
    // Packs each row in place. `kept` never passes j, so no value is overwritten before it is
    // read: dropping column 1 of 4 moves 2 to 1 and 3 to 2. The row keeps its old length, and from
    // then on `cols` tells how much of it counts.
    for (auto& r : rowData) {
        size_t kept = 0;
        for (size_t j = 0; j < c; ++j)
            if (!drop[j])
                r[kept++] = r[j];
    }
    size_t kept = 0;
    for (size_t j = 0; j < c; ++j)
        if (!drop[j]) {
            // A kept column has the same values as before, so its cached median moves along with
            // it instead of being computed again. The cache must therefore hold one entry per
            // column on entry. The test also keeps a name from being moved onto itself, which
            // could empty it.
            if (kept != j) {
                columnMedianCache[kept] = columnMedianCache[j];
                if (!sampleNames.empty())
                    sampleNames[kept] = std::move(sampleNames[j]);
            }
            ++kept;
        }
    columnMedianCache.resize(kept);
    if (!sampleNames.empty())
        sampleNames.resize(kept);
    cols = static_cast<int>(kept);
    // Rows have lost values, so their medians, unlike those of the columns, must be computed anew.
    rowMediansValid = false;
}

namespace {

// Steps 1 and 2: samples (columns) or targets (rows) with more zeros than
// pct percent of the other dimension.
void removeZeroHeavy(TargetWeightMatrix& m, bool samples, double pct)
{
    // Both sizes are read before the removal, as the summary reports the old number of lines.
    int lines = samples ? m.cols : m.rows, across = samples ? m.rows : m.cols;
    // The limit itself is still allowed: at 5 percent of 200 targets a sample with 10 zeros stays
    // and one with 11 goes.
    int maxZeros = percentCount(across, pct);
    const char* what = samples ? "samples" : "targets";
    if (cnvDebugLevel >= 1)
        fprintf(stderr, "Remove %s with too many zeros. Max # of zeros = %d.\n", what, maxZeros);
    std::vector<int> zeros(static_cast<size_t>(lines), 0);
    // One walk in row order serves both cases; only the counter that a zero raises differs.
    for (int i = 0; i < m.rows; ++i) {
        const double* r = m.row(i);
        for (int j = 0; j < m.cols; ++j)
            if (isZero(r[j]))
                ++zeros[static_cast<size_t>(samples ? j : i)];
    }
    std::vector<int> removed;
    for (int l = 0; l < lines; ++l)
        if (zeros[static_cast<size_t>(l)] > maxZeros) {
            removed.push_back(l);
            if (cnvDebugLevel >= 2)
                fprintf(stderr, "Remove %s #%d with # of zeros = %d.\n", samples ? "sample" : "target", l,
                        zeros[static_cast<size_t>(l)]);
        }
    if (samples)
        m.removeColumns(removed);
    else
        m.removeRows(removed);
    fprintf(stderr, "Removed %d out of %d %s with too many zeros (>%d).\n", static_cast<int>(removed.size()), lines,
            what, maxZeros);
}

void removeExtremeMedians(TargetWeightMatrix& m, double pct)
{
    // The indices collected below refer to this copy, so the columns go in one call at the end;
    // removing them one by one would shift the later indices.
    std::vector<double> medians = m.columnMedians();
    int n = static_cast<int>(medians.size());
    double upper = percentileOfVector(medians, n, 100 - pct);
    double lower = percentileOfVector(medians, n, pct);
    if (cnvDebugLevel >= 1)
        fprintf(stderr, "Remove samples with extreme median (%g - %g).\n", lower, upper);
    std::vector<int> removed;
    for (int j = 0; j < n; ++j) {
        double v = medians[static_cast<size_t>(j)];
        // Medians equal to a bound stay. With pct = 2.5 the bounds are the 2.5th and 97.5th
        // percentiles.
        if (v < lower || v > upper) {
            removed.push_back(j);
            if (cnvDebugLevel >= 2)
                fprintf(stderr, "Remove sample #%d (%s) with median = %g.\n", j,
                        m.sampleNames.empty() ? "" : m.sampleNames[static_cast<size_t>(j)].c_str(), v);
        }
    }
    m.removeColumns(removed);
    fprintf(stderr, "Removed %d out of %d samples with extreme medians (>%g or <%g).\n",
            static_cast<int>(removed.size()), n, upper, lower);
}

void imputeZeros(TargetWeightMatrix& m)
{
    if (cnvDebugLevel >= 1)
        fputs("Impute the elements of zero values with non-zero sample median.\n", stderr);
    int imputed = 0;
    // One scratch buffer, cleared for each row.
    std::vector<double> nonZero;
    for (int i = 0; i < m.rows; ++i) {
        double* r = m.row(i);
        nonZero.clear();
        for (int j = 0; j < m.cols; ++j)
            if (!isZero(r[j]))
                nonZero.push_back(r[j]);
        if (nonZero.size() == static_cast<size_t>(m.cols))
            continue;
        // The median runs along the row, over the target's non-zero samples: 0, 2, 4, 6 becomes 4,
        // 2, 4, 6. Zeros are left out so that they do not pull down the value that replaces them.
        double median = medianOf(nonZero.data(), static_cast<int>(nonZero.size()), true);
        for (int j = 0; j < m.cols; ++j)
            if (isZero(r[j])) {
                if (cnvDebugLevel >= 2)
                    fprintf(stderr, "Set element (%d, %d) %g -> %g.\n", i, j, r[j], median);
                r[j] = median;
                ++imputed;
            }
    }
    m.invalidateCaches();
    fprintf(stderr, "Imputed %d elements with row medians.\n", imputed);
}

void truncateOutliers(TargetWeightMatrix& m, double pct)
{
    // The percentile functions count in int, so the size is checked before the cast below can
    // overflow.
    size_t count = matrixElementCount(m.rows, m.cols);
    if (count > static_cast<size_t>(INT32_MAX))
        throw std::length_error("Too many values to take percentiles of.");
    // Both percentiles are taken from a flat copy over the whole matrix, so the matrix keeps its
    // order even if the array is rearranged.
    std::unique_ptr<double[]> all = m.toRowMajorArray();
    int n = static_cast<int>(count);
    double lower = percentileOf(all.get(), n, true, pct);
    double upper = percentileOf(all.get(), n, true, 100 - pct);
    if (cnvDebugLevel >= 1)
        fprintf(stderr, "Truncate outlier elements (%g - %g).\n", lower, upper);
    int truncated = 0;
    for (int i = 0; i < m.rows; ++i) {
        double* r = m.row(i);
        for (int j = 0; j < m.cols; ++j) {
            // Clamps to the nearer bound: with bounds 0.2 and 3, 5 becomes 3 and 0.1 becomes 0.2.
            // A value on a bound is unchanged and not counted.
            double v = r[j], to = v > upper ? upper : v < lower ? lower : v;
            if (to != v) {
                if (cnvDebugLevel >= 2)
                    fprintf(stderr, "Truncate element (%d, %d) %g -> %g\n", i, j, v, to);
                r[j] = to;
                ++truncated;
            }
        }
    }
    m.invalidateCaches();
    fprintf(stderr, "Truncated %d elements outside the bound [%g, %g].\n", truncated, upper, lower);
}

void logNormalize(TargetWeightMatrix& m)
{
    std::vector<double> medians = m.columnMedians();
    if (cnvDebugLevel >= 1)
        fputs("Normalize by column median and apply log_2.\n", stderr);
    // A value of 8 in a column with median 2 becomes log2(4) = 2. Zeros must have been imputed by
    // now, as log2(0) is minus infinity.
    for (int i = 0; i < m.rows; ++i) {
        double* r = m.row(i);
        for (int j = 0; j < m.cols; ++j)
            r[j] = std::log2(r[j] / medians[static_cast<size_t>(j)]);
    }
    m.invalidateCaches();
    // The column medians are taken again because they need not be exactly 0 now: where a median is
    // the mean of two middle values, its logarithm is not the mean of their logarithms. One common
    // shift c is then taken off, which leaves the differences between samples alone.
    medians = m.columnMedians();
    double c = medianOfVector(medians, static_cast<int>(medians.size()));
    if (cnvDebugLevel >= 1)
        fprintf(stderr, "subtract all matrix values with median of colMedians %g.\n", c);
    for (int i = 0; i < m.rows; ++i) {
        double* r = m.row(i);
        for (int j = 0; j < m.cols; ++j)
            r[j] -= c;
    }
    m.invalidateCaches();
}

}  // namespace

TargetWeightMatrix::PanelCleaning TargetWeightMatrix::preprocessForPanel(double sampleZeroPct, double targetZeroPct,
                                                                         double extremeMedianPct, double truncatePct)
{
    // A matrix left without samples or targets stops here, so that the
    // caller can say so; the next median would only fail to partition an
    // empty array.
    PanelCleaning kept;
    kept.samples = cols;
    kept.targets = rows;
    // Samples go first: an empty sample would otherwise add a zero to every target's count and
    // could cost good targets.
    removeZeroHeavy(*this, true, sampleZeroPct);
    kept.samplesAfterZeros = cols;
    if (cols == 0)
        return kept;
    // The percentage now refers to the samples that are left.
    removeZeroHeavy(*this, false, targetZeroPct);
    kept.targetsAfterZeros = rows;
    if (rows == 0)
        return kept;
    removeExtremeMedians(*this, extremeMedianPct);
    kept.samplesAfterMedians = cols;
    if (cols == 0)
        return kept;
    // Imputing comes before truncation, whose lower percentile the zeros would drag down, and
    // before the logarithm.
    imputeZeros(*this);
    truncateOutliers(*this, truncatePct);
    logNormalize(*this);
    return kept;
}
