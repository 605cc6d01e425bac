#ifndef ALGO_TNSV_PIPELINE_BNDEMIT_H
#define ALGO_TNSV_PIPELINE_BNDEMIT_H

// Breakend pairs of the structural-variant pipeline written near breakends
// already called: the distance of a breakend to the nearest called one of
// the facing side, the ramp score of a pair, its two reference bases (from
// the reference, else from the points' own bases) and its two lines.

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/qualscore.h"
#include "algo/TNsv/pipeline/svrecords.h"
#include "readdata/reference/interval.h"

class FAHandle;

namespace tnsv {

// Of the first (second false) or second breakend of the pair: a
// right-clipped one's position minus the largest called 'L' position not
// above it, a left-clipped one's smallest called 'R' position not below it
// minus its position; INT_MAX when there is none.
unsigned distanceToMarked(const BNDIndex& pair, const CalledBreakendCounts& marked, bool second,
                          const std::vector<const Contig*>& contigs);
// Both distances of the first breakend: out[0] to the called 'L' position
// at or below it, out[1] to the called 'R' position at or above it.
void distancesAroundFirst(const BNDIndex& pair, const CalledBreakendCounts& marked, unsigned out[2],
                          const std::vector<const Contig*>& contigs);

// The nine ramp inputs of a pair's score, ramp 1 first.
std::array<double, 9> bndPairRampInputs(const BNDIndex& pair, unsigned distance);
// Ramps 1 to 8 plus ramp 9 (divided by 10 unless fullWeight); at least 0.
double bndPairScore(const std::array<double, 9>& inputs, const QualScore& score, int fullWeight);

// The base of the point at its breakpoint from its packed bases,
// complemented for a right-clipped point.
char pointBreakpointBase(const PointMtStruct& p);

// Retires both points, scores the pair and writes its two lines.
void scoreAndPrintBndPair(BNDIndex& pair, FILE* out, unsigned distance, std::vector<PMUGroup>& groups,
                          const QualScore& score, int fullWeight, double minScore, FAHandle* ref,
                          const std::vector<const Contig*>& contigs);

// Every pair in map order with both points live and no tumor read pairs
// whose first (else second) breakend lies below maxDistance from a called
// one. Returns the pairs written.
unsigned emitCloseBreakendPairs(BreakendMap& breakends, const CalledBreakendCounts& marked, FILE* out,
                                unsigned maxDistance, std::vector<PMUGroup>& groups, const QualScore& score,
                                double minScore, int fullWeight, FAHandle* ref,
                                const std::vector<const Contig*>& contigs);

}  // namespace tnsv

#endif
