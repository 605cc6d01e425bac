#ifndef ALGO_ALGO_SHARD_H
#define ALGO_ALGO_SHARD_H

// One unit of traversal work, and the type of the plan's work ranges. Every
// range and shard of one contig carries the same name pointer (the contig
// list's), so contigs compare by pointer; the unmapped reads form the
// pseudo-contig "NO_COOR".

#include <cstring>

#include "base/types.h"

struct Interval;

struct Shard {
    const char* contig;
    uint32 start;
    uint32 end;  // exclusive
    // The work region (a contig, or one interval clipped to it) the range was
    // cut from; several ranges share it when --shard cuts a region.
    int32 regionIndex;
    // Global number in cutting order; 0 in plan ranges.
    int32 number;
    const Interval* regionSpan;
};

// Merge order: regions in plan order, then shard numbers inside a region.
struct ShardOrder {
    bool operator()(const Shard& a, const Shard& b) const
    {
        if (a.regionIndex != b.regionIndex)
            return a.regionIndex < b.regionIndex;
        return a.number < b.number;
    }
};

inline bool isNoCoor(const char* contig)
{
    return contig && strcmp(contig, "NO_COOR") == 0;
}

// The lowest read start that the step of `shard` beginning at `from` owns,
// for engines that must see each read once although every step it overlaps
// fetches it: `from`, except in the first step of a work region, which also
// owns the reads starting in the gap after the previous region of the same
// contig (or anywhere before the contig's first region).
uint32 stepReadCutoff(const Shard& shard, uint32 from);

#endif
