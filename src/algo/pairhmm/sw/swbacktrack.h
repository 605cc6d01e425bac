#ifndef ALGO_PAIRHMM_SWBACKTRACK_H
#define ALGO_PAIRHMM_SWBACKTRACK_H

// The fill into a score and a backtrack matrix, the traceback through them,
// and the end-cell and end-of-traceback rules that every traceback shares.
// Matrices are (refLen + 1) rows by stride columns, row-major; row i stands
// for the first i reference bases, column j for the first j alternate bases.

#include <cstddef>

#include "algo/pairhmm/sw/swaligner.h"

namespace SMITHWATERMAN {

// Lowest value of the gap trackers: far below any score, far enough above
// INT32_MIN that extensions cannot wrap.
const int32 SW_NEG_INF = -1073741824;

// Tie marks of the marking fill, kept in their own byte per cell so that a
// gap of any length stays apart from them.
enum {
    SW_MARK_A = 1,
    SW_MARK_B = 2
};

struct SWBacktrackMatrices {
    int32* H;
    int32* BT;       // 0 diagonal, +k vertical gap of k rows, -k horizontal of k columns
    uint8_t* marks;  // null unless the marking fill runs
    size_t stride;   // altLen + 1
};

// int32 units the three matrices and two trackers need in a scratch block.
size_t backtrackScratchNeed(int refLen, int altLen, bool withMarks);
// Carves the matrices and trackers out of a block of that size.
SWBacktrackMatrices carveBacktrack(int32* block, int refLen, int altLen, bool withMarks, int32** trackV,
                                   int32** trackVL);

bool hasGappedEdges(int strategy);
int32 edgeScore(const SWParameters& params, int k);  // gap of k at a gapped edge

// The scalar recurrence: with zeroFloor, no cell below 0; with an alphabet,
// bytes scored through it; with marks, diagonal steps that tie with the
// better gap and every horizontal step are marked B.
void backtrackFill(const SWBacktrackMatrices& m, int32* trackV, int32* trackVL, const char* ref, int refLen,
                   const char* alt, int altLen, const SWParameters& params, int strategy, bool zeroFloor,
                   const char* alphabet, int alphabetSize);

struct SWEndCell {
    int32 row, col, score;
};
SWEndCell findEndCell(const int32* H, size_t stride, int refLen, int altLen, int strategy);

// Traceback from the backtrack matrix, writing the whole result.
void backtrackTraceback(SWAlignmentResult& result, const SWBacktrackMatrices& m, int refLen, int altLen, int strategy);

// Common start and end of every traceback: the end cell into the result and
// the trailing clip; then, once row i or column j is 0, the pending element,
// the leading rest by strategy, the offset and the reversal of the CIGAR.
void startTraceback(SWAlignmentResult& result, const SWEndCell& end, int altLen, int strategy);
void finishTraceback(SWAlignmentResult& result, int strategy, int i, int j, int kind, int length);

}  // namespace SMITHWATERMAN

#endif
