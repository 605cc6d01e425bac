#ifndef ALGO_METRICS_HISTOGRAMMEDIAN_H
#define ALGO_METRICS_HISTOGRAMMEDIAN_H

// The median of a histogram, as every metric table prints it: with n
// observations, the lower middle one is the ceil(n/2)-th smallest, the upper
// middle one the (floor(n/2) + 1)-th (the same one when n is odd), and the
// median is their mean; no observation gives 0, a single one its own value.
// With `truncateMiddle` (the median absolute deviations) the two middle
// values are truncated toward zero before they are averaged, whenever there
// are two or more observations.

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

// `histogram` iterates (value, count) pairs in ascending value order: an
// ordered map, or anything else shaped like one.
template <class Histogram>
double histogramMedian(const Histogram& histogram, bool truncateMiddle = false)
{
    int64_t n = 0;
    for (const auto& entry : histogram)
        n += static_cast<int64_t>(entry.second);
    if (n <= 0)
        return 0.0;
    int64_t lowerRank = (n + 1) / 2, upperRank = n / 2 + 1;
    double lower = 0, upper = 0;
    bool haveLower = false;
    int64_t running = 0;
    for (const auto& entry : histogram) {
        running += static_cast<int64_t>(entry.second);
        if (!haveLower && running >= lowerRank) {
            lower = static_cast<double>(entry.first);
            haveLower = true;
        }
        if (running >= upperRank) {
            upper = static_cast<double>(entry.first);
            break;
        }
    }
    if (n == 1)
        return lower;
    if (truncateMiddle) {
        lower = std::trunc(lower);
        upper = std::trunc(upper);
    }
    return (lower + upper) * 0.5;
}

// The same over counts indexed by value (entry v counts value v).
inline double histogramMedian(const std::vector<int64_t>& counts, bool truncateMiddle = false)
{
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (size_t v = 0; v < counts.size(); ++v) {
        if (counts[v])
            pairs.emplace_back(static_cast<int64_t>(v), counts[v]);
    }
    return histogramMedian(pairs, truncateMiddle);
}

#endif
