#ifndef ALGO_VCALL_REGIONPIECES_H
#define ALGO_VCALL_REGIONPIECES_H

// What the region drivers of the haplotype callers (germline and
// tumor/normal) share about an active region released by the activity
// profile: its pieces along the run's interval entries, and whether the
// current shard calls a piece at its seams.

#include <vector>

#include "algo/algo/shard.h"
#include "readdata/reference/interval.h"

// The pieces of `region` inside the run's interval entries: the shard's
// entry `run` (at `index` in the run's list) and the entries before it on
// its contig that end after the region's start, earliest first, each
// intersection cut into pieces of at most maxSize bases. None when the
// region lies on another contig or starts at or after the entry's end.
// Without an entry (`run` null) the region is cut as it stands when
// `wholeWithoutEntry`, else it gives no piece.
void splitRegionByIntervals(const Interval& region, const Interval* run, int index, int maxSize, bool wholeWithoutEntry,
                            std::vector<Interval>& pieces);

// The seam rule: a piece ending at or before the shard's start belongs to
// the shard before; one starting at or after its end only continues a chain
// of touching regions begun inside the shard (the last called region
// [lastStart, lastEnd) is not empty, starts before the shard's end and ends
// at or after the piece's start).
bool shardCallsPiece(const Interval& piece, const Shard& shard, Locus lastStart, Locus lastEnd);

#endif
