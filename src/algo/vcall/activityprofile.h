#ifndef ALGO_VCALL_ACTIVITYPROFILE_H
#define ALGO_VCALL_ACTIVITYPROFILE_H

// The smoothed activity of the haplotype callers: per-position values (how
// likely a position holds a variant) spread by a one-sided Gaussian kernel
// and by soft-clip bands, handed out as active regions (runs of consecutive
// positions above 0.002, cut at a local minimum when too long). One profile
// lives in each caller engine: reset at a shard start, fed per step with
// `add`, drained with `nextRegion` until it returns false, and closed at the
// shard end so that every remaining region comes out.
//
// Values live in a ring indexed by position with a presence flag per slot:
// a position "has an entry" once some contribution reached it, which is what
// the region walk's no-gap rule looks at. Positions are 0-based, regions
// half-open.

#include <cstdint>
#include <vector>

#include "readdata/reference/interval.h"

class ActivityProfile {
public:
    ActivityProfile(int maxHalfWidth, double sigma, double minKernelValue);

    // How far behind the last added position values may still change: 50
    // for an empty kernel, else the kernel's size + 49.
    int kernelExtent() const;
    // Empties the profile; nothing is ever spread before `position`.
    void reset(Locus position);
    // Activity of positions [from, to): values[i] and bands[i] (soft-clip
    // band half-width, 0 for none) belong to position from + i.
    void add(Locus from, Locus to, const double* values, const int* bands);
    // The next final active region in [start, end), true; false when none is
    // final yet.
    bool nextRegion(Locus& start, Locus& end, int minSize, int maxSize);
    // Drops every entry at or after `position` and makes all positions final.
    void close(Locus position);

    const std::vector<double>& kernel() const { return kernel_; }
    Locus finalEnd() const { return finalEnd_; }
    Locus addedEnd() const { return addedEnd_; }

    // Caps soft-clip bands at the kernel extent when true (the default),
    // at 50 otherwise; the engine takes its caller's `band_pass`.
    bool bandPass = true;

private:
    static constexpr double kThreshold = 0.002;

    void spread(int64_t centre, double x);
    // Makes the ring cover positions [from, to), new slots empty.
    void cover(int64_t from, int64_t to);
    void grow(int64_t span);
    size_t slot(int64_t position) const { return static_cast<size_t>(position) & mask_; }
    bool present(int64_t position) const { return position >= lo_ && position < hi_ && present_[slot(position)]; }
    double value(int64_t position) const { return value_[slot(position)]; }

    std::vector<double> kernel_;
    Locus start_ = 0;
    Locus addedEnd_ = 0;
    Locus finalEnd_ = 0;

    std::vector<double> value_;
    std::vector<uint8_t> present_;
    size_t mask_ = 0;
    // Slots of positions [lo_, hi_) are live (present or not); nothing
    // outside has an entry.
    int64_t lo_ = 0;
    int64_t hi_ = 0;
};

#endif
