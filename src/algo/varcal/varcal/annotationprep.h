#ifndef ALGO_VARCAL_ANNOTATIONPREP_H
#define ALGO_VARCAL_ANNOTATIONPREP_H

// The preparation of the data points' annotation values before training:
// mapping quality moved to a logit scale under its cap, values stuck at
// zero jittered, every annotation standardised by the training points'
// mean and deviation with missing values drawn at random, outliers marked,
// and the annotations reordered. Every draw comes from the run's generator
// in a fixed order, so the seed fixes every value. VarCal's training run
// calls these on its data set; they write the points, the names, the means
// and the sigmas.

#include <string>
#include <vector>

#include "algo/varcal/variantdatum.h"
#include "readdata/reference/interval.h"

namespace JavaUtil {
class Random;
}

// MQ logit under `maxMq` (0: no cap) and the jitter of HaplotypeScore, FS,
// InbreedingCoeff and SQR (names compared ignoring case), over the data in
// order. Prints the line naming the largest MQ when one passes the cap.
void logitAndJitter(const std::vector<VariantDatum*>& data, const std::vector<std::string>& names, double maxMq,
                    JavaUtil::Random& rng);

// isNull from the values: a NaN value is missing.
void flagMissing(const std::vector<VariantDatum*>& data);

// Means and sigmas over the training points (divisor n), the normalised
// or imputed values, the checks (std::runtime_error: no training data,
// training values too large to standardise, constant training data, a
// value too far from the training data to be scored, placed on `contigs`
// when given), the outlier flags beyond `stdThresh`, then the new
// annotation order applied to `names`, `means`, `sigmas` and every point.
// `debug` prints the statistics and the order on standard error.
void normalizeAnnotations(const std::vector<VariantDatum*>& data, std::vector<std::string>& names,
                          const std::string& varTypeText, double stdThresh, int debug, JavaUtil::Random& rng,
                          std::vector<double>& means, std::vector<double>& sigmas,
                          const std::vector<Contig>* contigs = nullptr);

// " at CONTIG:POS" of a point, or "" where it cannot be placed.
std::string placeOf(const VariantDatum& d, const std::vector<Contig>* contigs);

// Ends the run (std::runtime_error) when a site of `scored` has an
// infinite VQSLOD (`lod`): the negative model, described by `negative`,
// gave it no density a double holds or one above its Gaussians' peaks,
// which no tranche or cutoff can sort. The text counts such sites and
// places the first. When the training value of `data` farthest from its
// annotation's mean lies beyond the outliers' bound (one value far from
// the rest squeezes its annotation's other values together) it names that
// value, raw (from the normalised one by `means` and `sigmas`) and placed;
// else it gives the remedy. Places on `contigs`.
struct NegativeModelText {
    std::string model;   // "2 Gaussians trained on 9 sites"
    std::string remedy;  // "give it more sites: ..."
    double stdThresh;
};
void refuseInfiniteScores(const std::vector<VariantDatum*>& scored, const std::vector<VariantDatum*>& data,
                          const std::vector<std::string>& names, const std::string& varTypeText,
                          const std::vector<double>& means, const std::vector<double>& sigmas,
                          const std::vector<Contig>& contigs, const NegativeModelText& negative);

#endif
