// VarCal's training run, at the end of the traversal: annotation
// preparation, the good and the bad model, scores and culprits, then the
// recalibration VCF, the tranches file and the plot data.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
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

void VarCal::endWithModelThatCannotScore(bool positiveModel, size_t sites) const
{
    // A run that writes neither output must not look like a success, and
    // says on the line after "VarCal failed" which model gave up and on how
    // many sites it was trained.
    endRunWithError(
        "VarCal failed\n" +
            formatMessage("%s: the %s model (%d Gaussians trained on %lu sites) could not score every site\n",
                          name.c_str(), positiveModel ? "positive" : "negative",
                          positiveModel ? param.max_gaussians : std::min(param.max_neg_gaussians, param.max_gaussians),
                          static_cast<unsigned long>(sites)),
        1);
}

void VarCal::warnOfEmptyNegativeSet() const
{
    // The negative model, trained on no site, then scores every site alike
    // (the model's choice): the run goes on with the positive model that
    // learnt and scores, and says which option would give the negative one
    // sites, --std_thresh only when it left sites out.
    size_t inside = 0;
    for (const VariantDatum* d : data)
        inside += !d->outlier;
    const std::string sites =
        inside == data.size()
            ? formatMessage("no site (of %lu)", static_cast<unsigned long>(data.size()))
            : formatMessage("no site within --std_thresh %g standard deviations of every annotation's mean (%lu of "
                            "the %lu)",
                            param.std_thresh, static_cast<unsigned long>(inside),
                            static_cast<unsigned long>(data.size()));
    fprintf(stderr,
            "Warning: %s: the negative training set is empty: %s scores below --bad_lod_thresh %g, so the negative "
            "model learns nothing and each VQSLOD is the site's prior and positive score alone; the run goes on (a "
            "higher --bad_lod_thresh%s gives the negative model sites)\n",
            name.c_str(), sites.c_str(), param.bad_lod_thresh,
            inside == data.size() ? "" : " or a larger --std_thresh");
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
        endWithModelThatCannotScore(true, positive.size());
    if (negative.empty())
        warnOfEmptyNegativeSet();
    GaussianMixtureModel bad(std::min(param.max_neg_gaussians, param.max_gaussians), dims, param, generator.get());
    bad.pool = settings->pool;
    std::vector<Datum*> scoringData = asData(scoring);
    {
        static NamedTimer* const badTimer = findNamedTimer("vqsr::trainBadModel");
        TimerScope badScope(badTimer);
        std::vector<Datum*> list = asData(negative);
        bad.train(list);
        bad.evaluateData(scoringData, true);
    }
    if (!bad.valid)
        endWithModelThatCannotScore(false, negative.size());
    refuseInfiniteScores(scoring, data, annotationNames, varTypeText, means, sigmas, refContigs);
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
