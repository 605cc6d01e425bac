// Scoring with a trained GaussianMixtureModel: the log10 mixture density
// of each site (missing annotations integrated out by sampling), the
// contrastive log odds, and the culprit annotation.

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "algo/varcal/gaussianmixturemodel.h"
#include "algo/varcal/variantdatum.h"
#include "base/javarandom.h"
#include "base/timer.h"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const int kStackComponents = 64;
// log10 of the smallest double above 0 and of the largest.
const double kLeastLog10 = std::log10(std::numeric_limits<double>::denorm_min());
const double kMostLog10 = std::log10(std::numeric_limits<double>::max());
// What rounding adds to a density at a component's mean, with room to
// spare (it is of the order of 1e-15).
const double kPeakSlack = 1e-6;

bool missingValue(const Datum& d, size_t j)
{
    return d.isNull.empty() ? std::isnan(d.annotations[j]) : static_cast<bool>(d.isNull[j]);
}

// log10 Σ 10^l_k with the largest term factored out; `linear` receives
// 10^m·Σ 10^(l_k - m).
double logSum(const double* l, size_t k, double* linear)
{
    if (k == 0) {  // an empty mixture has no density anywhere
        if (linear)
            *linear = 0;
        return -HUGE_VAL;
    }
    double m = l[0];
    for (size_t c = 1; c < k; ++c)
        m = std::max(m, l[c]);
    double s = 0;
    for (size_t c = 0; c < k; ++c)
        s += std::pow(10.0, l[c] - m);
    if (linear)
        *linear = std::pow(10.0, m) * s;
    return m + std::log10(s);
}

}  // namespace

double GaussianMixtureModel::mixtureAt(const double* x, double* linear) const
{
    const size_t k = gaussians.size();
    double stack[kStackComponents] = {};
    std::vector<double> heap;
    double* l = stack;
    if (k > static_cast<size_t>(kStackComponents)) {
        heap.resize(k);
        l = heap.data();
    }
    for (size_t c = 0; c < k; ++c)
        l[c] = mixtureWeightLog10[c] + gaussians[c]->evaluateLog10(x);
    return logSum(l, k, linear);
}

double GaussianMixtureModel::mixtureLog10(Datum& datum, JavaUtil::Random* g) const
{
    if (learntNothing)
        return 0;
    double v;
    if (datum.isNull.any()) {
        v = marginalLog10(datum, g);
    } else {
        v = mixtureAt(datum.annotations.data(), nullptr);
        // The sampled estimate averages densities held in doubles, and one
        // below the smallest comes out -inf there: a site without missing
        // values is judged alike (a finite -64,000 gave a VQSLOD of 64,000).
        if (v < kLeastLog10)
            return -HUGE_VAL;
    }
    // No Gaussian exceeds its value at its mean: a density above them all
    // is a quadratic form made negative by an inverse that lost its
    // precision (a covariance of fewer data than annotations), 10^90 and
    // more. Nor is a density above the largest double one: a component of
    // one datum peaked at 10^320.
    if (v > peakLog10 + kPeakSlack || v > kMostLog10)
        return HUGE_VAL;
    return v;
}

double GaussianMixtureModel::marginalLog10(Datum& datum, JavaUtil::Random* g) const
{
    const size_t n = datum.annotations.size();
    double sum = 0, linear = 0;
    int count = 0;
    if (param.iter_for_marginal_mode == 0) {
        for (size_t i = 0; i < n; ++i) {
            if (!missingValue(datum, i))
                continue;
            for (int it = 0; it < param.iter_for_marginal; ++it) {
                datum.annotations[i] = g->nextGaussian();
                mixtureAt(datum.annotations.data(), &linear);
                sum += linear;
                ++count;
            }
        }
    } else {
        const int flagged = static_cast<int>(datum.isNull.setCount());
        for (int it = 0; it < param.iter_for_marginal * flagged; ++it) {
            for (size_t i = 0; i < n; ++i)
                if (missingValue(datum, i))
                    datum.annotations[i] = g->nextGaussian();
            mixtureAt(datum.annotations.data(), &linear);
            sum += linear;
            ++count;
        }
    }
    return std::log10(sum / count);
}

double GaussianMixtureModel::annotationLog10(const Datum& datum, int j) const
{
    const size_t jj = static_cast<size_t>(j);
    if (missingValue(datum, jj))
        return kNaN;
    if (learntNothing)
        return 0;
    const size_t k = gaussians.size();
    double stack[kStackComponents] = {};
    std::vector<double> heap;
    double* l = stack;
    if (k > static_cast<size_t>(kStackComponents)) {
        heap.resize(k);
        l = heap.data();
    }
    const double x = datum.annotations[jj];
    for (size_t c = 0; c < k; ++c) {
        const double mu = gaussians[c]->mu[jj];
        // The variance itself, not its square root, as the scores were
        // always made.
        const double s = gaussians[c]->sigma(j, j);
        const double z = (x - mu) / s;
        l[c] = mixtureWeightLog10[c] - std::log10(2.5066282746310002 * s) - 0.21714724095162588 * z * z;
    }
    return logSum(l, k, nullptr);
}

void GaussianMixtureModel::evaluateRange(std::vector<Datum*>& data, int from, int to, bool contrastive,
                                         JavaUtil::Random* g)
{
    if (!valid.load(std::memory_order_relaxed))
        return;
    for (int n = from; n < to; ++n) {
        Datum& d = *data[static_cast<size_t>(n)];
        const double v = mixtureLog10(d, g);
        if (std::isnan(v)) {
            valid.store(false, std::memory_order_relaxed);
            return;
        }
        if (!contrastive)
            d.lod = v;
        else if (std::fabs(d.lod) > DBL_MAX)
            d.lod = param.min_accept_lod * (1 + g->nextDouble());
        else
            d.lod = d.prior - v + d.lod;
        if (!valid.load(std::memory_order_relaxed))
            return;
    }
}

void GaussianMixtureModel::evaluateData(std::vector<Datum*>& data, bool contrastive)
{
    static NamedTimer* const timer = findNamedTimer("VBEM::evaluateData");
    TimerScope scope(timer);
    if (!precomputed) {
        std::vector<double> peaks;
        for (size_t c = 0; c < gaussians.size(); ++c) {
            gaussians[c]->precompute();
            peaks.push_back(mixtureWeightLog10[c] + gaussians[c]->cachedDenomLog10);
        }
        peakLog10 = gaussians.empty() ? HUGE_VAL : logSum(peaks.data(), peaks.size(), nullptr);
        precomputed = true;
    }
    if (param.debug)
        fprintf(stderr, "evaluating %lu variants\n", static_cast<unsigned long>(data.size()));
    if (param.consistent) {
        forEachPart(
            data.size(), [&](int, int from, int to) { evaluateRange(data, from, to, contrastive, rng); }, true);
        return;
    }
    // One generator per part, seeded from one draw of the model's, so the
    // draws of a part do not depend on which thread runs it.
    const int64_t x = rng->nextLong();
    const uint32_t h = static_cast<uint32_t>(static_cast<uint64_t>(x));
    const uint32_t base = 0x9E3779B9u + (h << 6) + static_cast<uint32_t>(static_cast<int32_t>(h) >> 2);
    const int parts = partCount(data.size());
    std::vector<std::unique_ptr<JavaUtil::Random>> generators;
    for (int p = 0; p < parts; ++p) {
        const int32_t seed = static_cast<int32_t>((base + static_cast<uint32_t>(p)) ^ h);
        generators.emplace_back(new JavaUtil::Random(static_cast<int64_t>(seed)));
    }
    forEachPart(data.size(), [&](int p, int from, int to) {
        evaluateRange(data, from, to, contrastive, generators[static_cast<size_t>(p)].get());
    });
}

void culpritRange(std::vector<Datum*>& data, const GaussianMixtureModel& good, const GaussianMixtureModel& bad,
                  int from, int to)
{
    for (int n = from; n < to; ++n) {
        Datum& d = *data[static_cast<size_t>(n)];
        int best = -1;
        double bestValue = DBL_MAX;
        for (size_t j = 0; j < d.annotations.size(); ++j) {
            const double a = good.annotationLog10(d, static_cast<int>(j));
            const double b = bad.annotationLog10(d, static_cast<int>(j));
            if (!std::isnan(a) && !std::isnan(b) && bestValue > a - b) {
                best = static_cast<int>(j);
                bestValue = a - b;
            }
        }
        d.culprit = best;
    }
}

void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel& good, GaussianMixtureModel& bad)
{
    static NamedTimer* const timer = findNamedTimer("findCulprit");
    TimerScope scope(timer);
    good.forEachPart(data.size(), [&](int, int from, int to) { culpritRange(data, good, bad, from, to); });
}
