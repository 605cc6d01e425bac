#ifndef ALGO_VCALL_POSITIONWINDOW_H
#define ALGO_VCALL_POSITIONWINDOW_H

// A sliding window of per-position values over a contig, addressed by genome
// position: its first entry belongs to position `base`. The haplotype
// callers keep read depth in the counters form (`PositionWindow<int32_t>`,
// with a window size for windowed means) to derive a region's depth, and
// activity in the values form (`PositionWindow<double>`, stored negated) to
// give each assembly task the activity of its window. Reset at a shard
// start, filled per step, advanced as regions are consumed.

#include <cstdint>
#include <deque>
#include <type_traits>

#include "readdata/reference/interval.h"

template <typename T>
class PositionWindow {
    static_assert(std::is_same<T, int32_t>::value || std::is_same<T, double>::value,
                  "counters (int32_t) or values (double)");

public:
    // Counters form: the window starts half a window size before `position`
    // (at 0 when that would be before the contig).
    void reset(Locus position, int size)
    {
        size_ = size > 0 ? size : 0;
        const Locus half = static_cast<Locus>(size_ / 2);
        base_ = position < half ? 0 : position - half;
        entries_.clear();
    }
    // Values form.
    void reset(Locus position) { reset(position, 0); }

    // The last entry becomes position to - 1 (new entries 0, entries after
    // it dropped), then [from, to) take `values`; values are stored negated
    // in the values form. Positions before the window's base are left out.
    void store(Locus from, Locus to, const T* values)
    {
        entries_.resize(to > base_ ? to - base_ : 0);
        for (Locus p = from < base_ ? base_ : from; p < to; ++p) {
            const T v = values[p - from];
            entries_[p - base_] = std::is_same<T, double>::value ? -v : v;
        }
    }

    // Counters form: the smallest mean, rounded up, of `size` consecutive
    // counters over windows centred on positions from..to (inclusive, kept to
    // windows inside the stored counters); 0 when the window holds no more
    // counters than its size or the range is empty.
    unsigned minWindowMean(Locus from, Locus to) const;

    // Values form: out[i] is the stored value of position from + i, 0 where
    // the window holds none.
    void copyRange(Locus from, Locus to, double* out) const
    {
        for (Locus p = from; p < to; ++p)
            out[p - from] = p >= base_ && p - base_ < entries_.size() ? static_cast<double>(entries_[p - base_]) : 0;
    }

    // Drops the entries before position - size / 2 when that lies after the
    // base (all of them when it is past the last).
    void advance(Locus position)
    {
        const Locus half = static_cast<Locus>(size_ / 2);
        if (position < half)
            return;
        const Locus p = position - half;
        if (p <= base_)
            return;
        const uint64_t drop = p - base_;
        if (drop >= entries_.size())
            entries_.clear();
        else
            entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(drop));
        base_ = p;
    }

    Locus base() const { return base_; }
    size_t size() const { return entries_.size(); }

private:
    std::deque<T> entries_;
    Locus base_ = 0;
    int size_ = 0;
};

template <typename T>
unsigned PositionWindow<T>::minWindowMean(Locus from, Locus to) const
{
    static_assert(std::is_same<T, int32_t>::value, "windowed means are of the counters form");
    const uint64_t n = entries_.size(), s = static_cast<uint64_t>(size_);
    if (n <= s || from >= to || s == 0)
        return 0;
    const uint64_t b = base_;
    const uint64_t first = from > b + s / 2 ? from : b + s / 2;
    const uint64_t last = to < b + n - s + s / 2 ? to : b + n - s + s / 2;
    if (first > last)
        return 0;
    // Window of centre q covers entries q - s/2 - b .. + s - 1.
    uint64_t lo = first - s / 2 - b;
    int64_t sum = 0;
    for (uint64_t i = lo; i < lo + s; ++i)
        sum += entries_[i];
    int64_t best = sum;
    for (uint64_t q = first + 1; q <= last; ++q, ++lo) {
        sum += entries_[lo + s];
        sum -= entries_[lo];
        if (sum < best)
            best = sum;
    }
    if (best <= 0)
        return 0;
    return static_cast<unsigned>((static_cast<uint64_t>(best) + s - 1) / s);
}

#endif
