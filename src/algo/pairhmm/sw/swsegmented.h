#ifndef ALGO_PAIRHMM_SWSEGMENTED_H
#define ALGO_PAIRHMM_SWSEGMENTED_H

// Buffers of SWPairwiseAlignment::alignSegmented, which aligns sorted padded
// haplotypes one after the other against one padded window and keeps, from
// one call to the next, the forward rows of the prefix and the backward rows
// of the suffix that neighbouring haplotypes share.
//
// Geometry: rows belong to the haplotype (alt, n bases), columns to the
// window (ref, m bases); every matrix holds `rows` rows of `stride` (>= m + 1)
// int32, row after row. Forward cell (r, j): best score of alt[0, r) against
// ref[0, j) ending there (SOFTCLIP start). Backward cell (R, C): best score
// of the last R alternate and last C reference bases from their first bases
// to the SOFTCLIP end.
//
// Arguments of a call: b: forward rows 0..b are valid from the previous
// call; c: the join row (forward rows are filled up to c); d: backward rows
// 0..d-1 are valid; e: backward rows up to e-1 are needed (c = n - e when
// e >= 3; e <= 2 means c = n and no backward part). Nothing shared: b = 0,
// d = 1. The call sets up row 0 and column 0 itself, so the buffers need no
// initial contents; wrong row counts give wrong alignments, not errors.

#include <cstddef>
#include <memory>
#include <vector>

#include "base/types.h"

namespace SMITHWATERMAN {

struct SWSegmentBuffers {
    size_t stride = 0;  // entries per row, at least m + 1
    size_t rows = 0;    // rows per matrix, at least n + 1
    // Forward scores, moves (0 diagonal, +k deletion of k columns, -k
    // insertion of k rows) and vertical-gap tracker value and length per cell,
    // so that any row can be resumed.
    int32 *Hf = nullptr, *BTf = nullptr, *Vf = nullptr, *VLf = nullptr;
    // Backward scores and the best scores that begin with an insertion (Vb)
    // or a deletion (Rb) at the cell, each opened there.
    int32 *Hb = nullptr, *Vb = nullptr, *Rb = nullptr;
    // Join pass: forward scores and moves of the cells below the join row
    // that lie on optimal paths.
    int32 *Js = nullptr, *Jm = nullptr;
    // Two lists of columns, at least stride + 1 entries each.
    int32 *listA = nullptr, *listB = nullptr;
};

// Owns a set of buffers for a window of m bases and haplotypes of up to maxN
// bases; reserve only grows.
class SWSegmentScratch {
public:
    void reserve(int m, int maxN);
    const SWSegmentBuffers& buffers() const { return buffers_; }

private:
    // Left uninitialised: every call sets up what it reads, and a large
    // window's buffers would otherwise be written whole on every growth.
    std::unique_ptr<int32[]> block_;
    SWSegmentBuffers buffers_;
};

}  // namespace SMITHWATERMAN

#endif
