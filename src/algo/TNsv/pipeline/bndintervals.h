#ifndef ALGO_TNSV_PIPELINE_BNDINTERVALS_H
#define ALGO_TNSV_PIPELINE_BNDINTERVALS_H

// The junctions of the middle of the structural-variant pipeline turned
// into written records or into the read-pair windows of the third stage:
// breakend pairs (held by pointer) and insertions (held by value) either
// scored and written at once, or given reference windows in which read
// pairs may support them; after the third stage, the breakend pairs are
// scored with their read-pair counts and written.

#include <cstdio>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/qualscore.h"
#include "algo/TNsv/pipeline/svrecords.h"
#include "readdata/reference/interval.h"

class FAHandle;

namespace tnsv {

// The ramp score of a breakend pair: ramps 1 to 9, ramp 6 fed
// -2147483647, ramp 9 divided by 10 unless shiftDivisor is non-zero, read
// pairs as given (normal for ramp 4, tumor for ramp 5); at least 0.
double breakendPairScore(const BNDIndex& j, const QualScore& score, int shiftDivisor, double normalPairs,
                         double tumorPairs, const std::vector<const Contig*>& contigs);

// An insertion's score with the read-pair term at its maximum.
double insertionRecordScore(const BNDIndex& r, const QualScore& score);

// A breakend's reference window [lower, upper] for a point on `side` at the
// position the windows start from (see the .cpp), with the margin.
struct Window {
    uint32_t lower = 0;
    uint32_t upper = 0;
};
Window firstBreakendWindow(char side, uint32_t position, int margin);
Window secondBreakendWindow(char side, uint32_t position, int margin);
Window insertionWindow(char side, uint32_t position, int margin);

// Breakend pairs. mode != 0: one window per junction with both points live,
// filed into the returned index (nothing written, nothing retired). mode 0:
// every such junction retired, scored with the full read-pair term, counted
// when its QUAL reaches the threshold and counting is on, and written.
SVIntervalIndex GenerateIntervalsFromConnectedBNDs(const BreakendMap& junctions, std::vector<PMUGroup>& groups,
                                                   int mode, int margin, bool counting, int shiftDivisor,
                                                   const QualScore& score, double qualThreshold,
                                                   CalledBreakendCounts& called, FILE* out, FAHandle* ref,
                                                   double filterThreshold, Locus& maxSpan,
                                                   const std::vector<const Contig*>& contigs);

// Insertions. mode != 0: two windows per record with both points live,
// class 2 of `index`. mode 0: retired, scored, counted and written as an
// insertion line numbered from *counter.
void GenerateIntervalsFromConnectedBNDs(InsertionMap& insertions, int mode, FILE* out, std::vector<PMUGroup>& groups,
                                        CalledBreakendCounts& called, bool counting, SVIntervalIndex& index,
                                        const QualScore& score, double filterThreshold, int* counter, int margin,
                                        double qualThreshold, FAHandle* ref, Locus& maxSpan);

// After the third stage: facing pairs on one contig within the gap bounds
// (widened by the margin) are written uncounted; the others are written and
// counted when they have tumor read pairs and passed over (points left
// live) when not. Without the support rule every pair is written
// uncounted. Returns the pairs written.
unsigned ResolveBNDs(BreakendMap& junctions, std::vector<PMUGroup>& groups, int minGap, int maxGap, int margin,
                     int shiftDivisor, double qualThreshold, double filterThreshold, const QualScore& score,
                     CalledBreakendCounts& called, FILE* out, FAHandle* ref, bool supportRule,
                     const std::vector<const Contig*>& contigs);

}  // namespace tnsv

#endif
