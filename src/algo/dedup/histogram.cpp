/*
 * Counts values in equal-width bins held in a vector that grows only as far as the highest bin
 * reached, so two histograms of one shape can differ in length and adding them may first lengthen
 * the left one.
 */
#include "algo/dedup/histogram.h"

#include <algorithm>
#include <cassert>
#include <cmath>

void Histogram::add(double value)
{
    maxSeen = std::max(maxSeen, value);
    // With min 1 and binsize 1, value 3 gives bin 2.
    double bin = std::ceil((std::min(value, clamp) - min) / binsize);
    size_t index = bin > 0 ? static_cast<size_t>(bin) : 0;
    if (bins.size() <= index)
        bins.resize(index + 1, 0);
    ++bins[index];
}

Histogram& Histogram::operator+=(const Histogram& other)
{
    assert(min == other.min && binsize == other.binsize);
    if (bins.size() < other.bins.size())
        bins.resize(other.bins.size(), 0);
    for (size_t i = 0; i < other.bins.size(); ++i)
        bins[i] += other.bins[i];
    maxSeen = std::max(maxSeen, other.maxSeen);
    return *this;
}

void Histogram::clear()
{
    bins.clear();
    maxSeen = min;
}

int64_t Histogram::total() const
{
    int64_t sum = 0;
    for (int32_t b : bins)
        sum += b;
    return sum;
}
