#ifndef ALGO_CNV_ACNVMODEL_H
#define ALGO_CNV_ACNVMODEL_H

// TNcnv's joint segment model. Over one list of joint segments
// (SegmentUnion) two Gibbs samplers run: the copy ratio of every segment (a
// normal per segment with one shared variance, and uniform outliers over the
// range of the data with one outlier probability), and the minor allele
// fraction of every segment under the likelihood of AllelicFraction. The
// draws after a burn-in give each segment's posterior summaries;
// neighbouring segments whose summaries agree are merged and the model
// refitted, and the result is written as a segment table and two parameter
// tables.
//
// Everything runs on the thread of one TNcnv finish step. The generator is
// the model's own, seeded 42 before each chain, so a fit of the same
// segments repeats exactly.

#include <cstdio>
#include <string>
#include <vector>

#include "algo/cnv/tncnv/allelicfraction.h"
#include "algo/cnv/tncnv/posteriorsummary.h"
#include "algo/cnv/tncnv/segmentunion.h"
#include "base/javarandom.h"

class CopyRatioModeller {
public:
    virtual ~CopyRatioModeller() {}

    // The values of each segment's targets, their range, the starting
    // means and variance and the slice widths; the kept draws emptied.
    void initialize(const std::vector<SegmentUnion>& segments);
    // samples - 1 Gibbs iterations; those from `burnin` on are kept.
    void run(JavaUtil::Random& generator, int samples, int burnin);

    // One draw each from the current state; they change nothing.
    double sampleVariance(JavaUtil::Random& generator) const;
    double sampleOutlierProbability(JavaUtil::Random& generator) const;
    std::vector<double> sampleSegmentMeans(JavaUtil::Random& generator) const;
    std::vector<std::vector<bool>> sampleOutlierIndicators(JavaUtil::Random& generator) const;

    double logLikelihoodOfVariance(double v) const;
    double logLikelihoodOfMean(double m, unsigned long segment) const;

    // One summary per segment of its kept means. Throws
    // std::invalid_argument "Cannot get posterior for zero-length dataset."
    // when nothing was kept.
    std::vector<PosteriorSummary> summarizeSegments() const;

    std::vector<double> means;
    std::vector<std::vector<bool>> indicators;
    double variance = 0;
    double outlierProbability = 0.05;
    std::vector<std::vector<double>> keptMeans;
    std::vector<std::vector<std::vector<bool>>> keptIndicators;
    std::vector<double> keptVariances;
    std::vector<double> keptOutlierProbabilities;
    std::vector<SegmentUnion> segments;
    std::vector<std::vector<double>> values;
    double initialVariance = 0;
    double varianceWidth = 0;
    double smallest = 0;
    double largest = 0;
    double meanWidth = 0;
    double outlierLogDensity = 0;
    int numTargets = 0;
};

class AllelicFractionModeller {
public:
    virtual ~AllelicFractionModeller() {}

    // Refits `data` (whose SNP segments must be these segments), starts
    // from the fitted values and takes each parameter's slice width from
    // the curvature of the likelihood there; the kept draws emptied.
    void initialize(const std::vector<SegmentUnion>& segments, AllelicFraction& data);
    // samples - 1 Gibbs iterations; those from `burnin` on are kept. Each
    // iteration's minor fractions become the data's.
    void run(JavaUtil::Random& generator, int samples, int burnin);

    double sampleMeanBias(JavaUtil::Random& generator) const;
    double sampleBiasVariance(JavaUtil::Random& generator) const;
    double sampleOutlierProbability(JavaUtil::Random& generator) const;
    // NaN for a segment without SNPs.
    std::vector<double> sampleMinorFractions(JavaUtil::Random& generator) const;

    // One summary per segment of its kept minor fractions (throws as
    // CopyRatioModeller's).
    std::vector<PosteriorSummary> summarizeSegments() const;

    double meanBias = 0;
    double biasVariance = 0;
    double outlierProbability = 0;
    std::vector<double> minorFractions;
    std::vector<double> keptMeanBiases;
    std::vector<double> keptBiasVariances;
    std::vector<double> keptOutlierProbabilities;
    std::vector<std::vector<double>> keptMinorFractions;
    std::vector<SegmentUnion> segments;
    AllelicFraction* data = nullptr;
    double meanBiasWidth = 0;
    double biasVarianceWidth = 0;
    double outlierProbabilityWidth = 0;
    std::vector<double> minorFractionWidths;
};

// True when either mode is NaN, or the modes lie closer than `threshold`
// times the 95 % interval width of either summary.
bool isSimilarSummary(const PosteriorSummary& a, const PosteriorSummary& b, double threshold);
// The precision-weighted mean of two summaries (half widths as standard
// errors); a NaN side gives the other one. The deciles of a combination
// are NaN: the next fit replaces them.
PosteriorSummary combineSummaries(const PosteriorSummary& kept, const PosteriorSummary& next);

class ACNVModeller {
public:
    ACNVModeller(const std::vector<SegmentUnion>& segments, AllelicFraction& data, int crSamples, int crBurnin,
                 int afSamples, int afBurnin);
    virtual ~ACNVModeller() {}

    // Both chains over the current segments, each from the generator
    // seeded 42, and every segment's two summaries. Throws
    // std::invalid_argument "Cannot get posterior for zero-length dataset."
    // when a chain would keep no draw (before running either).
    void fit();
    // Left to right, a segment joins the last kept record of its contig
    // when both summaries are similar; the summaries are combined.
    void mergeSimilarSegments(double crThreshold, double afThreshold);
    // After the first fit: up to `iterations` merges, refitting after every
    // `resampleAfter`-th and after the last, or at once (and ending) when a
    // merge changes nothing. With `debug` its progress lines go there.
    void mergeAndRefit(double crThreshold, double afThreshold, int iterations, int resampleAfter, FILE* debug);
    // PREFIX.seg, PREFIX.af.param and PREFIX.cr.param, as staged outputs.
    // Throws std::runtime_error "Failed to open file PATH" (the first that
    // cannot be opened; none of the three is left then) or "Failed to write
    // file PATH: REASON".
    void writeResults(const std::string& prefix, const std::string& sample);

    std::vector<SegmentUnion> segments;
    AllelicFraction* data;
    JavaUtil::Random generator{42};
    int crSamples;
    int crBurnin;
    int afSamples;
    int afBurnin;
    std::vector<PosteriorSummary> crSummaries;
    std::vector<PosteriorSummary> afSummaries;
    CopyRatioModeller copyRatio;
    AllelicFractionModeller alleleFraction;
    // Fits run so far (for the tests of the merging schedule).
    int fits = 0;

private:
    void writeSegmentTable(FILE* f, const std::string& sample, const std::vector<PosteriorSummary>& cr,
                           const std::vector<PosteriorSummary>& af) const;
};

#endif
