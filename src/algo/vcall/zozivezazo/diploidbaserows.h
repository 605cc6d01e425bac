#ifndef ALGO_VCALL_ZOZIVEZAZO_DIPLOIDBASEROWS_H
#define ALGO_VCALL_ZOZIVEZAZO_DIPLOIDBASEROWS_H

// What a stretch of read bases adds to the reference confidence at ploidy
// 2: per base one likelihood row of the quality-indexed table, added to the
// base's position, and one depth. The rows are four doubles apart, both in
// the table (RefConfidenceTable::diploidRows, the fourth entry 0) and in
// the positions' sums (the fourth entry stays 0), so that one vector
// addition updates a position. The variant for the processor is picked
// once; every variant adds each entry on its own, in the reads' order, so
// all give the same sums bit for bit.

#include <cstdint>

// A stretch of n bases from `bases`/`quals` over `reference`: row 2q +
// nonRef of `table4` (q the base's quality, nonRef set where the base
// differs from the reference, and at the first and the last base beside an
// indel) added to rows[4k..4k + 3] of base k, and 1 to depths[k] for a
// quality above 6 (the table's rows of quality 6 or less are 0).
using DiploidBaseRowsFn = void (*)(const double* table4, const char* bases, const uint8_t* quals, const char* reference,
                                   int n, bool prevIndel, bool nextIndel, double* rows, int* depths);

// The best variant this processor runs.
DiploidBaseRowsFn diploidBaseRowsKernel();
// The SSE2 variant (any x86-64), and the AVX one (only where cpuHasAVX()).
void diploidBaseRowsSse2(const double* table4, const char* bases, const uint8_t* quals, const char* reference, int n,
                         bool prevIndel, bool nextIndel, double* rows, int* depths);
void diploidBaseRowsAvx(const double* table4, const char* bases, const uint8_t* quals, const char* reference, int n,
                        bool prevIndel, bool nextIndel, double* rows, int* depths);

#endif
