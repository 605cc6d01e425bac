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

// Ends the run (std::runtime_error) when a site of `scored` has an
// infinite VQSLOD (`lod`), as models fitted to degenerate training data do:
// one value far from the rest squeezes its annotation's other values
// together, and a model of a handful of sites then scores ordinary ones as
// infinitely good or bad, which no tranche or cutoff can sort. The text
// counts such sites, places the first, and names the training value of
// `data` farthest from its annotation's mean, with its raw value (from the
// normalised one by `means` and `sigmas`) and place. Places on `contigs`.
void refuseInfiniteScores(const std::vector<VariantDatum*>& scored, const std::vector<VariantDatum*>& data,
                          const std::vector<std::string>& names, const std::string& varTypeText,
                          const std::vector<double>& means, const std::vector<double>& sigmas,
                          const std::vector<Contig>& contigs);

#endif
