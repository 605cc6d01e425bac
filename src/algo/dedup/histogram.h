#ifndef ALGO_DEDUP_HISTOGRAM_H
#define ALGO_DEDUP_HISTOGRAM_H

// A binned histogram of int32 counts over double values: bin i holds the
// values in (min + (i - 1) * binsize, min + i * binsize], values above the
// upper clamp fall into the clamp's bin, and the largest value added is
// kept. Dedup keeps one per library for the optical duplicates per group
// (binsize 1, min 1: a group with n optical duplicates lands in bin n - 1).

#include <cstdint>
#include <vector>

class Histogram {
public:
    Histogram(double binsize, double min, double clamp) : binsize(binsize), min(min), clamp(clamp), maxSeen(min) {}

    void add(double value);
    // Bins added element by element (the shorter grows); the larger max
    // seen. Both must have the same min and binsize.
    Histogram& operator+=(const Histogram& other);
    // No bins, max seen back to min.
    void clear();
    int64_t total() const;

    std::vector<int32_t> bins;
    double binsize;
    double min;
    double clamp;
    double maxSeen;
};

#endif
