#ifndef ALGO_ONCO_MEDIANMAD_H
#define ALGO_ONCO_MEDIANMAD_H

// The median and the median absolute deviation of read offsets, as the
// tumor/normal callers' position-in-read tests read them.

#include <cstdint>
#include <utility>
#include <vector>

// The values are sorted in place; the median is the middle value, or the
// mean of the two middle values of an even-sized list; the MAD is the
// median, by the same rule, of |x - median|. Both are -1 for no values.
std::pair<double, double> medianAndMad(std::vector<uint64_t>& values);
// The same, the deviations kept in the caller's scratch list.
std::pair<double, double> medianAndMad(std::vector<uint64_t>& values, std::vector<double>& deviations);

#endif
