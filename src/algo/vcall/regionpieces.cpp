/*
 * Cuts an active region along the run's interval entries and decides whether a shard calls a given
 * piece. The split walks back from the shard's entry to the earliest one still reaching the
 * region, then goes forward, so pieces come out in entry order.
 */
#include "algo/vcall/regionpieces.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

bool sameContigText(const char* a, const char* b)
{
    return a == b || (a && b && std::strcmp(a, b) == 0);
}

void cutPieces(const Interval& region, Locus lo, Locus hi, int maxSize, std::vector<Interval>& pieces)
{
    // [100, 350) with maxSize 100 gives [100, 200), [200, 300) and [300, 350). maxSize must be
    // above 0, or p would not advance. An empty range, lo >= hi, adds nothing.
    for (uint64_t p = lo; p < hi; p += static_cast<uint64_t>(maxSize))
        pieces.push_back(Interval{region.contig, static_cast<Locus>(p),
                                  static_cast<Locus>(std::min<uint64_t>(p + static_cast<uint64_t>(maxSize), hi))});
}

}  // namespace

void splitRegionByIntervals(const Interval& region, const Interval* run, int index, int maxSize, bool wholeWithoutEntry,
                            std::vector<Interval>& pieces)
{
    if (!run) {
        if (wholeWithoutEntry)
            cutPieces(region, region.start, region.end, maxSize, pieces);
        return;
    }
    if (index < 0 || !sameContigText(region.contig, run->contig) || region.start >= run->end)
        return;
    int back = 0;
    // Stops at the first entry that fails, so it counts on the entries being sorted; back < index
    // keeps it inside the list.
    while (back < index && sameContigText((run - back - 1)->contig, run->contig) &&
           region.start < (run - back - 1)->end)
        ++back;
    for (int k = back; k >= 0; --k) {
        const Interval& iv = *(run - k);
        cutPieces(region, std::max(region.start, iv.start), std::min(iv.end, region.end), maxSize, pieces);
    }
}

bool shardCallsPiece(const Interval& piece, const Shard& shard, Locus lastStart, Locus lastEnd)
{
    if (piece.end <= shard.start)
        return false;
    if (piece.start >= shard.end)
        return lastStart < lastEnd && lastStart < shard.end && lastEnd >= piece.start;
    return true;
}
