// VarCal's training run, at the end of the traversal: annotation
// preparation, the good and the bad model, scores and culprits, then the
// recalibration VCF, the tranches file and the plot data.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/varcal/varcal/annotationprep.h"
#include "algo/varcal/gaussianmixturemodel.h"
#include "algo/varcal/varcal/varcal.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/runexit.h"
#include "base/timer.h"
#include "readdata/vcf/vcfcache.h"

namespace {

std::vector<Datum*> asData(const std::vector<VariantDatum*>& points)
{
    return std::vector<Datum*>(points.begin(), points.end());
}

// Indexes of `points` into the data set, for shuffling by position.
std::vector<size_t> firstShuffled(std::vector<size_t> indexes, size_t count, JavaUtil::Random& rng)
{
    rng.shuffle(indexes);
    indexes.resize(std::min(count, indexes.size()));
    return indexes;
}

// Gaussians that hold some data but fewer than D + 1: their covariance has
// no full rank, and only rounding or the regularisation's 1e-4 keeps it
// invertible (an empty one holds the regularisation's 1e-20).
int thinGaussians(const GaussianMixtureModel& model, int dims)
{
    int n = 0;
    for (const BayesianMultivariateGaussian* g : model.gaussians)
        n += g->probSum > 1e-20 && g->probSum < dims + 1;
    return n;
}

// What the advice for the positive model aims at: this many times the
// sites its Gaussians need, since a model of barely enough may still fit
// them too closely.
const size_t kAdvisedTimes = 4;

// The negative model learns from two sites for each of its parameters
// (GaussianMixtureModel::parameterCount), not just the D + 1 a Gaussian's
// full rank takes. Its sites are the few the positive model scores worst,
// and over the kit's call sets, with 2 to 4 Gaussians of 3 or 4
// annotations and four seeds: below one site a parameter its Gaussians
// hugged a few sites, scoring medians up to 118 and maxima up to 203
// (10 sites for 2 Gaussians of 3 annotations ranked the SNPs at Spearman
// -0.17 against 17 sites); from one to two, maxima up to 47 and ranks down
// to Spearman 0.16 against a set four times as large; from two on, maxima
// below 21 and ranks at Spearman 0.96 to 0.98 at the median.
const size_t kSitesPerParameter = 2;

size_t negativeNeeds(int components, int dims)
{
    return kSitesPerParameter * GaussianMixtureModel::parameterCount(components, dims);
}

// What the advice for the negative model aims at: half as many sites again
// as it needs, where the kit's ranks agreed with larger sets' at Spearman
// 0.99 (the INDEL runs of the kit have 112 sites in all).
size_t negativeAdvised(size_t needs)
{
    return needs + needs / 2;
}

// A --max_gaussians the positive set trains: fewer Gaussians than the
// model's, at most one per kAdvisedTimes·(D + 1) sites, and no more than
// the trained Gaussians that held D + 1 (24 sites held 7, 6 and 4 of 8
// Gaussians); 0 when none fits.
int gaussiansThatFit(const GaussianMixtureModel& model, size_t sites, int dims)
{
    const size_t perSite = sites / (kAdvisedTimes * GaussianMixtureModel::sitesNeeded(1, dims));
    int k = static_cast<int>(std::min(perSite, static_cast<size_t>(model.numGaussians - 1)));
    const int held = model.componentsHolding(dims + 1);
    if (held >= 1)
        k = std::min(k, held);
    return k;
}

std::string fitAdvice(int gaussians, int dims)
{
    if (gaussians >= 1)
        return formatMessage("give --max_gaussians %d", gaussians);
    return formatMessage("give fewer --annotation values (one Gaussian of %d annotations needs %d sites) or a "
                         "training resource that meets more of the calls",
                         dims, dims + 1);
}

// The sites a negative set may take: outside the outliers, with a finite
// positive score.
bool mayBeNegative(const VariantDatum& d)
{
    return !d.outlier && std::isfinite(d.lod);
}

// The least --bad_lod_thresh, in tenths, below which `count` (at least 1,
// at most all) of the positive scores of the sites a negative set may take
// lie, and how many lie below it. The `count` lowest are kept in a heap, not
// a copy of every score.
std::pair<double, size_t> thresholdFor(const std::vector<VariantDatum*>& data, size_t count)
{
    std::vector<double> lowest;
    lowest.reserve(count);
    for (const VariantDatum* d : data) {
        if (!mayBeNegative(*d))
            continue;
        if (lowest.size() < count) {
            lowest.push_back(d->lod);
            std::push_heap(lowest.begin(), lowest.end());
        } else if (d->lod < lowest.front()) {
            std::pop_heap(lowest.begin(), lowest.end());
            lowest.back() = d->lod;
            std::push_heap(lowest.begin(), lowest.end());
        }
    }
    const double t = (std::floor(lowest.front() * 10) + 1) / 10;
    size_t below = 0;
    for (const VariantDatum* d : data)
        below += mayBeNegative(*d) && d->lod < t;
    return {t, below};
}

}  // namespace

void VarCal::finish()
{
    fprintf(stderr, "data size = %lu\n", static_cast<unsigned long>(data.size()));
    if (param.debug)
        dumpData();
    if (settings->jobMode != JOB_HELP) {
        logitAndJitter(data, annotationNames, param.max_mq, *generator);
        recalibrate();
    }
    generator.reset();
    ignoredFilters.clear();
    aggregateCaches.clear();
    trainingSources.clear();
    inputCache.reset();
}

void VarCal::normalizeData(JavaUtil::Random& rng)
{
    static NamedTimer* const timer = findNamedTimer("vqsr::normalizeData");
    TimerScope scope(timer);
    normalizeAnnotations(data, annotationNames, varTypeText, param.std_thresh, param.debug, rng, means, sigmas,
                         &refContigs);
}

void VarCal::refuseWithoutTrainingSites() const
{
    for (const VariantDatum* d : data)
        if (d->training)
            return;
    // Without one, the first annotation was named as having no training
    // data, and the user told to remove it.
    std::string sources;
    for (const TrainingSource& t : trainingSources)
        if (t.training)
            sources += (sources.empty() ? "" : ", ") + t.name;
    if (sources.empty())
        THROW_ERROR(std::runtime_error,
                    "%s: there is no training site: no --resource_param sets training=true, so none of the %lu sites "
                    "of var_type %s is one\n",
                    name.c_str(), static_cast<unsigned long>(data.size()), varTypeText.c_str());
    THROW_ERROR(std::runtime_error,
                "%s: there is no training site: none of the %lu sites of var_type %s lies at a record of the "
                "training resources (%s) that passes its filters and is of the same kind\n",
                name.c_str(), static_cast<unsigned long>(data.size()), varTypeText.c_str(), sources.c_str());
}

void VarCal::endWithoutPositiveSet(size_t positive) const
{
    if (positive > 0)
        return;
    // A positive model trained on no site learnt nothing to score by, and
    // the run wrote its files as if it had: it ends as one that cannot
    // score does (no output, status 1), saying why the set is empty. The
    // training sites are there (refuseWithoutTrainingSites), so every one
    // of them was an outlier.
    size_t training = 0;
    for (const VariantDatum* d : data)
        training += d->training;
    endRunWithError("VarCal failed\n" +
                        formatMessage("%s: the positive training set is empty: no training site (of %lu) lies within "
                                      "--std_thresh %g standard deviations of every annotation's mean (the others "
                                      "are outliers): give a larger --std_thresh\n",
                                      name.c_str(), static_cast<unsigned long>(training), param.std_thresh),
                    1);
}

void VarCal::endWithModelThatCannotScore(const GaussianMixtureModel& model, bool positiveModel, size_t sites,
                                         const std::string& remedy) const
{
    // A run that writes neither output must not look like a success, and
    // says on the line after "VarCal failed" which model gave up and on how
    // many sites it was trained; where a Gaussian held too few of them to
    // have a covariance of full rank, what gives the model enough.
    const int dims = static_cast<int>(annotationNames.size());
    const std::string cause =
        thinGaussians(model, dims) > 0
            ? formatMessage(": a Gaussian that holds fewer than %d of its sites has no covariance of full rank: %s",
                            dims + 1, remedy.c_str())
            : std::string();
    endRunWithError("VarCal failed\n" +
                        formatMessage("%s: the %s model (%d Gaussians trained on %lu sites) could not score every "
                                      "site%s\n",
                                      name.c_str(), positiveModel ? "positive" : "negative", model.numGaussians,
                                      static_cast<unsigned long>(sites), cause.c_str()),
                    1);
}

void VarCal::endWithThinPositiveModel(const GaussianMixtureModel& good, size_t positive) const
{
    // Either way the scores say nothing, and a run that wrote them would
    // look like a success: VQSLODs of 10^90 from 24 sites and 8 Gaussians.
    // The run ends as one whose model cannot score does, naming a count of
    // Gaussians the set trains.
    const int dims = static_cast<int>(annotationNames.size());
    const std::string advice = fitAdvice(gaussiansThatFit(good, positive, dims), dims);
    if (good.learntNothing)
        endRunWithError(
            "VarCal failed\n" +
                formatMessage("%s: the positive training set is too small: %lu sites, fewer than the %lu "
                              "that %d Gaussians of %d annotations need (%d each), so the positive model "
                              "learns nothing: %s\n",
                              name.c_str(), static_cast<unsigned long>(positive),
                              static_cast<unsigned long>(GaussianMixtureModel::sitesNeeded(good.numGaussians, dims)),
                              good.numGaussians, dims, dims + 1, advice.c_str()),
            1);
    const VariantDatum* first = nullptr;
    size_t above = 0;
    for (const VariantDatum* d : data) {
        if (d->lod > DBL_MAX) {
            first = first ? first : d;
            ++above;
        }
    }
    if (!first)
        return;
    endRunWithError("VarCal failed\n" +
                        formatMessage("%s: the positive model (%d Gaussians trained on %lu sites) scores %lu site%s "
                                      "above the density its Gaussians reach at their means (the first%s): a "
                                      "Gaussian that holds fewer than %d of the sites has a covariance whose inverse "
                                      "lost its precision: %s\n",
                                      name.c_str(), good.numGaussians, static_cast<unsigned long>(positive),
                                      static_cast<unsigned long>(above), above == 1 ? "" : "s",
                                      placeOf(*first, &refContigs).c_str(), dims + 1, advice.c_str()),
                    1);
}

std::string VarCal::moreNegativeSites(size_t target, int components) const
{
    const int dims = static_cast<int>(annotationNames.size());
    size_t may = 0;
    bool outliers = false;
    for (const VariantDatum* d : data) {
        outliers = outliers || d->outlier;
        may += mayBeNegative(*d);
    }
    if (target >= 1 && may >= target) {
        const std::pair<double, size_t> t = thresholdFor(data, target);
        return formatMessage("--bad_lod_thresh %g gives the negative model %lu sites", t.first,
                             static_cast<unsigned long>(t.second));
    }
    const size_t perGaussian = negativeAdvised(negativeNeeds(1, dims));
    const int fewer = static_cast<int>(std::min(may / perGaussian, static_cast<size_t>(components - 1)));
    if (fewer >= 1) {
        const std::pair<double, size_t> t = thresholdFor(data, static_cast<size_t>(fewer) * perGaussian);
        return formatMessage("--max_neg_gaussians %d with --bad_lod_thresh %g gives the negative model %lu sites",
                             fewer, t.first, static_cast<unsigned long>(t.second));
    }
    return formatMessage("no --bad_lod_thresh gives the negative model %lu sites: %lu are scored%s",
                         static_cast<unsigned long>(target), static_cast<unsigned long>(may),
                         outliers ? ", and a larger --std_thresh leaves fewer out" : "");
}

void VarCal::warnOfThinNegativeSet(size_t negative, int components) const
{
    // The negative model then scores every site alike (the model's choice):
    // the run goes on with the positive model that learnt and scores, and
    // names the --bad_lod_thresh that gives the negative one more than the
    // sites its Gaussians need (negativeAdvised), from the positive scores
    // at hand ("a higher --bad_lod_thresh" led to one to three sites
    // and VQSLODs of up to 64,406).
    const int dims = static_cast<int>(annotationNames.size());
    const size_t needed = negativeNeeds(components, dims);
    size_t inside = 0;
    for (const VariantDatum* d : data)
        inside += !d->outlier;
    const std::string within =
        inside == data.size()
            ? formatMessage("(of %lu)", static_cast<unsigned long>(data.size()))
            : formatMessage("within --std_thresh %g standard deviations of every annotation's mean (%lu of the %lu)",
                            param.std_thresh, static_cast<unsigned long>(inside),
                            static_cast<unsigned long>(data.size()));
    const std::string set =
        negative == 0
            ? formatMessage("is empty: no site %s scores below --bad_lod_thresh %g", within.c_str(),
                            param.bad_lod_thresh)
            : formatMessage("is too small: %lu site%s %s score%s below --bad_lod_thresh %g, fewer than the %lu that %d "
                            "Gaussians of %d annotations need (%lu each, two for each parameter it learns)",
                            static_cast<unsigned long>(negative), negative == 1 ? "" : "s", within.c_str(),
                            negative == 1 ? "s" : "", param.bad_lod_thresh, static_cast<unsigned long>(needed),
                            components, dims, static_cast<unsigned long>(negativeNeeds(1, dims)));
    fprintf(stderr,
            "Warning: %s: the negative training set %s, so the negative model learns nothing and each VQSLOD is the "
            "site's prior and positive score alone; the run goes on (%s)\n",
            name.c_str(), set.c_str(), moreNegativeSites(negativeAdvised(needed), components).c_str());
}

void VarCal::createTranches(const std::vector<VariantDatum*>& scored)
{
    if (trancheTargets.empty())
        trancheTargets = {100.0, 99.9, 99.0, 90.0};
    static NamedTimer* const timer = findNamedTimer("vqsr::createTranches");
    TimerScope scope(timer);
    std::vector<Tranche*> tranches = selectTranches(scored, trancheTargets, varType);
    std::vector<std::unique_ptr<Tranche>> owned(tranches.begin(), tranches.end());
    writeTranches(tranches, tranchesPath, runLine, runId);
}

void VarCal::recalibrate()
{
    static NamedTimer* const timer = findNamedTimer("vqsr::recalibrate");
    TimerScope scope(timer);
    if (!plotPath.empty()) {
        // The plot file can be written: found now, not after the training.
        discardOutput(stageOutput(plotPath));
    }
    flagMissing(data);
    if (data.empty()) {
        writeRecalFile({});
        createTranches({});
        fputs("could not find training data. Skip the recalibration.\n", stderr);
        return;
    }
    refuseWithoutTrainingSites();
    normalizeData(*generator);
    // The sets by index into the data set too: the plot sample is drawn
    // from them by place.
    std::vector<VariantDatum*> positive;
    std::vector<size_t> pos, neg;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i]->training && !data[i]->outlier) {
            positive.push_back(data[i]);
            pos.push_back(i);
        }
    }
    fprintf(stderr, "positive training data size %lu%s\n", static_cast<unsigned long>(positive.size()),
            static_cast<int64_t>(positive.size()) < param.min_training_variants
                ? " (Warning: too few training variant sites!)"
                : "");
    const int dims = static_cast<int>(annotationNames.size());
    GaussianMixtureModel good(param.max_gaussians, dims, param, generator.get());
    good.pool = settings->pool;
    std::vector<Datum*> all = asData(data);
    {
        static NamedTimer* const goodTimer = findNamedTimer("vqsr::trainGoodModel");
        TimerScope goodScope(goodTimer);
        std::vector<Datum*> list = asData(positive);
        good.train(list);
        good.evaluateData(all, false);
    }
    std::vector<VariantDatum*> negative, scoring;
    for (size_t i = 0; i < data.size(); ++i) {
        VariantDatum* d = data[i];
        if (!d->outlier && std::isfinite(d->lod) && d->lod < param.bad_lod_thresh) {
            d->bad = true;
            negative.push_back(d);
            neg.push_back(i);
        }
        if (!d->aggregate)
            scoring.push_back(d);
    }
    fprintf(stderr, "negative training data size %lu\n", static_cast<unsigned long>(negative.size()));
    // The positive model is judged first: a set it could not score leaves
    // the negative set empty or arbitrary, and only its own failure says
    // what to mend.
    endWithoutPositiveSet(positive.size());
    if (!good.valid)
        endWithModelThatCannotScore(good, true, positive.size(),
                                    fitAdvice(gaussiansThatFit(good, positive.size(), dims), dims));
    endWithThinPositiveModel(good, positive.size());
    const int badGaussians = std::min(param.max_neg_gaussians, param.max_gaussians);
    const size_t badNeeds = negativeNeeds(badGaussians, dims);
    if (negative.size() < badNeeds)
        warnOfThinNegativeSet(negative.size(), badGaussians);
    // What to say should the negative model fail: the scores it is chosen
    // by are the VQSLODs' start, which its pass overwrites.
    const std::string moreSites =
        "give it more sites: " +
        moreNegativeSites(std::max(negativeAdvised(badNeeds), 2 * negative.size()), badGaussians);
    GaussianMixtureModel bad(badGaussians, dims, param, generator.get());
    bad.pool = settings->pool;
    bad.leastData = badNeeds;
    std::vector<Datum*> scoringData = asData(scoring);
    {
        static NamedTimer* const badTimer = findNamedTimer("vqsr::trainBadModel");
        TimerScope badScope(badTimer);
        std::vector<Datum*> list = asData(negative);
        bad.train(list);
        bad.evaluateData(scoringData, true);
    }
    if (!bad.valid)
        endWithModelThatCannotScore(bad, false, negative.size(), moreSites);
    refuseInfiniteScores(
        scoring, data, annotationNames, varTypeText, means, sigmas, refContigs,
        {formatMessage("%d Gaussians trained on %lu sites", badGaussians, static_cast<unsigned long>(negative.size())),
         moreSites, param.std_thresh});
    findCulprit(scoringData, good, bad);
    writeRecalFile(scoring);
    createTranches(scoring);
    // The plot sample: at most plot_sample_size each of the other, positive
    // and negative points, by their place in the data set, shuffled.
    std::vector<size_t> other;
    for (size_t i = 0; i < data.size(); ++i) {
        const VariantDatum* d = data[i];
        if (!d->training && !d->bad && !d->outlier)
            other.push_back(i);
    }
    const size_t count = static_cast<size_t>(plotSampleSize);
    std::vector<size_t> sample = firstShuffled(other, count, *generator);
    for (const std::vector<size_t>& part :
         {firstShuffled(pos, count, *generator), firstShuffled(neg, count, *generator)})
        sample.insert(sample.end(), part.begin(), part.end());
    std::sort(sample.begin(), sample.end());
    sample.erase(std::unique(sample.begin(), sample.end()), sample.end());
    generator->shuffle(sample);
    if (!plotPath.empty()) {
        std::vector<VariantDatum*> points;
        for (size_t i : sample)
            points.push_back(data[i]);
        writePlotData(points, good, bad);
    }
}
