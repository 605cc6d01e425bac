#ifndef ALGO_TNSV_PIPELINE_INSERTIONRESOLVE_H
#define ALGO_TNSV_PIPELINE_INSERTIONRESOLVE_H

// The insertion records of the structural-variant VCF once read pairs are
// counted: first those with enough tumor pairs and at most one normal pair,
// scored as certain; then, among the rest, those with read-pair support or
// near a called breakend, scored with their distances.

#include <cstdio>
#include <vector>

#include "algo/TNsv/pipeline/qualscore.h"
#include "algo/TNsv/pipeline/svrecords.h"
#include "readdata/reference/interval.h"

class FAHandle;

namespace tnsv {

// The reference base of an insertion at its first point: from the reader
// when it gives one, else from the point's stored bases (a left-clipped
// point's first anchored base; a right-clipped point's last stored base,
// complemented).
char insertionReferenceBase(FAHandle* ref, const char* contig, uint32_t position, const PointMtStruct& p);

// Writes the records of live points: with supportRule set, a record with
// more than one normal pair or fewer than minReadPairSupport tumor pairs of
// either strand is passed over and its points stay live. Written records
// retire their points; those whose QUAL reaches qualThreshold count as
// called breakends of both sides at the record's position.
void ResolveInsertions(InsertionMap& insertions, FILE* out, std::vector<PMUGroup>& groups, CalledBreakendCounts& called,
                       const QualScore& score, double filterThreshold, double qualThreshold, int& counter,
                       unsigned minReadPairSupport, FAHandle* ref, bool supportRule,
                       const std::vector<const Contig*>& contigs);

// Writes the records of live points that have minReadPairSupport forward
// tumor pairs or a called 'L' breakend less than maxDistance before them,
// and likewise reverse pairs or a called 'R' breakend after them.
void ResolveDiscordantInsertions(InsertionMap& insertions, const CalledBreakendCounts& called, FILE* out,
                                 unsigned maxDistance, std::vector<PMUGroup>& groups, const QualScore& score,
                                 double filterThreshold, int& counter, unsigned minReadPairSupport, FAHandle* ref,
                                 const std::vector<const Contig*>& contigs);

// Retires the record's points and writes it, scored with its tumor pairs
// and the distances to the called breakends before and after it; FILTER
// PASS when its QUAL reaches filterThreshold.
void emitDiscordantInsertion(BNDIndex& r, FILE* out, unsigned distanceBefore, unsigned distanceAfter,
                             std::vector<PMUGroup>& groups, const QualScore& score, double filterThreshold,
                             int& counter, FAHandle* ref, const std::vector<const Contig*>& contigs);

}  // namespace tnsv

#endif
