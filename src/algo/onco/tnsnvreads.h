#ifndef ALGO_ONCO_TNSNVREADS_H
#define ALGO_ONCO_TNSNVREADS_H

// The read-level rules of the pileup SNV caller: the insert clip that keeps
// a short-insert read from running past its mate, the positions a read
// deletes, which read offsets lie near an indel, and the pair rule that
// picks at most one base of two overlapping mates at a position.

#include <cstdint>
#include <vector>

#include "readdata/reads/read.h"

namespace tnsnv {

// Narrows [start, end) to the read's span and, for a pair on opposite
// strands with both mates mapped and an insert size in (.., 100] other than
// 0, to the part of the read that does not run past its mate.
void clipSpanToInsert(const Read& read, Locus& start, Locus& end);

// True when the CIGAR holds an insertion or a deletion.
bool hasIndel(const Read& read);

// The reference positions the read's "D" operations delete inside its
// insert-clipped span cut to [from, to), ascending (appended to `out`).
void deletedPositions(const Read& read, Locus from, Locus to, std::vector<Locus>& out);

// One byte per read offset: 2 within five offsets of a deletion, 1 of an
// insertion, 0 otherwise; the running offset grows by every operation's
// length, and an offset keeps its first mark.
void indelProximity(const Read& read, std::vector<uint8_t>& marks);

// True when the read is noisy: tagged XT:A:M, empty, soft-clipped for at
// least `maxClipFrac` of the summed length of its CIGAR operations (single
// precision), or carrying more than `maxMismatchQualSum` of base qualities at
// aligned bases that differ from the reference window [windowStart,
// windowStart + windowLength) (compared as letters: an N on either side
// differs).
bool isNoisyRead(const Read& read, float maxClipFrac, int maxMismatchQualSum, const char* window, Locus windowStart,
                 size_t windowLength);

// Pair-rule mask bits of one position.
enum PairMaskBit : uint8_t {
    PAIR_FIRST_BASE = 0x1,
    PAIR_SECOND_BASE = 0x2,
    PAIR_FIRST_DELETES = 0x40,
    PAIR_SECOND_DELETES = 0x80,
};

// Which mate's base counts at a position: 0 the first, 1 the second, -1
// none. `deletionSwitch` keeps the non-reference base of disagreeing mates.
int pickPairBase(uint8_t mask, int firstBase, int firstQual, int secondBase, int secondQual, int refCode,
                 bool deletionSwitch);

}  // namespace tnsnv

#endif
