#ifndef ALGO_VARCAL_GAUSSIANMIXTUREMODEL_H
#define ALGO_VARCAL_GAUSSIANMIXTUREMODEL_H

// A Gaussian mixture over the normalised annotation vectors of variant
// sites, trained by variational Bayes (random means, k-means passes,
// random covariances, E and M steps until the mixture weights settle, a
// last maximum-likelihood re-estimation) and used to score sites: the log10
// mixture density with missing annotations integrated out by sampling, the
// contrastive log odds against a second model, and the culprit annotation.
//
// Every parallel step cuts the data into parts of `partsize` and runs one
// task per part on the pool (or in order on the calling thread without
// one); part results are combined in part order and every draw of the
// model's generator happens on the owner's thread, so a seed gives the same
// model for any thread count. The model owns its components; the data and
// the generator belong to the caller.

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <vector>

#include "algo/varcal/densematrix.h"
#include "algo/varcal/gmmparam.h"
#include "algo/varcal/multivariategaussian.h"

class Datum;
class thread_coop;
namespace JavaUtil {
class Random;
}

class GaussianMixtureModel {
public:
    GaussianMixtureModel(int numGaussians, int numAnnotations, const GmmParam& param, JavaUtil::Random* rng);
    virtual ~GaussianMixtureModel();
    GaussianMixtureModel(const GaussianMixtureModel&) = delete;
    GaussianMixtureModel& operator=(const GaussianMixtureModel&) = delete;

    void train(std::vector<Datum*>& data);
    void initRandomModel(std::vector<Datum*>& data, int passes);
    void assignNearest(std::vector<Datum*>& data);
    void updateMeans(std::vector<Datum*>& data);
    void EStep(std::vector<Datum*>& data);
    void MStep(std::vector<Datum*>& data, const std::vector<double>& mean, const DenseMatrix& priorMatrix,
               double shrinkage, double dirichlet, double priorCounts, bool ml);
    // New log10 weights from the components' probSum; the sum of the
    // absolute changes.
    double updateMixtureWeights();
    void evaluateModelParam(std::vector<Datum*>& data);
    // Components from the largest weight down (equal weights by descending
    // index).
    void printModel(FILE* out) const;

    // Scoring: lod of every datum; contrastive turns the good model's
    // density already in lod into prior + good - bad. A NaN density clears
    // `valid` and stops every part at its next datum.
    void evaluateData(std::vector<Datum*>& data, bool contrastive);
    void evaluateRange(std::vector<Datum*>& data, int from, int to, bool contrastive, JavaUtil::Random* g);
    // log10 mixture density; missing annotations (isNull set) sampled;
    // 0 without a draw when the model learnt nothing. A value no mixture
    // held in doubles gives is judged infinite: +inf above peakLog10, and
    // -inf below the smallest double's log10 where no value was sampled
    // (the sampled estimate is a double's log10 already).
    double mixtureLog10(Datum& datum, JavaUtil::Random* g) const;
    double marginalLog10(Datum& datum, JavaUtil::Random* g) const;
    // log10 mixture density of annotation j alone (NaN when missing).
    double annotationLog10(const Datum& datum, int j) const;

    // The fewest data K components over D annotations learn from: a
    // component's covariance has full rank only over D + 1 data or more,
    // so K of them need K·(D + 1).
    static size_t sitesNeeded(int components, int annotations);
    // The parameters K components over D annotations learn, each its mean
    // (D), its covariance (D(D + 1)/2) and its weight: K·(D + 1)(D + 2)/2.
    // A model of fewer sites than that may give every one of them a
    // parameter of its own, a Gaussian about a few sites.
    static size_t parameterCount(int components, int annotations);
    // Components whose responsibility sums to `sites` or more: those of a
    // trained model that learnt a covariance of full rank at D + 1.
    int componentsHolding(double sites) const;

    // Parts of n data: (n - 1) / partsize + 1.
    int partCount(size_t n) const;
    // f(part, from, to) for every part, as pool tasks in part order (in
    // order on this thread without a pool or when `serial`); returns when
    // all have finished, rethrowing the first error after that.
    void forEachPart(size_t n, const std::function<void(int, int, int)>& f, bool serial = false);

    int numGaussians;
    GmmParam param;
    std::vector<double> priorMean;
    DenseMatrix priorSigma;
    std::vector<BayesianMultivariateGaussian*> gaussians;
    std::vector<double> mixtureWeightLog10;
    std::vector<std::vector<double>> responsibility;
    bool precomputed = false;
    // Cleared by any scoring task that meets a NaN; tested between data.
    std::atomic<bool> valid{true};
    // Set before train to ask more data than sitesNeeded: the caller's
    // bar for a model that must learn a shape, not just full ranks.
    size_t leastData = 0;
    // Trained on fewer data than its components need (sitesNeeded, or
    // leastData where that is more), none included: it scores every datum
    // and annotation log10 density 0 (missing ones still NaN), so in
    // contrast it leaves the other model's scores as they are.
    bool learntNothing = false;
    // The largest log10 density the model can give, the mixture of every
    // component's value at its mean (set by the scoring precompute): a
    // density above it came from an inverse that lost its precision.
    double peakLog10 = HUGE_VAL;
    JavaUtil::Random* rng;
    thread_coop* pool = nullptr;

private:
    // log10 of Σ_k 10^(weight_k + density_k(x)), with the largest term
    // factored out; `terms` receives 10^m·Σ (for the marginal's sum).
    double mixtureAt(const double* x, double* linear) const;

    int dim;
};

// culprit of every datum: the annotation with the smallest good-minus-bad
// single-annotation density (the lowest index on ties), -1 when none has
// both; parts and pool of the good model.
void findCulprit(std::vector<Datum*>& data, GaussianMixtureModel& good, GaussianMixtureModel& bad);
void culpritRange(std::vector<Datum*>& data, const GaussianMixtureModel& good, const GaussianMixtureModel& bad,
                  int from, int to);

#endif
