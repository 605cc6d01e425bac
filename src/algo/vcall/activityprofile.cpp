/*
 * Accumulates positive values, smoothed by the kernel and widened by bands, in a power-of-two
 * ring, and cuts finished stretches out of it as regions. add() widens the live range through
 * cover(), which calls grow() when the ring is too short, and then writes through spread();
 * nextRegion() consumes the range from its low end. The two sides meet in finalEnd_: add() keeps
 * it kernelExtent() behind the last position, and close() lifts it to the maximum so that the rest
 * can drain.
 */
#include "algo/vcall/activityprofile.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Normalised so that the two-sided kernel sums to 1.
std::vector<double> gaussianKernel(int halfWidth, double sigma)
{
    std::vector<double> k(static_cast<size_t>(halfWidth) + 1);
    for (int i = 0; i <= halfWidth; ++i)
        k[i] = std::exp(-static_cast<double>(i) * i / (2 * sigma * sigma)) / (2.5066282746310002 * sigma);
    double tail = 0;
    for (int i = 1; i <= halfWidth; ++i)
        tail += k[i];
    const double sum = k[0] + 2 * tail;
    for (double& v : k)
        v /= sum;
    return k;
}

}  // namespace

ActivityProfile::ActivityProfile(int maxHalfWidth, double sigma, double minKernelValue)
{
    if (maxHalfWidth <= 0)
        return;
    // The wide kernel serves to find the farthest offset whose weight still reaches
    // minKernelValue. The kernel is then built anew at that width, so the shorter one is
    // normalised again; when no weight reaches the limit, the full width stays.
    const std::vector<double> wide = gaussianKernel(maxHalfWidth, sigma);
    int halfWidth = maxHalfWidth;
    for (int i = maxHalfWidth; i >= 0; --i) {
        if (wide[i] >= minKernelValue) {
            halfWidth = i;
            break;
        }
    }
    kernel_ = gaussianKernel(halfWidth, sigma);
}

int ActivityProfile::kernelExtent() const
{
    // A kernel of half-width h has h + 1 entries, so this is h + 50: h = 50 gives 51 + 49 = 100.
    return kernel_.empty() ? 50 : static_cast<int>(kernel_.size()) + 49;
}

void ActivityProfile::reset(Locus position)
{
    start_ = position;
    addedEnd_ = finalEnd_ = 0;
    // The slots keep their old contents; cover() clears them when positions enter the live range
    // again.
    lo_ = hi_ = 0;
}

void ActivityProfile::grow(int64_t span)
{
    // Doubling from 1024 keeps the capacity a power of two, which slot() needs for its mask: a
    // span of 3000 gives 4096.
    size_t capacity = std::max<size_t>(1024, value_.size());
    while (capacity < static_cast<size_t>(span))
        capacity *= 2;
    if (capacity == value_.size())
        return;
    std::vector<double> value(capacity);
    std::vector<uint8_t> present(capacity);
    const size_t mask = capacity - 1;
    // A position's slot changes with the mask. slot() still reads through the old mask_ here, so
    // mask_ may be replaced only after the copy.
    for (int64_t p = lo_; p < hi_; ++p) {
        value[static_cast<size_t>(p) & mask] = value_[slot(p)];
        present[static_cast<size_t>(p) & mask] = present_[slot(p)];
    }
    value_.swap(value);
    present_.swap(present);
    mask_ = mask;
}

void ActivityProfile::cover(int64_t from, int64_t to)
{
    if (from >= lo_ && to <= hi_)
        return;
    // An empty range moves to `from` first; left at 0, it would stretch from there to `from` and
    // blow up the ring.
    if (lo_ >= hi_)
        lo_ = hi_ = from;
    const int64_t lo = std::min(lo_, from), hi = std::max(hi_, to);
    // Growing comes before lo_ and hi_ change, because grow() copies exactly the old live range.
    if (static_cast<size_t>(hi - lo) > value_.size())
        grow(hi - lo);
    // Slots entering the range may hold remains of positions that left it, and spread() adds to
    // what it finds.
    for (int64_t p = lo; p < lo_; ++p)
        value_[slot(p)] = 0, present_[slot(p)] = 0;
    for (int64_t p = hi_; p < hi; ++p)
        value_[slot(p)] = 0, present_[slot(p)] = 0;
    lo_ = lo;
    hi_ = hi;
}

// Callers have covered the positions the spread reaches already.
// Positions before the profile's start never get a value, also when the
// centre itself lies before it (values added ahead of a shard's start).
void ActivityProfile::spread(int64_t centre, double x)
{
    const int64_t h = kernel_.empty() ? 0 : static_cast<int64_t>(kernel_.size()) - 1;
    const int64_t first = std::max<int64_t>(start_, centre - h), last = centre + h;
    if (kernel_.empty()) {
        if (centre >= first) {
            value_[slot(centre)] += x;
            present_[slot(centre)] = 1;
        }
        return;
    }
    const double* k = kernel_.data();
    for (int64_t p = first; p <= last; ++p) {
        const size_t s = slot(p);
        value_[s] += x * k[p < centre ? centre - p : p - centre];
        present_[s] = 1;
    }
}

void ActivityProfile::add(Locus from, Locus to, const double* values, const int* bands)
{
    const int extent = kernelExtent();
    const int cap = bandPass ? extent : 50;
    const int64_t h = kernel_.empty() ? 0 : static_cast<int64_t>(kernel_.size()) - 1;
    for (Locus i = 0; from + i < to; ++i) {
        const double x = values[i];
        // Nothing at all for -0.0, negative values and NaN.
        if (!(x > 0))
            continue;
        const int64_t p = static_cast<int64_t>(from) + i;
        const int w = bands[i];
        const int64_t band = w <= 0 ? 0 : std::min(w, cap);
        // Slots only where something lands, so a quiet stretch keeps the
        // ring short.
        const int64_t first = std::max<int64_t>(start_, p - std::min(p, band) - h), last = p + band + h;
        if (first <= last)
            cover(first, last + 1);
        if (w <= 0) {
            spread(p, x);
            continue;
        }
        // Each centre in the band gets the whole x, not a share: p = 100 with band 2 spreads x
        // from 98, 99, 100, 101 and 102.
        for (int64_t j = -std::min(p, band); j <= band; ++j)
            spread(p + j, x);
    }
    addedEnd_ = to;
    // With extent 100, to = 250 makes positions before 150 final; to = 60 gives 0 instead of going
    // below zero.
    finalEnd_ = to < static_cast<Locus>(extent) ? 0 : to - extent;
}

bool ActivityProfile::nextRegion(Locus& start, Locus& end, int minSize, int maxSize)
{
    const int64_t finalEnd = finalEnd_;
    if (finalEnd <= maxSize) {
        start = end = 0;
        return false;
    }
    start = end = finalEnd_;
    // Leading entries before the final end that are not active go.
    const int64_t scanEnd = std::min(hi_, finalEnd);
    while (lo_ < scanEnd && !(present_[slot(lo_)] && value_[slot(lo_)] > kThreshold))
        ++lo_;
    if (lo_ >= scanEnd) {
        if (lo_ >= hi_)
            lo_ = hi_ = 0;
        return false;
    }
    const int64_t s = lo_;
    start = static_cast<Locus>(s);
    // A region is cut only when maxSize positions from its start are final: s = 1000 and maxSize =
    // 300 wait for a final end of 1300. The start is still reported, with end equal to it.
    if (s + maxSize > finalEnd) {
        end = start;
        return false;
    }
    int64_t e = s + 1;
    while (e - s < maxSize && present(e) && value(e) > kThreshold)
        ++e;
    int64_t regionEnd = e;
    if (e - s == maxSize) {
        // The best (lowest, latest among equals) local minimum from the
        // minimum size on; the run's last position is compared with the
        // entry after the run when there is one.
        double best = std::numeric_limits<double>::infinity();
        int64_t bestAt = -1;
        // The test below reads value(m + 1), so the run's last position qualifies only if the
        // entry after it exists.
        const int64_t last = present(e) ? e - 1 : e - 2;
        // With s = 1000 and minSize = 50 the first candidate is 1049, giving [1000, 1050). The s +
        // 1 bound keeps value(m - 1) inside the run.
        for (int64_t m = std::max<int64_t>(s + minSize - 1, s + 1); m <= last; ++m) {
            const double v = value(m);
            if (value(m - 1) > v && v <= value(m + 1) && v <= best) {
                best = v;
                bestAt = m;
            }
        }
        // The minimum itself closes the region, and the next one starts right after it. Without a
        // minimum the cut stays at maxSize.
        if (bestAt >= 0)
            regionEnd = bestAt + 1;
    }
    end = static_cast<Locus>(regionEnd);
    lo_ = std::max(lo_, regionEnd);
    if (lo_ >= hi_)
        lo_ = hi_ = 0;
    return true;
}

void ActivityProfile::close(Locus position)
{
    addedEnd_ = std::min(addedEnd_, position);
    hi_ = std::min<int64_t>(hi_, position);
    if (lo_ >= hi_)
        lo_ = hi_ = 0;
    finalEnd_ = std::numeric_limits<Locus>::max();
}
