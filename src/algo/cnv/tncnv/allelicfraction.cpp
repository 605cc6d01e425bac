#include "algo/cnv/tncnv/allelicfraction.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <unordered_map>

#include <boost/math/special_functions/beta.hpp>

#include "algo/algo/algo.h"
#include "algo/cnv/tncnv/brentoptimizer.h"

namespace {

// lgamma without the process-wide sign it would write.
double logGamma(double x)
{
    int sign;
    return lgamma_r(x, &sign);
}

// c ln x, 0 when c is 0 (the limit, where x may be 0 too).
double countLog(double c, double x)
{
    return c == 0 ? 0.0 : c * std::log(x);
}

// ln f and ln(1 - f) of one fraction, taken once per likelihood call
// rather than once per site.
struct FractionLogs {
    explicit FractionLogs(double fraction) : f(fraction), g(1 - fraction), logF(std::log(f)), logG(std::log(g)) {}
    double f, g, logF, logG;
};

// c ln x from a ln x taken before, 0 when c is 0 (the limit, where x may be
// 0 too and its ln -inf).
double countTimes(double c, double logX)
{
    return c == 0 ? 0.0 : c * logX;
}

// The site terms of siteLogLik that depend on the site: everything but
// α ln β - ln Γ(α).
double siteLogLikBody(double a, double r, double alpha, double beta, const FractionLogs& fl)
{
    const double f = fl.f, g = fl.g;
    const double n = a + r;
    const double w = g * (a - alpha + 1) + beta * f;
    const double mode = (std::sqrt(w * w + 4 * beta * f * g * (r + alpha - 1)) - w) / (2 * beta * g);
    const double y = g / (f + g * mode);
    const double kappa = n * y * y - (r + alpha - 1) / (mode * mode);
    const double rho = 1 - kappa * mode * mode;
    const double tau = -kappa * mode;
    return countTimes(a, fl.logF) + countTimes(r, fl.logG) + (r + alpha - rho) * std::log(mode) + (tau - beta) * mode -
           n * std::log(f + g * mode) + logGamma(rho) - rho * std::log(tau);
}

double logSumExp3(double x, double y, double z)
{
    const double m = std::max(x, std::max(y, z));
    return m + std::log(std::exp(x - m) + std::exp(y - m) + std::exp(z - m));
}

}  // namespace

double snpFractionLogLik(int a, int r, double bias, double f)
{
    const double ad = a, rd = r, n = ad + rd;
    const double t1 = countLog(rd, bias * f) + countLog(ad, 1 - f) - n * std::log(1 - f + bias * f);
    const double t2 = countLog(ad, f) + countLog(rd, bias * (1 - f)) - n * std::log(f + bias * (1 - f));
    const double hi = std::max(t1, t2), lo = std::min(t1, t2);
    return hi + std::log1p(std::exp(lo - hi));
}

double siteLogLik(int a, int r, double alpha, double beta, double f)
{
    return alpha * std::log(beta) - logGamma(alpha) + siteLogLikBody(a, r, alpha, beta, FractionLogs(f));
}

AllelicFraction::AllelicFraction() : tieBreak(42)
{
    segmenter = [](Segments& snps) {
        snps.prepare(true, true);
        snps.segmentAllContigs();
    };
}

void AllelicFraction::groupSitesByContig()
{
    sites = inputSites;
    std::stable_sort(sites.begin(), sites.end(),
                     [](const HetSite& x, const HetSite& y) { return x.contig < y.contig; });
}

void AllelicFraction::prepare()
{
    pseudoTargets.clear();
    contigNames.clear();
    for (const HetSite& s : sites) {
        // A site without counts has no fraction; dropping it later would
        // shift every SNP index after it.
        if (s.refCount < 0 || s.altCount < 0 || s.refCount + static_cast<int64_t>(s.altCount) == 0)
            throw std::runtime_error("Ill-formed tumor pileup file.");
        if (contigNames.empty() || contigNames.back() != s.contig)
            contigNames.push_back(s.contig);
        pseudoTargets.emplace_back(new IntervalEntry{contigNames.back().c_str(), s.position, s.position + 1, 0,
                                                     s.contig + "_" + std::to_string(s.position)});
    }
    groupCounts();
    fractionCache.clear();
    fractionCache = snpFractions(cacheBias);
    tieBreak = JavaUtil::Random(42);
}

void AllelicFraction::groupCounts()
{
    siteCounts.clear();
    countPairs.clear();
    outlierTerms.clear();
    std::unordered_map<uint64_t, uint32_t> index;
    for (const HetSite& s : sites) {
        const uint64_t key =
            static_cast<uint64_t>(static_cast<uint32_t>(s.altCount)) << 32 | static_cast<uint32_t>(s.refCount);
        auto found = index.emplace(key, static_cast<uint32_t>(countPairs.size()));
        if (found.second) {
            countPairs.emplace_back(s.altCount, s.refCount);
            const double a = s.altCount, r = s.refCount;
            outlierTerms.push_back(logGamma(a + 1) + logGamma(r + 1) - logGamma(a + r + 2));
        }
        siteCounts.push_back(found.first->second);
    }
    pairTerms.assign(countPairs.size(), 0);
    pairStamps.assign(countPairs.size(), 0);
    stamp = 0;
}

double AllelicFraction::pairFraction(int a, int r, double bias)
{
    double start = static_cast<double>(a) / (static_cast<double>(a) + r);
    if (!(start < 0.5))
        start = 1 - start;
    double f = sharedBrentOptimizer
                   .optimize([a, r, bias](double x) { return snpFractionLogLik(a, r, bias, x); }, false, 0, 0.5, start)
                   .first;
    // A site whose reads all show one allele peaks at 0, which the log2 of
    // the segmentation would drop, shifting every later SNP index: it
    // stands at half a read's fraction instead.
    if (!(f > 0))
        f = 0.5 / (static_cast<double>(a) + r + 1);
    return f;
}

std::vector<double> AllelicFraction::snpFractions(double bias) const
{
    if (!fractionCache.empty() && std::fabs(bias - cacheBias) < 1e-8)
        return fractionCache;
    std::vector<double> out(sites.size());
    if (siteCounts.size() != sites.size()) {
        // Sites changed since prepare: no grouping by counts to lean on.
        for (size_t i = 0; i < sites.size(); ++i)
            out[i] = pairFraction(sites[i].altCount, sites[i].refCount, bias);
        return out;
    }
    // A site's estimate depends on its two counts alone: one maximisation
    // per distinct pair of counts.
    std::vector<double> byPair(countPairs.size());
    for (size_t p = 0; p < countPairs.size(); ++p)
        byPair[p] = pairFraction(countPairs[p].first, countPairs[p].second, bias);
    for (size_t i = 0; i < sites.size(); ++i)
        out[i] = byPair[siteCounts[i]];
    return out;
}

double AllelicFraction::segmentLogLik(int segment, double mean, double variance, double outlier,
                                      double minorFraction) const
{
    const Segment& s = *snpSegments->segments[static_cast<size_t>(segment)];
    if (s.start < 0 || s.end <= s.start)
        return 0;
    const double alpha = mean * mean / variance, beta = mean / variance;
    const double prior = alpha * std::log(beta) - logGamma(alpha);
    const double logOutlier = std::log(outlier), logHalf = std::log((1 - outlier) * 0.5);
    const FractionLogs altMinor(minorFraction), refMinor(1 - minorFraction);
    // A site's term depends on its two counts alone: it is worked out for
    // the first site of each pair of counts and reused for the others; the
    // sum keeps the order of the sites.
    if (++stamp == 0) {
        std::fill(pairStamps.begin(), pairStamps.end(), 0);
        stamp = 1;
    }
    double sum = 0;
    for (int i = s.start; i < s.end; ++i) {
        const uint32_t p = siteCounts[static_cast<size_t>(i)];
        if (pairStamps[p] != stamp) {
            const double a = countPairs[p].first, r = countPairs[p].second;
            const double o = logOutlier + outlierTerms[p];
            const double alt = logHalf + prior + siteLogLikBody(a, r, alpha, beta, altMinor);
            const double ref = logHalf + prior + siteLogLikBody(a, r, alpha, beta, refMinor);
            pairTerms[p] = logSumExp3(o, alt, ref);
            pairStamps[p] = stamp;
        }
        sum += pairTerms[p];
    }
    return sum;
}

double AllelicFraction::totalLogLik(double mean, double variance, double outlier) const
{
    double sum = 0;
    for (size_t j = 0; j < minorFractions.size(); ++j)
        sum += segmentLogLik(static_cast<int>(j), mean, variance, outlier, minorFractions[j]);
    return sum;
}

void AllelicFraction::initMinorFractions()
{
    minorFractions.clear();
    for (const std::unique_ptr<Segment>& s : snpSegments->segments) {
        if (s->start < 0 || s->end <= s->start) {
            minorFractions.push_back(0.5);
            continue;
        }
        double sum = 0, total = 0;
        for (int i = s->start; i < s->end; ++i) {
            const double a = sites[static_cast<size_t>(i)].altCount, r = sites[static_cast<size_t>(i)].refCount;
            const double p = boost::math::ibeta(a + 1, r + 1, 0.5);
            sum += a * p + r * (1 - p);
            total += a + r;
        }
        minorFractions.push_back((1 + sum) / (total + 2));
    }
}

double AllelicFraction::fitMeanBias() const
{
    return sharedBrentOptimizer
        .optimize([this](double x) { return totalLogLik(x, biasVariance, outlierProbability); }, false, 0, 5, meanBias)
        .first;
}

double AllelicFraction::fitBiasVariance() const
{
    return sharedBrentOptimizer
        .optimize([this](double x) { return totalLogLik(meanBias, x, outlierProbability); }, false, 0, 1, biasVariance)
        .first;
}

double AllelicFraction::fitOutlierProbability() const
{
    return sharedBrentOptimizer
        .optimize([this](double x) { return totalLogLik(meanBias, biasVariance, x); }, false, 0, 0.1,
                  outlierProbability)
        .first;
}

std::vector<double> AllelicFraction::fitMinorFractions() const
{
    std::vector<double> out(minorFractions.size());
    for (size_t j = 0; j < out.size(); ++j) {
        const int segment = static_cast<int>(j);
        out[j] = sharedBrentOptimizer
                     .optimize(
                         [this, segment](double x) {
                             return segmentLogLik(segment, meanBias, biasVariance, outlierProbability, x);
                         },
                         false, 0, 0.5, minorFractions[j])
                     .first;
    }
    return out;
}

int AllelicFraction::fit()
{
    cacheBias = 1;
    meanBias = 1;
    biasVariance = 0.1;
    outlierProbability = 0.01;
    initMinorFractions();
    double last = 0;
    for (int k = 1;; ++k) {
        const double mean = fitMeanBias(), variance = fitBiasVariance(), outlier = fitOutlierProbability();
        meanBias = mean;
        biasVariance = variance;
        outlierProbability = outlier;
        minorFractions = fitMinorFractions();
        const double total = totalLogLik(meanBias, biasVariance, outlierProbability);
        if ((k >= 2 && std::fabs(total - last) < 0.5) || k == 50)
            return k;
        last = total;
    }
}
