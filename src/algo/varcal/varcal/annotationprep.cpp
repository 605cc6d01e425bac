#include "algo/varcal/varcal/annotationprep.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <strings.h>

#include "base/javarandom.h"

namespace {

const double kMissing = std::numeric_limits<double>::quiet_NaN();

bool missingAt(const VariantDatum& d, size_t j)
{
    return d.isNull.empty() ? std::isnan(d.annotations[j]) : static_cast<bool>(d.isNull[j]);
}

// The two refusals of an annotation, formatted here in full: they name the
// annotation twice and are no catalogue entry.
[[noreturn]] void refuseAnnotation(const char* format, const std::string& name, const std::string& varType)
{
    char text[1024];
    snprintf(text, sizeof text, format, name.c_str(), varType.c_str(), name.c_str());
    throw std::runtime_error(text);
}

// The most standard deviations a value may lie from the training mean: its
// square, times a component's inverse covariance, stays far below the
// largest double.
const double kFarthest = 1e100;

[[noreturn]] void refuseFarValue(const std::string& name, const std::string& varType, double raw, const VariantDatum& d,
                                 const std::vector<Contig>* contigs)
{
    const std::string place = placeOf(d, contigs);
    char text[1024];
    snprintf(text, sizeof text,
             "The value %g of annotation %s for var_type %s%s lies too far from the training data to be scored. "
             "Please check %s in the input\n",
             raw, name.c_str(), varType.c_str(), place.c_str(), name.c_str());
    throw std::runtime_error(text);
}

// Means (step 1) and sigmas (step 2) over the training points, with the
// count and the largest magnitude of each annotation's values there.
void trainingMoments(const std::vector<VariantDatum*>& data, size_t n, std::vector<double>& means,
                     std::vector<double>& sigmas, std::vector<size_t>& count, std::vector<double>& largest)
{
    std::vector<double> sum(n, 0.0), squares(n, 0.0);
    count.assign(n, 0);
    largest.assign(n, 0.0);
    for (const VariantDatum* p : data) {
        const VariantDatum& d = *p;
        if (!d.training)
            continue;
        for (size_t j = 0; j < n; ++j) {
            if (!missingAt(d, j)) {
                sum[j] += d.annotations[j];
                largest[j] = std::max(largest[j], std::fabs(d.annotations[j]));
                ++count[j];
            }
        }
    }
    means.assign(n, kMissing);
    for (size_t j = 0; j < n; ++j)
        if (count[j])
            means[j] = sum[j] / static_cast<double>(count[j]);
    for (const VariantDatum* p : data) {
        const VariantDatum& d = *p;
        if (!d.training)
            continue;
        for (size_t j = 0; j < n; ++j) {
            if (!missingAt(d, j)) {
                const double e = d.annotations[j] - means[j];
                squares[j] += e * e;
            }
        }
    }
    sigmas.assign(n, kMissing);
    for (size_t j = 0; j < n; ++j)
        if (count[j])
            sigmas[j] = std::sqrt(squares[j] / static_cast<double>(count[j]));
}

// The new order: by -|training mean - mean of the other points' normalised
// values|, ascending; equal or NaN keys by index.
std::vector<size_t> annotationOrder(const std::vector<VariantDatum*>& data, const std::vector<double>& means)
{
    const size_t n = means.size();
    std::vector<double> sum(n, 0.0);
    std::vector<size_t> count(n, 0);
    for (const VariantDatum* p : data) {
        const VariantDatum& d = *p;
        if (d.training)
            continue;
        for (size_t j = 0; j < n; ++j) {
            if (!missingAt(d, j)) {
                sum[j] += d.annotations[j];
                ++count[j];
            }
        }
    }
    std::vector<double> key(n);
    for (size_t j = 0; j < n; ++j) {
        const double m = count[j] ? sum[j] / static_cast<double>(count[j]) : kMissing;
        key[j] = -std::fabs(means[j] - m);
    }
    std::vector<size_t> order(n);
    for (size_t j = 0; j < n; ++j)
        order[j] = j;
    // By key, then by index where neither key is below the other. With a
    // NaN key that is no strict weak order, so the result is fixed by
    // sorting by insertion: each entry moves left past every entry it is
    // below, and a well-ordered set of keys sorts as by (key, index).
    auto below = [&](size_t a, size_t b) {
        if (key[a] < key[b])
            return true;
        if (key[b] < key[a])
            return false;
        return a < b;
    };
    for (size_t i = 1; i < n; ++i) {
        const size_t x = order[i];
        size_t k = i;
        while (k > 0 && below(x, order[k - 1])) {
            order[k] = order[k - 1];
            --k;
        }
        order[k] = x;
    }
    return order;
}

template <class T>
void permute(std::vector<T>& v, const std::vector<size_t>& order)
{
    std::vector<T> old = v;
    for (size_t i = 0; i < order.size(); ++i)
        v[i] = old[order[i]];
}

void applyOrder(const std::vector<VariantDatum*>& data, std::vector<std::string>& names, std::vector<double>& means,
                std::vector<double>& sigmas, const std::vector<size_t>& order)
{
    permute(names, order);
    permute(means, order);
    permute(sigmas, order);
    const size_t n = order.size();
    std::vector<double> values(n);
    MissingFlags flags;
    flags.resize(n);
    for (VariantDatum* p : data) {
        VariantDatum& d = *p;
        for (size_t i = 0; i < n; ++i)
            values[i] = d.annotations[order[i]];
        for (size_t i = 0; i < n; ++i)
            d.annotations[i] = values[i];
        if (d.isNull.size() == n) {
            for (size_t i = 0; i < n; ++i)
                flags[i] = d.isNull[order[i]];
            d.isNull = flags;
        }
    }
}

}  // namespace

std::string placeOf(const VariantDatum& d, const std::vector<Contig>* contigs)
{
    char place[300] = "";
    if (contigs && d.contig >= 0 && static_cast<size_t>(d.contig) < contigs->size())
        snprintf(place, sizeof place, " at %.200s:%u", (*contigs)[static_cast<size_t>(d.contig)].name, d.pos + 1);
    return place;
}

void logitAndJitter(const std::vector<VariantDatum*>& data, const std::vector<std::string>& names, double maxMq,
                    JavaUtil::Random& rng)
{
    std::vector<size_t> jitter;
    for (const char* key : {"HaplotypeScore", "FS", "InbreedingCoeff", "SQR"})
        for (size_t j = 0; j < names.size(); ++j)
            if (!strcasecmp(names[j].c_str(), key))
                jitter.push_back(j);
    int mqIndex = -1;
    for (size_t j = 0; j < names.size(); ++j)
        if (!strcasecmp(names[j].c_str(), "MQ"))
            mqIndex = static_cast<int>(j);
    const double topLogit = maxMq > 0 ? std::log((maxMq + 0.01) / 0.01) : 0;
    double largestMq = 0;
    for (VariantDatum* p : data) {
        VariantDatum& d = *p;
        for (size_t j : jitter) {
            double& v = d.annotations[j];
            if (!std::isnan(v) && std::fabs(v) < 0.01)
                v += 0.01 * rng.nextGaussian();
        }
        if (mqIndex < 0)
            continue;
        double& v = d.annotations[static_cast<size_t>(mqIndex)];
        if (std::isnan(v))
            continue;
        if (maxMq > 0) {
            largestMq = std::max(largestMq, v);
            if (v >= maxMq + 1e-6) {
                v = kMissing;
                continue;
            }
            v = std::log((v + 0.01) / (maxMq + 0.01 - v));
            if (std::fabs(v - topLogit) < 0.01)
                v += 0.05 * rng.nextGaussian();
        } else if (std::fabs(v) < 0.01) {
            v += 0.05 * rng.nextGaussian();
        }
    }
    if (maxMq > 0 && largestMq >= maxMq + 1e-6)
        fprintf(stderr, "maximum values of MQ in the vcf files is %f, bigger than --max_mq %f\n", largestMq, maxMq);
}

void flagMissing(const std::vector<VariantDatum*>& data)
{
    // One word per point where the values fit one: a call per flag took
    // about 170 instructions a point, on one thread after the collection.
    for (VariantDatum* p : data) {
        VariantDatum& d = *p;
        const size_t n = d.annotations.size();
        if (n <= 64) {
            uint64_t word = 0;
            for (size_t j = 0; j < n; ++j)
                word |= static_cast<uint64_t>(std::isnan(d.annotations[j])) << j;
            d.isNull.assignWord(n, word);
            continue;
        }
        d.isNull.resize(n);
        for (size_t j = 0; j < n; ++j)
            d.isNull[j] = std::isnan(d.annotations[j]);
    }
}

void normalizeAnnotations(const std::vector<VariantDatum*>& data, std::vector<std::string>& names,
                          const std::string& varTypeText, double stdThresh, int debug, JavaUtil::Random& rng,
                          std::vector<double>& means, std::vector<double>& sigmas, const std::vector<Contig>* contigs)
{
    const size_t n = names.size();
    std::vector<size_t> count;
    std::vector<double> largest;
    trainingMoments(data, n, means, sigmas, count, largest);
    // The refusals hang on the moments alone: made before the values are
    // normalised, a refused run does not draw a Gaussian for every missing
    // value first (a pass over all points per annotation, serial work at
    // the end of the collection). The values of a run that goes on are the
    // same: the draws come in the same order.
    for (size_t j = 0; j < n; ++j) {
        if (debug)
            fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", static_cast<int>(j), names[j].c_str(), means[j],
                    sigmas[j]);
        if (count[j] == 0)
            refuseAnnotation("There is no training data for annotation %s for var_type %s. Please remove %s from "
                             "annotations\n",
                             names[j], varTypeText);
        // Values near the largest double overflowed the sums: every value
        // then became 0 or NaN when standardised, and the scores nonsense.
        if (!std::isfinite(means[j]) || !std::isfinite(sigmas[j])) {
            char text[1024];
            snprintf(text, sizeof text,
                     "Training data of annotation %s for var_type %s is too large to standardise (values up to %g). "
                     "Please check %s in the input\n",
                     names[j].c_str(), varTypeText.c_str(), largest[j], names[j].c_str());
            throw std::runtime_error(text);
        }
        if (sigmas[j] < 1e-5)
            refuseAnnotation("Training data is constant for annotation %s for var_tpe %s. Please remove %s from "
                             "annotations\n",
                             names[j], varTypeText);
    }
    for (size_t j = 0; j < n; ++j) {
        for (VariantDatum* p : data) {
            VariantDatum& d = *p;
            double& v = d.annotations[j];
            if (missingAt(d, j)) {
                v = 0.1 * rng.nextGaussian();
                continue;
            }
            const double raw = v;
            v = (v - means[j]) / sigmas[j];
            // The models square the distance: one this far overflows and
            // leaves the whole model unable to score ("VarCal failed").
            if (!(std::fabs(v) <= kFarthest))
                refuseFarValue(names[j], varTypeText, raw, d, contigs);
        }
    }
    for (VariantDatum* d : data)
        for (size_t j = 0; j < n; ++j)
            if (std::fabs(d->annotations[j]) > stdThresh)
                d->outlier = true;
    const std::vector<size_t> order = annotationOrder(data, means);
    applyOrder(data, names, means, sigmas, order);
    if (debug) {
        std::string line = "reorder annotations by order of ";
        char buf[256];
        for (size_t i = 0; i < n; ++i) {
            snprintf(buf, sizeof buf, "%s(%f) ", names[i].c_str(), sigmas[i]);
            line += buf;
        }
        fprintf(stderr, "%s\n", line.c_str());
    }
}

void refuseInfiniteScores(const std::vector<VariantDatum*>& scored, const std::vector<VariantDatum*>& data,
                          const std::vector<std::string>& names, const std::string& varTypeText,
                          const std::vector<double>& means, const std::vector<double>& sigmas,
                          const std::vector<Contig>& contigs, const NegativeModelText& negative)
{
    const VariantDatum* first = nullptr;
    size_t infinite = 0;
    for (const VariantDatum* d : scored) {
        if (std::isinf(d->lod)) {
            if (!first)
                first = d;
            ++infinite;
        }
    }
    if (!first)
        return;
    const VariantDatum* farthest = nullptr;
    size_t farthestAnnotation = 0;
    double distance = -1;
    for (const VariantDatum* d : data) {
        if (!d->training)
            continue;
        for (size_t j = 0; j < names.size(); ++j) {
            if (!missingAt(*d, j) && std::fabs(d->annotations[j]) > distance) {
                farthest = d;
                farthestAnnotation = j;
                distance = std::fabs(d->annotations[j]);
            }
        }
    }
    char text[1024];
    int used = snprintf(text, sizeof text,
                        "%lu of the %lu sites of var_type %s score an infinite VQSLOD (the first%s): the negative "
                        "model (%s) gives them a density no Gaussian held in doubles gives.",
                        static_cast<unsigned long>(infinite), static_cast<unsigned long>(scored.size()),
                        varTypeText.c_str(), placeOf(*first, &contigs).c_str(), negative.model.c_str());
    if (used < 0 || static_cast<size_t>(used) >= sizeof text)
        throw std::runtime_error(std::string(text) + "\n");
    // A training value beyond the outliers' bound squeezed its annotation's
    // other values together: that value is what to mend. An ordinary one
    // says nothing of the cause (an FS of 21 was named).
    if (farthest && distance > negative.stdThresh) {
        const size_t j = farthestAnnotation;
        snprintf(text + used, sizeof text - static_cast<size_t>(used),
                 " The training value farthest from its annotation's mean is %s %g%s (%.1f standard deviations): "
                 "please check %s in the input",
                 names[j].c_str(), farthest->annotations[j] * sigmas[j] + means[j],
                 placeOf(*farthest, &contigs).c_str(), distance, names[j].c_str());
    } else if (!negative.remedy.empty()) {
        snprintf(text + used, sizeof text - static_cast<size_t>(used), " %c%s",
                 toupper(static_cast<unsigned char>(negative.remedy[0])), negative.remedy.c_str() + 1);
    }
    throw std::runtime_error(std::string(text) + "\n");
}
