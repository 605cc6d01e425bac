#ifndef ALGO_TNSV_PACKEDREVCOMP_H
#define ALGO_TNSV_PACKEDREVCOMP_H

// Reverse complements of packed bases: 2 bits a base (A 0, C 1, G 2, T 3),
// the first base in the lowest bits. The table maps 8 bases (16 bits) to
// their reverse complement; it is built before main and only read after.

#include <cstdint>

void initPackedRevCompTable();

// Entry k: the reverse complement of the eight bases packed in k.
extern uint16_t packedRevCompTable[65536];

#endif
