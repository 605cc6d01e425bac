/*
 * Sorts the caller's offsets, takes their median, then does the same with their absolute distances
 * from it.
 */
#include "algo/onco/medianmad.h"

#include <algorithm>
#include <cmath>

namespace {

template <class T>
double sortedMedian(const std::vector<T>& v)
{
    size_t n = v.size();
    // Needs a sorted, non-empty list. For 2, 4, 9, 11 the median is 6.5; the deviations sort to
    // 2.5, 2.5, 4.5, 4.5, so the MAD is 3.5.
    if (n % 2)
        return static_cast<double>(v[n / 2]);
    return (static_cast<double>(v[n / 2 - 1]) + static_cast<double>(v[n / 2])) / 2;
}

}  // namespace

std::pair<double, double> medianAndMad(std::vector<uint64_t>& values)
{
    // Kept from call to call: a caller asks once per record.
    thread_local std::vector<double> deviations;
    // The scratch list is per thread, so concurrent calls do not share it.
    return medianAndMad(values, deviations);
}

std::pair<double, double> medianAndMad(std::vector<uint64_t>& values, std::vector<double>& deviations)
{
    if (values.empty())
        return {-1.0, -1.0};
    std::sort(values.begin(), values.end());
    double median = sortedMedian(values);
    deviations.clear();
    for (uint64_t v : values)
        deviations.push_back(std::fabs(static_cast<double>(v) - median));
    std::sort(deviations.begin(), deviations.end());
    return {median, sortedMedian(deviations)};
}
