/*
 * Fits copy ratio and minor allele fraction to one shared list of segments by Markov chain
 * sampling, joins neighbours that look alike, and writes the posterior tables. ACNVModeller::fit
 * drives two independent chains, each drawing its parameters in turn from the state left by the
 * previous draw and storing rows after burn-in. Those rows are reduced to one summary per segment,
 * which decide the merges. Segments, summaries and per-segment state are parallel lists matched by
 * index, so a fit must come before the first merge, and another must follow the last merge before
 * results are written.
 */
#include "algo/cnv/tncnv/acnvmodel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include <boost/math/special_functions/beta.hpp>

#include "algo/cnv/tncnv/slicesampling.h"
#include "base/numeric.h"
#include "algo/cnv/textoutput.h"
#include "base/outputstage.h"
#include "base/redact.h"

namespace {

// Marks a segment with no data on one track. It travels from the samplers through the summaries to
// the merge test, which looks for it with isnan, so it must not be replaced by an ordinary number
// such as 0.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kLog10E = 0.4342944819032518;  // log10(e)
const double kPi = 3.141592653589793;

// Iterations i = 1 .. samples - 1 with i >= burnin.
int keptIterations(int samples, int burnin)
{
    // Iteration 0 is the starting state and is not kept, hence the floor of 1 on the burn-in. 100
    // samples with burn-in 50 keep iterations 50 to 99, which is 50 draws; burn-in 0 keeps 99. A
    // burn-in beyond the sample count gives a negative result, so callers test for <= 0.
    return samples < 2 ? 0 : samples - std::max(burnin, 1);
}

[[noreturn]] void noDraws()
{
    throw std::invalid_argument("Cannot get posterior for zero-length dataset.");
}

// Summaries of column s of the kept rows, one per segment.
std::vector<PosteriorSummary> summarizeColumns(const std::vector<std::vector<double>>& rows, size_t columns)
{
    if (rows.empty())
        noDraws();
    std::vector<PosteriorSummary> out;
    // One buffer serves all columns; every element is overwritten before each summary, so nothing
    // carries over from the previous segment.
    std::vector<double> draws(rows.size());
    for (size_t s = 0; s < columns; ++s) {
        for (size_t k = 0; k < rows.size(); ++k)
            draws[k] = rows[k][s];
        out.push_back(summarizePosterior(draws, 0.05));
    }
    return out;
}

bool hasSnps(const SegmentUnion& u)
{
    // A negative firstSnp means the segment has no SNP range, and an empty range counts the same.
    return u.firstSnp >= 0 && u.endSnp > u.firstSnp;
}

}  // namespace

// ---- copy ratio ----

void CopyRatioModeller::initialize(const std::vector<SegmentUnion>& records)
{
    segments = records;
    means.clear();
    indicators.clear();
    values.clear();
    numTargets = 0;
    smallest = 2147483647.0;
    largest = -2147483647.0;
    double varianceSum = 0;
    int varianceCount = 0;
    for (const SegmentUnion& u : segments) {
        std::vector<double> v;
        // A segment without targets stays in the list with an empty value vector, so that index s
        // means the same segment in values, means, indicators and segments.
        if (u.copyRatio && u.firstTarget >= 0)
            v.assign(u.copyRatio->values.begin() + u.firstTarget, u.copyRatio->values.begin() + u.endTarget);
        double sum = 0;
        for (double x : v) {
            ++numTargets;
            smallest = std::min(smallest, x);
            largest = std::max(largest, x);
            sum += x;
        }
        const double n = static_cast<double>(v.size());
        // For an empty segment this is 0/0, a NaN mean. It does no harm in the likelihoods because
        // their loops over that segment's values run zero times.
        const double m = sum / n;
        double squares = 0, deviations = 0;
        for (double x : v) {
            squares += (x - m) * (x - m);
            deviations += x - m;
        }
        // Sample variance with a correction for the rounding error in m: the deviations would sum
        // to exactly 0 with a perfect mean. Values 1 and 3 give m = 2, squares = 2, deviations = 0
        // and s2 = 2.
        const double s2 = (squares - deviations * deviations / n) / (n - 1);
        // A segment of fewer than two targets has no variance of its own;
        // one NaN would make the starting variance and both slice widths
        // NaN, and every draw of the variance its lower bound.
        if (std::isfinite(s2)) {
            varianceSum += s2;
            ++varianceCount;
        }
        means.push_back(m);
        indicators.emplace_back(v.size(), false);
        values.push_back(std::move(v));
    }
    // A plain average over the segments that have a variance, not weighted by their target counts.
    // It only sets the starting point and the slice widths.
    initialVariance = varianceCount ? varianceSum / varianceCount : 0;
    const double targets = static_cast<double>(numTargets);
    varianceWidth = std::sqrt(2 * initialVariance / targets) / 10;
    // The standard error of the mean of an average-sized segment. With 100 targets in 4 segments
    // and variance 0.04 it is sqrt(4 * 0.04 / 100) = 0.04, the same as 0.2 / sqrt(25).
    meanWidth = std::sqrt(static_cast<double>(segments.size()) * initialVariance / targets);
    // Natural log of the uniform density 1 / (largest - smallest). It is not finite when all
    // values are equal or there are none; sampleOutlierIndicators checks for that.
    outlierLogDensity = -std::log(largest - smallest);
    variance = initialVariance;
    outlierProbability = 0.05;
    keptMeans.clear();
    keptIndicators.clear();
    keptVariances.clear();
    keptOutlierProbabilities.clear();
}

void CopyRatioModeller::run(JavaUtil::Random& generator, int samples, int burnin)
{
    // Each draw is stored before the next is taken, so every step conditions on the newest values
    // of the others. Changing the order changes which random numbers go to which parameter, and so
    // the results for a given seed.
    for (int i = 1; i < samples; ++i) {
        variance = sampleVariance(generator);
        outlierProbability = sampleOutlierProbability(generator);
        means = sampleSegmentMeans(generator);
        indicators = sampleOutlierIndicators(generator);
        if (i >= burnin) {
            keptVariances.push_back(variance);
            keptOutlierProbabilities.push_back(outlierProbability);
            keptMeans.push_back(means);
            keptIndicators.push_back(indicators);
        }
    }
}

double CopyRatioModeller::logLikelihoodOfVariance(double v) const
{
    // The normalising term ln(v) / 2 has to stay because v is what varies here. The constant ln(2
    // pi) / 2 is left out, since slice sampling needs the log density only up to a constant.
    // Outliers are skipped because their density does not depend on v.
    const double halfLog = std::log(v) / 2;
    double sum = 0;
    for (size_t s = 0; s < values.size(); ++s) {
        const double m = means[s];
        for (size_t j = 0; j < values[s].size(); ++j)
            if (!indicators[s][j]) {
                const double d = values[s][j] - m;
                sum += d * d / (2 * v) + halfLog;
            }
    }
    return -sum;
}

double CopyRatioModeller::logLikelihoodOfMean(double m, unsigned long segment) const
{
    const std::vector<double>& v = values[segment];
    const std::vector<bool>& outlier = indicators[segment];
    double sum = 0;
    for (size_t j = 0; j < v.size(); ++j)
        if (!outlier[j]) {
            const double d = v[j] - m;
            // No log variance term here, unlike logLikelihoodOfVariance: the variance is fixed
            // while m varies, so that term would only shift the curve.
            sum += d * d / (2 * variance);
        }
    return -sum;
}

double CopyRatioModeller::sampleVariance(JavaUtil::Random& generator) const
{
    // The lower bound sits just above 0 because the likelihood divides by v and takes its log.
    return sliceSample(
        generator, [this](double v) { return logLikelihoodOfVariance(v); }, 1e-10, 10, variance, varianceWidth);
}

double CopyRatioModeller::sampleOutlierProbability(JavaUtil::Random& generator) const
{
    int outliers = 0;
    for (const std::vector<bool>& segment : indicators)
        outliers += static_cast<int>(std::count(segment.begin(), segment.end(), true));
    const double u = generator.nextDouble();
    // Draws by inverting the cumulative distribution of a Beta at a uniform number. The prior is
    // Beta(5, 95), with mean 0.05, and the counts of outliers and other targets are added to it.
    // With 20 outliers in 1000 targets the draw is from Beta(25, 1075), whose mean is about 0.023.
    return boost::math::ibeta_inv(5.0 + outliers, 95.0 + numTargets - outliers, u);
}

std::vector<double> CopyRatioModeller::sampleSegmentMeans(JavaUtil::Random& generator) const
{
    std::vector<double> out;
    out.reserve(values.size());
    for (unsigned long s = 0; s < values.size(); ++s) {
        // No slice sample is taken for an empty segment, so it uses up no random numbers, but its
        // place in the result is kept.
        if (values[s].empty()) {
            out.push_back(kNaN);
            continue;
        }
        out.push_back(sliceSample(
            generator, [this, s](double m) { return logLikelihoodOfMean(m, s); }, smallest, largest, means[s],
            meanWidth));
    }
    return out;
}

std::vector<std::vector<bool>> CopyRatioModeller::sampleOutlierIndicators(JavaUtil::Random& generator) const
{
    const double q = outlierProbability, v = variance;
    // With every value the same the outlier density has no range: no
    // target is taken as an outlier (the uniform is still drawn, so the
    // stream does not depend on it).
    const bool ranged = largest > smallest && std::isfinite(outlierLogDensity);
    // Both terms are log10 of prior times density, so the natural logs are scaled by kLog10E. With
    // q = 0.05, a range of 4 and v = 0.04, a target on its segment mean has weights 0.0125 and
    // about 1.895, an outlier probability of about 0.007. At distance 1 the normal weight falls to
    // about 0.000007 and the probability rises above 0.999.
    const double o = std::log10(q) + kLog10E * outlierLogDensity;
    const double normal = std::log(1 - q) - std::log(2 * kPi * v) / 2;
    std::vector<std::vector<bool>> out;
    out.reserve(values.size());
    for (size_t s = 0; s < values.size(); ++s) {
        std::vector<bool> bits(values[s].size(), false);
        for (size_t j = 0; j < values[s].size(); ++j) {
            const double d = values[s][j] - means[s];
            double terms[2] = {o, kLog10E * (normal - d * d / (2 * v))};
            normalizeFromLog10(terms, terms + 2, false, false);
            const double p = ranged ? terms[0] : 0;
            bits[j] = p > generator.nextDouble();
        }
        out.push_back(std::move(bits));
    }
    return out;
}

std::vector<PosteriorSummary> CopyRatioModeller::summarizeSegments() const
{
    return summarizeColumns(keptMeans, segments.size());
}

// ---- allele fraction ----

void AllelicFractionModeller::initialize(const std::vector<SegmentUnion>& records, AllelicFraction& fraction)
{
    segments = records;
    // Keeps a pointer, not a copy: the caller's object must outlive this one, and fitting and
    // running both modify it.
    data = &fraction;
    data->fit();
    meanBias = data->meanBias;
    biasVariance = data->biasVariance;
    outlierProbability = data->outlierProbability;
    minorFractions = data->minorFractions;
    const AllelicFraction& d = *data;
    // Each width is estimated with the other parameters held at their fitted values. The
    // per-segment fractions enter totalLogLik through the data object itself, which fit() has just
    // filled.
    meanBiasWidth =
        estimateSliceWidth([&](double x) { return d.totalLogLik(x, biasVariance, outlierProbability); }, meanBias);
    biasVarianceWidth =
        estimateSliceWidth([&](double x) { return d.totalLogLik(meanBias, x, outlierProbability); }, biasVariance);
    outlierProbabilityWidth =
        estimateSliceWidth([&](double x) { return d.totalLogLik(meanBias, biasVariance, x); }, outlierProbability);
    minorFractionWidths.assign(segments.size(), 0);
    for (size_t i = 0; i < segments.size(); ++i) {
        const int segment = static_cast<int>(i);
        minorFractionWidths[i] = estimateSliceWidth(
            [&](double x) { return d.segmentLogLik(segment, meanBias, biasVariance, outlierProbability, x); },
            minorFractions[i]);
    }
    keptMeanBiases.clear();
    keptBiasVariances.clear();
    keptOutlierProbabilities.clear();
    keptMinorFractions.clear();
}

void AllelicFractionModeller::run(JavaUtil::Random& generator, int samples, int burnin)
{
    for (int i = 1; i < samples; ++i) {
        meanBias = sampleMeanBias(generator);
        biasVariance = sampleBiasVariance(generator);
        outlierProbability = sampleOutlierProbability(generator);
        minorFractions = sampleMinorFractions(generator);
        // The three shared parameters are drawn through totalLogLik, which reads the fractions
        // from the data object. Without this copy the next iteration would still condition on the
        // fitted fractions. The NaN entries are harmless there, as segmentLogLik returns 0 for a
        // segment without SNPs before it uses the fraction.
        data->minorFractions = minorFractions;
        if (i >= burnin) {
            keptMeanBiases.push_back(meanBias);
            keptBiasVariances.push_back(biasVariance);
            keptOutlierProbabilities.push_back(outlierProbability);
            keptMinorFractions.push_back(minorFractions);
        }
    }
}

double AllelicFractionModeller::sampleMeanBias(JavaUtil::Random& generator) const
{
    const AllelicFraction& d = *data;
    // The bounds of this and the next two draws match the ranges AllelicFraction searches when
    // fitting, so the chain starts from values found within them.
    return sliceSample(
        generator, [&](double x) { return d.totalLogLik(x, biasVariance, outlierProbability); }, 0, 5, meanBias,
        meanBiasWidth);
}

double AllelicFractionModeller::sampleBiasVariance(JavaUtil::Random& generator) const
{
    const AllelicFraction& d = *data;
    return sliceSample(
        generator, [&](double x) { return d.totalLogLik(meanBias, x, outlierProbability); }, 0, 1, biasVariance,
        biasVarianceWidth);
}

double AllelicFractionModeller::sampleOutlierProbability(JavaUtil::Random& generator) const
{
    const AllelicFraction& d = *data;
    return sliceSample(
        generator, [&](double x) { return d.totalLogLik(meanBias, biasVariance, x); }, 0, 0.1, outlierProbability,
        outlierProbabilityWidth);
}

std::vector<double> AllelicFractionModeller::sampleMinorFractions(JavaUtil::Random& generator) const
{
    const AllelicFraction& d = *data;
    std::vector<double> out;
    out.reserve(segments.size());
    // Given the three shared parameters, segments do not influence one another, so each fraction
    // is drawn from its own segment's likelihood alone. The upper bound of 0.5 follows from this
    // being the fraction of the rarer allele.
    for (size_t i = 0; i < segments.size(); ++i) {
        if (!hasSnps(segments[i])) {
            out.push_back(kNaN);
            continue;
        }
        const int segment = static_cast<int>(i);
        out.push_back(sliceSample(
            generator,
            [&](double x) { return d.segmentLogLik(segment, meanBias, biasVariance, outlierProbability, x); }, 0, 0.5,
            minorFractions[i], minorFractionWidths[i]));
    }
    return out;
}

std::vector<PosteriorSummary> AllelicFractionModeller::summarizeSegments() const
{
    return summarizeColumns(keptMinorFractions, segments.size());
}

// ---- joint model ----

bool isSimilarSummary(const PosteriorSummary& a, const PosteriorSummary& b, double threshold)
{
    // A track without data cannot object to a merge, which leaves the decision to the other track.
    if (std::isnan(a.mode) || std::isnan(b.mode))
        return true;
    const double d = std::fabs(a.mode - b.mode);
    // The wider interval decides. Modes 1.00 and 1.05 with interval widths 0.04 and 0.10 at
    // threshold 1 are similar, because 0.10 > 0.05. The comparison is strict, so two zero-width
    // intervals are not similar even with equal modes.
    return threshold * (a.upper - a.lower) > d || threshold * (b.upper - b.lower) > d;
}

PosteriorSummary combineSummaries(const PosteriorSummary& kept, const PosteriorSummary& next)
{
    if (std::isnan(next.mode))
        return kept;
    if (std::isnan(kept.mode))
        return next;
    const double h1 = (kept.upper - kept.lower) / 2, h2 = (next.upper - next.lower) / 2;
    // The variance of the weighted mean. Modes 1.0 and 1.5 with half widths 0.1 and 0.2 have
    // weights 100 and 25, so w = 0.008, the mode is 1.1 and the new half width is about 0.089,
    // narrower than either input.
    const double w = 1 / (1 / (h1 * h1) + 1 / (h2 * h2));
    PosteriorSummary out;
    out.mode = (kept.mode / (h1 * h1) + next.mode / (h2 * h2)) * w;
    out.lower = out.mode - std::sqrt(w);
    out.upper = out.mode + std::sqrt(w);
    out.deciles.fill(kNaN);
    return out;
}

// Only stores its arguments. The summaries stay empty until fit() runs, so fit() must come before
// any merge. The allele data is held by pointer and must outlive the model.
ACNVModeller::ACNVModeller(const std::vector<SegmentUnion>& segments, AllelicFraction& data, int crSamples,
                           int crBurnin, int afSamples, int afBurnin)
    : segments(segments), data(&data), crSamples(crSamples), crBurnin(crBurnin), afSamples(afSamples),
      afBurnin(afBurnin)
{}

void ACNVModeller::fit()
{
    // Checked first: the chains would run in full only to keep nothing.
    if (keptIterations(crSamples, crBurnin) <= 0 || keptIterations(afSamples, afBurnin) <= 0)
        noDraws();
    // Must precede alleleFraction.initialize: the likelihoods find SNP ranges by segment index, so
    // the data has to hold the same list as this model.
    data->snpSegments->setSegments(segments);
    generator = JavaUtil::Random(42);
    copyRatio.initialize(segments);
    alleleFraction.initialize(segments, *data);
    copyRatio.run(generator, crSamples, crBurnin);
    // Seeding again keeps the allele chain independent of how many random numbers the copy ratio
    // chain used, which varies with its data and settings.
    generator = JavaUtil::Random(42);
    alleleFraction.run(generator, afSamples, afBurnin);
    crSummaries = copyRatio.summarizeSegments();
    afSummaries = alleleFraction.summarizeSegments();
    ++fits;
}

void ACNVModeller::mergeSimilarSegments(double crThreshold, double afThreshold)
{
    // Also covers an empty list, for which the first-element accesses below would be invalid.
    if (segments.size() < 2)
        return;
    std::vector<SegmentUnion> merged{segments[0]};
    std::vector<PosteriorSummary> cr{crSummaries[0]}, af{afSummaries[0]};
    for (size_t i = 1; i < segments.size(); ++i) {
        SegmentUnion& k = merged.back();
        const SegmentUnion& c = segments[i];
        // The comparison is with the running record, whose summaries already combine everything
        // joined so far, not with the original left neighbour. The result therefore depends on
        // going left to right.
        if (k.contig == c.contig && isSimilarSummary(cr.back(), crSummaries[i], crThreshold) &&
            isSimilarSummary(af.back(), afSummaries[i], afThreshold)) {
            k = SegmentUnion::join(k, c);
            cr.back() = combineSummaries(cr.back(), crSummaries[i]);
            af.back() = combineSummaries(af.back(), afSummaries[i]);
        } else {
            merged.push_back(c);
            cr.push_back(crSummaries[i]);
            af.push_back(afSummaries[i]);
        }
    }
    // All three lists are replaced together to stay the same length. The samplers still hold draws
    // for the old segments until the next fit().
    segments = std::move(merged);
    crSummaries = std::move(cr);
    afSummaries = std::move(af);
}

void ACNVModeller::mergeAndRefit(double crThreshold, double afThreshold, int iterations, int resampleAfter, FILE* debug)
{
    for (int i = 1; i <= iterations; ++i) {
        const size_t before = segments.size();
        mergeSimilarSegments(crThreshold, afThreshold);
        const size_t after = segments.size();
        if (debug)
            fprintf(debug, "Iteration %d: before merging: %u segments, after merging: %u segments.\n", i,
                    static_cast<unsigned>(before), static_cast<unsigned>(after));
        // A refit is needed even though this pass changed nothing: earlier passes may have merged
        // without refitting, leaving combined summaries and draws that belong to a longer list.
        if (after == before) {
            if (debug) {
                fprintf(debug, "Number of segments have converged. \n");
                fprintf(debug, "Performing final model fitting.\n");
            }
            fit();
            return;
        }
        // The test for 0 comes first to avoid a modulo by zero; 0 means refit only at the end.
        // With 5 iterations and resampleAfter 2, refits follow passes 2, 4 and 5 unless the
        // merging converges sooner.
        if (resampleAfter != 0 && i % resampleAfter == 0) {
            if (i == iterations && debug)
                fprintf(debug, "Performing final model fitting.\n");
            fit();
        } else if (i == iterations) {
            if (debug)
                fprintf(debug, "Performing final model fitting.\n");
            fit();
        }
    }
}

namespace {

void printSummary(FILE* f, const PosteriorSummary& s)
{
    fprintf(f, "%.8f\t%.8f\t%.8f\t", s.mode, s.lower, s.upper);
}

void printDeciles(FILE* f, const PosteriorSummary& s, bool trailingTab)
{
    // The tab after the last value is optional because the segment table continues with more
    // columns after the copy ratio deciles, while the other uses end the row.
    for (size_t k = 0; k < s.deciles.size(); ++k)
        fprintf(f, k + 1 < s.deciles.size() || trailingTab ? "%.8f\t" : "%.8f", s.deciles[k]);
}

void printParameterHeader(FILE* f)
{
    fputs("Parameter\tPost_Mode\tPost_Lo Post_Hi\t", f);
    for (int p = 10; p <= 90; p += 10)
        fprintf(f, p < 90 ? "Post_%d\t" : "Post_%d", p);
    fputc('\n', f);
}

void printParameter(FILE* f, const char* name, const PosteriorSummary& s)
{
    fprintf(f, "%s\t", name);
    printSummary(f, s);
    printDeciles(f, s, false);
    fputc('\n', f);
}

// The three tables, opened together and put in place together.
struct ResultTables {
    std::vector<std::string> paths;
    std::vector<FILE*> files;

    explicit ResultTables(const std::string& prefix)
        : paths{prefix + ".seg", prefix + ".af.param", prefix + ".cr.param"}
    {
        int openError = 0;
        for (const std::string& p : paths) {
            files.push_back(openStagedFile(p));
            // The errno of the first failure is saved at once, since the later opens may overwrite
            // it. It belongs to the same path the loop below reports, the first without a stream.
            if (!files.back() && openError == 0)
                openError = errno ? errno : EIO;
        }
        for (size_t k = 0; k < files.size(); ++k)
            if (!files[k]) {
                // Needed explicitly: a destructor does not run for an object whose constructor
                // throws.
                discard();
                throw std::runtime_error("Failed to open file " + redactSecrets(paths[k]) + ": " + strerror(openError));
            }
    }
    ~ResultTables() { discard(); }

    void discard()
    {
        for (size_t k = 0; k < files.size(); ++k)
            if (files[k]) {
                fclose(files[k]);
                // Clearing the pointer lets discard() run again, as from the destructor, without
                // closing a stream twice.
                files[k] = nullptr;
                discardOutput(paths[k]);
            }
    }

    // Closes in the order written; all three complete, or none.
    void close()
    {
        for (size_t k = 0; k < files.size(); ++k) {
            const int err = closeWrittenStream(files[k]);
            files[k] = nullptr;
            if (err != 0) {
                discardOutput(paths[k]);
                discard();
                throw std::runtime_error("Failed to write file " + redactSecrets(paths[k]) + ": " + strerror(err));
            }
        }
        // Reached only when every stream has closed without error. Buffered data may not be
        // written until the close, so a full disk can show up that late.
        for (const std::string& p : paths)
            completeOutput(p);
        files.clear();
    }
};

}  // namespace

// cr and af must have one entry per current segment, in the same order. The header and the rows
// are written separately, so a change of column has to be made in both.
void ACNVModeller::writeSegmentTable(FILE* f, const std::string& sample, const std::vector<PosteriorSummary>& cr,
                                     const std::vector<PosteriorSummary>& af) const
{
    fputs("Sample\tChromosome\tStart\tEnd\tNum_Targets\tNum_SNPs\tSegment_Mean_Post_Mode\tSegment_Mean_Post_Lo\t"
          "Segment_Mean_Post_Hi\t",
          f);
    for (int p = 10; p <= 90; p += 10)
        fprintf(f, "Segment_Mean_Post_%d\t", p);
    fputs("MAF_Post_Mode\tMAF_Post_Lo\tMAF_Post_Hi\t", f);
    for (int p = 10; p <= 90; p += 10)
        fprintf(f, p < 90 ? "MAF_Post_%d\t" : "MAF_Post_%d", p);
    fputc('\n', f);
    for (size_t s = 0; s < segments.size(); ++s) {
        const SegmentUnion& u = segments[s];
        fprintf(f, "%s\t%s\t%u\t%u\t%d\t%d\t", sample.c_str(), u.contig.c_str(), u.start, u.end, u.targetCount,
                u.snpCount);
        printSummary(f, cr[s]);
        printDeciles(f, cr[s], true);
        printSummary(f, af[s]);
        printDeciles(f, af[s], false);
        fputc('\n', f);
    }
}

void ACNVModeller::writeResults(const std::string& prefix, const std::string& sample)
{
    // All summaries are computed before a file is opened, so a failure here leaves no output
    // behind. They come from the kept draws rather than from crSummaries and afSummaries, whose
    // deciles are NaN for merged segments. The draws must stem from a fit of the current segments,
    // otherwise rows and summaries would not line up.
    const PosteriorSummary biasVariance = summarizePosterior(alleleFraction.keptBiasVariances, 0.05);
    const PosteriorSummary meanBias = summarizePosterior(alleleFraction.keptMeanBiases, 0.05);
    const PosteriorSummary afOutlier = summarizePosterior(alleleFraction.keptOutlierProbabilities, 0.05);
    const std::vector<PosteriorSummary> af = alleleFraction.summarizeSegments();
    const PosteriorSummary crOutlier = summarizePosterior(copyRatio.keptOutlierProbabilities, 0.05);
    const std::vector<PosteriorSummary> cr = copyRatio.summarizeSegments();
    const PosteriorSummary crVariance = summarizePosterior(copyRatio.keptVariances, 0.05);

    ResultTables tables(prefix);
    // The indices follow the order of paths in ResultTables: 0 is the segment table, 1 the allele
    // parameters, 2 the copy ratio parameters.
    writeSegmentTable(tables.files[0], sample, cr, af);
    printParameterHeader(tables.files[1]);
    printParameter(tables.files[1], "MEAN_BIAS", meanBias);
    printParameter(tables.files[1], "BIAS_VARIANCE", biasVariance);
    printParameter(tables.files[1], "OUTLIER_PROBABILITY", afOutlier);
    printParameterHeader(tables.files[2]);
    printParameter(tables.files[2], "VARIANCE", crVariance);
    printParameter(tables.files[2], "OUTLIER_PROBABILITY", crOutlier);
    tables.close();
}
