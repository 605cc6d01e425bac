#ifndef ALGO_CNV_ALLELICFRACTION_H
#define ALGO_CNV_ALLELICFRACTION_H

// The allele-fraction half of TNcnv's segment model. It holds the tumor's
// heterozygous sites grouped by contig, gives each a one-base pseudo-target
// ("chr1_12345", 0-based) so the sites can be segmented like targets, and
// scores a segmentation of them with a likelihood of three global
// parameters (mean and variance of a gamma prior on the reference bias λ,
// an outlier probability) and one minor allele fraction per segment, which
// `fit` maximises coordinate by coordinate. Each site's own maximum-
// likelihood minor fraction is the signal of the SNP segmentation, which
// alternates with the fit until its breakpoints repeat.
//
// With alternate fraction f a read shows the alternate allele with
// probability f / (f + λ(1 - f)); the prior of λ has shape mean²/variance
// and rate mean/variance.
//
// Everything here runs on the thread of one TNcnv finish step; the
// tie-break generator of the segment joining is a member, seeded 42 by
// `prepare`, so two TNcnv runs at once never share a stream.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/cnv/hetsite.h"
#include "algo/cnv/tncnv/segmentunion.h"
#include "algo/cnv/segments.h"
#include "base/javarandom.h"
#include "readdata/reference/intervalset.h"

// The log-likelihood of a site's counts at minor fraction f and a fixed
// bias, both phasings (reference or alternate minor) summed; no binomial
// coefficient. A zero count contributes nothing (0 ln 0 = 0).
double snpFractionLogLik(int a, int r, double bias, double f);

// ln of the integral over λ of the gamma(α, β) density times
// f^a (λ(1 - f))^r / (f + λ(1 - f))^(a+r), f the alternate fraction, by
// the gamma shape with the integrand's mode and curvature at the mode.
double siteLogLik(int a, int r, double alpha, double beta, double f);

class AllelicFraction {
public:
    // Segments `segments` (its values the per-SNP estimates, one per
    // pseudo-target): outlier smoothing and the log2 transform, then
    // circular binary segmentation of every contig.
    using Segmenter = std::function<void(Segments&)>;

    // The segmenter is circular binary segmentation at the default
    // parameters, with outlier smoothing and the log2 transform.
    AllelicFraction();
    virtual ~AllelicFraction() {}
    AllelicFraction(const AllelicFraction&) = delete;
    AllelicFraction& operator=(const AllelicFraction&) = delete;

    // `sites` from `inputSites`: contig by contig in byte-wise name order
    // (chr10 before chr2), input order within a contig. A contig whose
    // sites come in several runs keeps them all, its first run first.
    void groupSitesByContig();
    // Pseudo-targets, the per-SNP estimates at cacheBias, the tie-break
    // generator seeded 42. Throws std::runtime_error "Ill-formed tumor
    // pileup file." for a site without counts or with a negative one.
    void prepare();

    // One estimate in (0, 0.5] per site at bias λ: the cache when λ is
    // within 1e-8 of cacheBias, else one bounded maximisation per site.
    std::vector<double> snpFractions(double bias) const;
    // Segment j of snpSegments at these parameters; 0 when it has no site.
    double segmentLogLik(int segment, double meanBias, double biasVariance, double outlierProbability,
                         double minorFraction) const;
    // The sum over the segments, in order, at minorFractions.
    double totalLogLik(double meanBias, double biasVariance, double outlierProbability) const;

    void initMinorFractions();
    double fitMeanBias() const;
    double fitBiasVariance() const;
    double fitOutlierProbability() const;
    std::vector<double> fitMinorFractions() const;
    // From the starting values; the number of iterations run (2 to 50).
    int fit();

    // One segmentation of the sites at meanBias into snpSegments.
    void segmentSnps();
    // Segmentation and fit alternate until a breakpoint list repeats an
    // earlier one (then one more segmentation) or maxPasses segmentations
    // ran. Throws std::runtime_error "TNcnv: no heterozygous sites to
    // segment." when there is none.
    void snpSegmentation(int maxPasses);

    // Which neighbour a joint segment `middle` joins (joinweights.cpp): the
    // side with the larger weight, from the allele fractions of the three
    // records' SNPs, else their copy ratios, else their distances.
    std::pair<double, double> neighbourWeights(SegmentUnion left, SegmentUnion middle, SegmentUnion right) const;
    // (-1, -1) when a record has no SNP. Throws std::runtime_error "Failed
    // to estimate Alt allele fraction." for a SNP without counts.
    std::pair<double, double> alleleFractionWeights(SegmentUnion left, SegmentUnion middle, SegmentUnion right) const;

    std::vector<HetSite> inputSites;
    std::vector<HetSite> sites;
    std::vector<std::unique_ptr<IntervalEntry>> pseudoTargets;
    std::unique_ptr<Segments> snpSegments;
    std::vector<double> minorFractions;
    std::vector<double> fractionCache;
    double cacheBias = 1.0;
    double meanBias = 1.0;
    double biasVariance = 0.1;
    double outlierProbability = 0.01;
    JavaUtil::Random tieBreak;

    Segmenter segmenter;
    // With debugging on, the folder and base name the debug files of the
    // SNP segmentation are made beside ("<prefix>.segments_XXXXXX").
    std::string debugPrefix;
    bool debug = false;

    // Counters for the tests: segmentations and fits run by the last
    // snpSegmentation.
    int segmentations = 0;
    int fits = 0;

private:
    // The estimate of a site with these counts at bias λ.
    static double pairFraction(int a, int r, double bias);
    // Groups the sites by their pair of counts (siteCounts, countPairs)
    // and works out each pair's outlier term.
    void groupCounts();
    void writeSignal(const std::vector<double>& signal) const;
    void writeSegments() const;

    // Per site, by prepare: the index of its (alt, ref) counts in
    // countPairs, which holds each distinct pair once. Sites of an exome
    // share few pairs, and every per-site term depends on the counts alone.
    std::vector<uint32_t> siteCounts;
    std::vector<std::pair<int, int>> countPairs;
    // Per pair: ln Γ(a+1) + ln Γ(r+1) - ln Γ(a+r+2), the outlier term's
    // constant, computed once.
    std::vector<double> outlierTerms;
    // segmentLogLik's scratch: a pair's term in the current call is
    // pairTerms[p] when pairStamps[p] is that call's stamp. Written by a
    // const method, so one object is never scored on two threads at once
    // (one TNcnv finish step owns it).
    mutable std::vector<double> pairTerms;
    mutable std::vector<uint64_t> pairStamps;
    mutable uint64_t stamp = 0;
    std::deque<std::string> contigNames;
};

#endif
