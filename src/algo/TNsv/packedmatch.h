#ifndef ALGO_TNSV_PACKEDMATCH_H
#define ALGO_TNSV_PACKEDMATCH_H

// Comparison of two packed sequences (see packedsequence.h) 32 bases at a
// time: how far two runs of bases agree from a start going up or down, and
// the partial-match test that decides whether two clipped reads overlap
// across a junction at a given shift. Every candidate pair of clipped points
// passes through these, so they read whole words, stop at the first
// differing word and build nothing.

#include <cstddef>

#include "algo/TNsv/packedsequence.h"

namespace tnsv {

// The number of consecutive equal bases from base offA + posA of `a` and
// base posB of `b` going up (forward) or down (backward, the start bases
// included), at most maxLen; 0 when maxLen <= 0 (the positions are then not
// read). Every base compared must lie inside its array, and no word beyond
// those holding them is read. The loop goes through b's words; a's bases
// facing one are one word of a when the start bases sit at the same place
// in their words, else the joined parts of two neighbouring words (a's
// start further in its word than b's, or b's further than a's: the same
// join, one word apart).
unsigned extendForward(const BASE_BIN_TYPE* a, size_t offA, long long posA, const BASE_BIN_TYPE* b, long long posB,
                       long long maxLen);
unsigned extendBackward(const BASE_BIN_TYPE* a, size_t offA, long long posA, const BASE_BIN_TYPE* b, long long posB,
                        long long maxLen);

// The same, base by base: for overlaps shorter than a word.
unsigned extendForwardBases(const BASE_BIN_TYPE* a, size_t offA, long long posA, const BASE_BIN_TYPE* b, long long posB,
                            long long maxLen);
unsigned extendBackwardBases(const BASE_BIN_TYPE* a, size_t offA, long long posA, const BASE_BIN_TYPE* b,
                             long long posB, long long maxLen);

// Whether seq1 (len1 bases from base off1 of its words) and seq2 (len2
// bases) fail to match at `shift`, base i of seq1 facing base i - shift of
// seq2: true means rejected. start1, start2 and overlap receive where the
// overlap starts in each and its length; forward and backward the bases
// matched after and before break2 of seq2 (for a full match, the bases of
// the overlap after and before break1 of seq1). An overlap below minOverlap
// is rejected before any base is read; one shorter than a word is compared
// base by base. Breaks beyond their sequence's length are rejected. An
// overlap of up to 16 words is compared whole into its word differences
// first (a matching pair is compared in full anyway), a longer one from the
// breaks outwards; both give the same outputs.
bool checkPartialMatch2(const BASE_BIN_TYPE* seq1, size_t len1, size_t off1, const BASE_BIN_TYPE* seq2, size_t len2,
                        int shift, unsigned& start1, unsigned& start2, int& overlap, unsigned minOverlap,
                        unsigned break1, unsigned break2, unsigned minSide, unsigned& forward, unsigned& backward);

}  // namespace tnsv

#endif
