/*
 * Trains a Gaussian mixture by variational Bayes expectation maximisation. Random means are
 * refined by k-means, then E and M steps alternate until the mixture weights settle, and a last M
 * step without priors sets the final parameters. The steps are tied by shared state: EStep fills
 * the responsibilities, MStep turns them into each component's sums, mean and covariance, and
 * updateMixtureWeights reads probSum. Data are cut into parts of fixed size that can run on a
 * pool, with separate accumulators for each part so that tasks do not write to the same place.
 */
#include "algo/varcal/gaussianmixturemodel.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <string>
#include <utility>

#include "algo/varcal/variantdatum.h"
#include "base/coop/threadcoop.h"
#include "base/javarandom.h"
#include "base/timer.h"

// Each component starts with the same hyperparameters, and the prior covariance is diagonal, so no
// correlation between annotations is assumed beforehand. The generator is borrowed and must stay
// alive while the model trains.
GaussianMixtureModel::GaussianMixtureModel(int k, int d, const GmmParam& p, JavaUtil::Random* generator)
    : numGaussians(k), param(p), priorMean(static_cast<size_t>(d), 0.0), priorSigma(d), rng(generator), dim(d)
{
    for (int i = 0; i < d; ++i)
        priorSigma(i, i) = 1.0 / 200.0;
    for (int c = 0; c < k; ++c) {
        BayesianMultivariateGaussian* g = new BayesianMultivariateGaussian(d);
        g->hp_a = param.prior_counts;
        g->hp_b = param.shrinkage;
        g->hp_lambda = param.dirichlet;
        g->cachedDenomLog10 = 0;
        gaussians.push_back(g);
    }
    // Equal weights: with 4 components each is log10(0.25), about -0.602. The first weight delta
    // is measured from here.
    mixtureWeightLog10.assign(static_cast<size_t>(k), std::log10(1.0 / k));
    responsibility.assign(static_cast<size_t>(k), std::vector<double>());
}

// The components belong to the model. The assignedGaussian pointers left in the data point to them
// and must not be used after this.
GaussianMixtureModel::~GaussianMixtureModel()
{
    for (MultivariateGaussian* g : gaussians)
        delete g;
}

// Rounds up: with parts of 1000, 1000 data make one part and 2500 make three. No data still give
// one empty part when the part size is above 1. The count must fit an int.
int GaussianMixtureModel::partCount(size_t n) const
{
    return (static_cast<int>(n) - 1) / param.partsize + 1;
}

// Calls f with the part number and a half-open range of data. The cut depends only on the data
// count and the part size, so it is the same with and without a pool. On a pool f runs
// concurrently and may write only to what belongs to its part or its data.
void GaussianMixtureModel::forEachPart(size_t n, const std::function<void(int, int, int)>& f, bool serial)
{
    const int parts = partCount(n);
    const int size = param.partsize;
    auto bounds = [&](int p) {
        const int from = p * size;
        return std::make_pair(from, std::min(from + size, static_cast<int>(n)));
    };
    if (!pool || serial) {
        for (int p = 0; p < parts; ++p)
            f(p, bounds(p).first, bounds(p).second);
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(static_cast<size_t>(parts));
    for (int p = 0; p < parts; ++p) {
        const std::pair<int, int> b = bounds(p);
        // The part number and bounds are copied because they change with each turn of the loop. f
        // is held by reference, which is sound only because the function waits for the tasks
        // before it returns.
        futures.push_back(pool->submit([&f, p, b] { f(p, b.first, b.second); }));
    }
    pool->waitAll(futures);
}

void GaussianMixtureModel::train(std::vector<Datum*>& data)
{
    initRandomModel(data, param.kmeans_iter);
    if (param.debug) {
        fputs("Model after random init\n", stderr);
        printModel(stderr);
    }
    static NamedTimer* const mTimer = findNamedTimer("VBEM::MStep");
    for (int i = 0; i < param.max_iter; ++i) {
        EStep(data);
        {
            TimerScope scope(mTimer);
            MStep(data, priorMean, priorSigma, param.shrinkage, param.dirichlet, param.prior_counts, false);
        }
        // Must follow MStep, as the weights come from the component sums of this iteration.
        const double delta = updateMixtureWeights();
        if (param.debug)
            fprintf(stderr, "iter %d: mixture weight delta %.5f\n", i, delta);
        // i counts from 0, so with a min_iter of 5 the earliest stop is at i = 4, after five full
        // iterations.
        if (i >= param.min_iter - 1 && delta < param.prob_tol)
            break;
    }
    // Uses the responsibilities of the last EStep, so nothing may change them in between.
    evaluateModelParam(data);
    // Of no datum, every component ends as the regularised point mass at
    // the origin, whose density falls by thousands of log10 units within
    // one standard deviation: contrasted with it, a site scored higher the
    // farther it lay from the annotations' means. Of fewer data than its
    // components need, each is such a spike at a datum or a plane of them
    // (a VQSLOD of 64,406 from one negative site). A model that learnt
    // nothing says nothing instead: the same density everywhere.
    const size_t least = std::max(leastData, sitesNeeded(numGaussians, dim));
    // With 8 components and 10 annotations the floor is 8 * 11 = 88 data, unless leastData is
    // higher. The flag is set anew by each training, and the fitted parameters are kept either
    // way.
    learntNothing = data.size() < least;
    if (param.debug) {
        fputs("Model after EM\n", stderr);
        printModel(stderr);
        if (learntNothing)
            fprintf(stderr, "trained on %lu data, fewer than the %lu its components need: log10 density 0 everywhere\n",
                    static_cast<unsigned long>(data.size()), static_cast<unsigned long>(least));
    }
}

// One more datum than there are annotations for each component, since fewer points lie in a plane
// and leave the covariance singular. Negative arguments count as 0.
size_t GaussianMixtureModel::sitesNeeded(int components, int annotations)
{
    return static_cast<size_t>(std::max(components, 0)) * (static_cast<size_t>(std::max(annotations, 0)) + 1);
}

// For each component d means, d * (d + 1) / 2 distinct covariances and one weight, which together
// make (d + 1) * (d + 2) / 2. For d = 2 that is 2 + 3 + 1 = 6.
size_t GaussianMixtureModel::parameterCount(int components, int annotations)
{
    const size_t d = static_cast<size_t>(std::max(annotations, 0));
    return static_cast<size_t>(std::max(components, 0)) * ((d + 1) * (d + 2) / 2);
}

int GaussianMixtureModel::componentsHolding(double sites) const
{
    int count = 0;
    for (const BayesianMultivariateGaussian* g : gaussians)
        count += g->probSum >= sites;
    return count;
}

// The order of the draws matters: all means first, then any replacements during the passes, then
// the covariances. Another order would give another model from the same seed. With no passes the
// random means stay as they are.
void GaussianMixtureModel::initRandomModel(std::vector<Datum*>& data, int passes)
{
    static NamedTimer* const timer = findNamedTimer("VBEM::initRandomModel");
    TimerScope scope(timer);
    for (BayesianMultivariateGaussian* g : gaussians)
        g->randomizeMean(*rng);
    for (int pass = 0; pass < passes; ++pass) {
        assignNearest(data);
        updateMeans(data);
    }
    for (BayesianMultivariateGaussian* g : gaussians) {
        // The first EStep needs a complete model, and k-means supplies only the means, so the
        // weight is shared equally and the covariance is drawn at random.
        g->probSum = 1.0 / numGaussians;
        g->randomizeSigma(*rng);
    }
}

void GaussianMixtureModel::assignNearest(std::vector<Datum*>& data)
{
    forEachPart(data.size(), [&](int, int from, int to) {
        for (int n = from; n < to; ++n) {
            Datum* d = data[static_cast<size_t>(n)];
            MultivariateGaussian* best = nullptr;
            double bestDistance = 0;
            for (BayesianMultivariateGaussian* g : gaussians) {
                const double distance = g->squaredDistance(*d);
                // The strict comparison gives a tie to the component that comes first, which keeps
                // the assignment repeatable.
                if (!best || distance < bestDistance) {
                    best = g;
                    bestDistance = distance;
                }
            }
            d->assignedGaussian = best;
        }
    });
}

// Moves each mean to the average of the data assigned to it, so assignNearest must have run on the
// same data.
void GaussianMixtureModel::updateMeans(std::vector<Datum*>& data)
{
    for (BayesianMultivariateGaussian* g : gaussians)
        g->mu.assign(static_cast<size_t>(dim), 0.0);
    const size_t k = static_cast<size_t>(numGaussians), d = static_cast<size_t>(dim);
    const int parts = partCount(data.size());
    // One tally per part lets the tasks add up without locks.
    std::vector<std::vector<int>> counts(static_cast<size_t>(parts), std::vector<int>(k, 0));
    std::vector<std::vector<double>> sums(static_cast<size_t>(parts), std::vector<double>(k * d, 0.0));
    forEachPart(data.size(), [&](int p, int from, int to) {
        std::vector<int>& count = counts[static_cast<size_t>(p)];
        std::vector<double>& sum = sums[static_cast<size_t>(p)];
        for (int n = from; n < to; ++n) {
            const Datum* datum = data[static_cast<size_t>(n)];
            for (size_t c = 0; c < k; ++c) {
                if (datum->assignedGaussian != gaussians[c])
                    continue;
                ++count[c];
                for (size_t i = 0; i < d; ++i)
                    sum[c * d + i] += datum->annotations[i];
            }
        }
    });
    std::vector<int> total(k, 0);
    // Added up in part order on the calling thread. Floating-point sums depend on the order, so
    // this makes the means the same whichever task finished first.
    for (int p = 0; p < parts; ++p) {
        for (size_t c = 0; c < k; ++c) {
            for (size_t i = 0; i < d; ++i)
                gaussians[c]->mu[i] += sums[static_cast<size_t>(p)][c * d + i];
            total[c] += counts[static_cast<size_t>(p)][c];
        }
    }
    for (size_t c = 0; c < k; ++c) {
        // A component that attracted no data would divide by zero; it gets a new random mean
        // instead and another chance in the next pass.
        if (total[c] == 0) {
            gaussians[c]->randomizeMean(*rng);
            continue;
        }
        for (double& m : gaussians[c]->mu)
            m /= total[c];
    }
}

// Computes for each datum the share each component has in it. The shares of one datum add up to 1.
void GaussianMixtureModel::EStep(std::vector<Datum*>& data)
{
    static NamedTimer* const timer = findNamedTimer("VBEM::EStep");
    static NamedTimer* const taskTimer = findNamedTimer("EStep_compute");
    TimerScope scope(timer);
    double sumLambda = 0;
    for (const BayesianMultivariateGaussian* g : gaussians)
        sumLambda += g->hp_lambda;
    for (size_t c = 0; c < gaussians.size(); ++c) {
        // Needs the total over all components, hence the separate loop before, and must be done
        // before any evaluateLog10 below.
        gaussians[c]->precomputeVariational(sumLambda);
        // Sized here and not in the tasks, which then write to separate existing elements without
        // moving the storage.
        responsibility[c].resize(data.size(), 0.0);
    }
    const size_t k = gaussians.size();
    forEachPart(data.size(), [&](int, int from, int to) {
        TimerScope taskScope(taskTimer);
        std::vector<double> l(k);
        for (int n = from; n < to; ++n) {
            const Datum& datum = *data[static_cast<size_t>(n)];
            double m = -HUGE_VAL;
            for (size_t c = 0; c < k; ++c) {
                l[c] = gaussians[c]->evaluateLog10(datum);
                m = c == 0 ? l[c] : std::max(m, l[c]);
            }
            double s = 0;
            for (size_t c = 0; c < k; ++c) {
                // Taking off the largest value first keeps the powers from all underflowing to 0.
                // Logs of -400 and -401 become 0 and -1, giving 1 and 0.1 and so shares of 0.909
                // and 0.091, where the plain powers would have led to 0 / 0.
                l[c] = std::pow(10.0, l[c] - m);
                s += l[c];
            }
            for (size_t c = 0; c < k; ++c)
                responsibility[c][static_cast<size_t>(n)] = l[c] / s;
        }
    });
}

// Two passes over the data, because the second measures deviations from the means that the first
// one completes. The prior arguments and ml are handed on to the components, so the same code
// serves both the iterations and the final estimate.
void GaussianMixtureModel::MStep(std::vector<Datum*>& data, const std::vector<double>& mean,
                                 const DenseMatrix& priorMatrix, double shrinkage, double dirichlet, double priorCounts,
                                 bool ml)
{
    static NamedTimer* const muTimer = findNamedTimer("accumMu_compute");
    static NamedTimer* const sigmaTimer = findNamedTimer("accumSigma_compute");
    const int parts = partCount(data.size());
    const size_t d = static_cast<size_t>(dim);
    // Comes first, as the passes below add to per-part slots that must exist and start empty.
    for (BayesianMultivariateGaussian* g : gaussians)
        g->resetAccumulators(parts, ml);
    forEachPart(data.size(), [&](int p, int from, int to) {
        TimerScope scope(muTimer);
        const size_t part = static_cast<size_t>(p);
        for (int n = from; n < to; ++n) {
            const double* x = data[static_cast<size_t>(n)]->annotations.data();
            for (size_t c = 0; c < gaussians.size(); ++c) {
                const double r = responsibility[c][static_cast<size_t>(n)];
                gaussians[c]->partProbSum[part] += r;
                std::vector<double>& sum = gaussians[c]->partMu[part];
                for (size_t i = 0; i < d; ++i)
                    sum[i] += r * x[i];
            }
        }
    });
    // Must be finished for all components before the next pass reads mu.
    for (BayesianMultivariateGaussian* g : gaussians)
        g->finishMean(parts, mean, shrinkage);
    forEachPart(data.size(), [&](int p, int from, int to) {
        TimerScope scope(sigmaTimer);
        const size_t part = static_cast<size_t>(p);
        std::vector<double> diff(d);
        for (int n = from; n < to; ++n) {
            const double* x = data[static_cast<size_t>(n)]->annotations.data();
            for (size_t c = 0; c < gaussians.size(); ++c) {
                BayesianMultivariateGaussian& g = *gaussians[c];
                const double r = responsibility[c][static_cast<size_t>(n)];
                for (size_t i = 0; i < d; ++i)
                    diff[i] = x[i] - g.mu[i];
                DenseMatrix& l = g.partSigma[part];
                for (size_t i = 0; i < d; ++i) {
                    double* row = l.row(static_cast<int>(i));
                    const double di = diff[i] * r;
                    // Fills only the upper triangle, as the product is symmetric; elements below
                    // the diagonal are not accumulated. With r = 0.5 and deviations (2, -1), it
                    // adds 2 and -1 to the first row and 0.5 to the second row's diagonal.
                    for (size_t j = i; j < d; ++j)
                        row[j] += di * diff[j];
                }
            }
        }
    });
    for (BayesianMultivariateGaussian* g : gaussians)
        g->finishSigma(parts, mean, priorMatrix, ml, shrinkage, dirichlet, priorCounts);
}

// Sets each weight to the component's share of the total probSum and returns the sum of the
// absolute changes in log10. Sums of 30 and 10 give 0.75 and 0.25, or -0.125 and -0.602; coming
// from equal weights of -0.301, the change is about 0.477.
double GaussianMixtureModel::updateMixtureWeights()
{
    const size_t k = gaussians.size();
    double s = 0;
    for (const BayesianMultivariateGaussian* g : gaussians)
        s += g->probSum;
    std::vector<double> w(k);
    double m = -HUGE_VAL;
    for (size_t c = 0; c < k; ++c) {
        w[c] = std::log10(gaussians[c]->probSum / s);
        m = c == 0 ? w[c] : std::max(m, w[c]);
    }
    double total = 0;
    for (size_t c = 0; c < k; ++c)
        total += std::pow(10.0, w[c] - m);
    double delta = 0;
    for (size_t c = 0; c < k; ++c) {
        // The change is taken against the old weight, so the stored weights are replaced only
        // after the loop.
        w[c] = std::log10(std::pow(10.0, w[c] - m) / total);
        delta += std::fabs(mixtureWeightLog10[c] - w[c]);
    }
    mixtureWeightLog10 = w;
    return delta;
}

void GaussianMixtureModel::evaluateModelParam(std::vector<Datum*>& data)
{
    static NamedTimer* const timer = findNamedTimer("VBEM::evaluateModelParam");
    TimerScope scope(timer);
    // Zero priors and the ml flag make this an estimate from the data and the current
    // responsibilities alone.
    MStep(data, std::vector<double>(static_cast<size_t>(dim), 0.0), DenseMatrix(dim), 0, 0, 0, true);
    // Without a prior, a component with few or coplanar data can have a singular covariance, so
    // this has to come before the model is used for scoring.
    for (BayesianMultivariateGaussian* g : gaussians)
        g->regularize(1e-4);
    updateMixtureWeights();
}

void GaussianMixtureModel::printModel(FILE* out) const
{
    // Sorted upwards and then walked backwards, so the heaviest component is printed first. The
    // number shown is its index in the model, not its rank.
    std::vector<std::pair<double, int>> order;
    for (int c = 0; c < numGaussians; ++c)
        order.emplace_back(mixtureWeightLog10[static_cast<size_t>(c)], c);
    std::sort(order.begin(), order.end());
    fputs("GaussianMixtureModel: \n", out);
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        char head[128];
        snprintf(head, sizeof head, "Gaussians[%d]:\n    mixtureWeightLog10 = %f\n", it->second, it->first);
        fputs(head, out);
        gaussians[static_cast<size_t>(it->second)]->print(out, "    ");
    }
}
