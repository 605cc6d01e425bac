#ifndef ALGO_TNSV_PIPELINE_SVLINES_H
#define ALGO_TNSV_PIPELINE_SVLINES_H

// The text the structural-variant pipeline writes: its VCF record lines
// (breakend pairs, insertions naming an assembled contig, imprecise symbolic
// calls), the scratch FASTQ whose read names key the aligner's answers, the
// parser of the type list, and the in-place splitter of the aligner's lines.
//
// Writers format straight into the caller's FILE*, one fprintf per line and
// no allocation; write errors are left to the checked close of the file.

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/TNsv/pipeline/svrecords.h"

class FAHandle;

namespace tnsv {

// Splits in place at tabs (or at `separator`): every separator becomes a NUL
// and the result points at each field's start. A line without separators is
// one field; a trailing separator gives an empty last field.
std::vector<char*> splitLine(char* line);
std::vector<char*> splitLineAt(char* line, char separator);

// Type bits of the detected-types list.
enum : unsigned {
    svTypeDel = 1,
    svTypeInv = 2,
    svTypeDup = 4,
    svTypeFus = 8,
    svTypeAll = 0xffffffffu
};

// The bit of one token (case-insensitive), or 0 after an
// "Error: unrecognized SV Type: " line on standard error.
unsigned svTypeCode(const char* token, int len);
// A comma-separated list; "-TYPE" excludes, but only from "ALL".
unsigned parseSvTypeMask(const char* list);

// Whether record lines carry a normal sample column (set with the header).
void setNormalColumn(bool present);
bool normalColumn();

// The base at 1-based pos of contig into *out. False without a reader or
// when the fetch gives no base (past the contig's end); a failed fetch (-1)
// throws std::runtime_error with the reader's own message.
bool referenceBaseAt(FAHandle* ref, const char* contig, unsigned pos, char* out);

// Two breakend lines, one per mate; QUAL (int)(score + 0.5), FILTER "PASS"
// or "q" + (int)(minScore + 0.5) below it.
void printBndPair(FILE* out, bool firstLeftClip, bool secondRightClip, const char* insert1, const char* insert2,
                  const char* chrom1, double score, double minScore, const char* chrom2, int pos1, int pos2, char ref1,
                  char ref2, int alt1, int depth1, int alt2, int depth2);

// One insertion line with ALT altBase + "<ctgN>", N taken from *counter,
// which then moves on.
void printInsertion(FILE* out, char altBase, const char* chrom, int pos, char ref, int alt1, double score,
                    double minScore, int depth1, int alt2, int depth2, int* counter);

// One imprecise line from min(posA, posB) to max + 1 when chrom2 is "=" or
// chrom; across two contigs nothing is written (a debug line goes to
// standard error). *counter moves on in every case. With a reference the
// REF is its base at POS (upper case; N past the contig's end), so that the
// record agrees with the reference it names; without one it is `ref`.
// The writers below pass their reference on.
void printImprecise(FILE* out, const char* svType, const char* chrom, unsigned posA, unsigned posB, unsigned* counter,
                    char ref, bool debug, const char* chrom2, FAHandle* reference = nullptr);

// Inversions of a candidate list whose length lies in [minLen, maxLen].
void printImpreciseInRange(const std::vector<RealignCandidate>& list, FILE* out, const char* svType, unsigned* counter,
                           unsigned minLen, unsigned maxLen, bool debug, FAHandle* reference = nullptr);
// Deletions and duplications of a candidate list, by its shift and
// orientation.
void printImpreciseDelDup(const std::vector<RealignCandidate>& list, FILE* out, unsigned* counter, unsigned minLen,
                          unsigned maxLen, FAHandle* reference = nullptr);
// A right-clipped point at posR joined to a left-clipped one at posL. Across
// two contigs the call is a fusion, written at posR on chrom with END posR + 1:
// a span over positions of two contigs would exist on neither.
void printClipPairSv(FILE* out, const char* delType, const char* dupType, const char* chrom, const char* chrom2,
                     unsigned posR, unsigned posL, int shift, unsigned* counter, unsigned minLen, unsigned maxLen,
                     char ref, FAHandle* reference = nullptr);

using RealignHitMap = std::map<std::string, std::vector<RealignHit>>;

// The calls of points the aligner placed; every placed live point is retired
// and its full sequence (anchor then clipped) goes to `consumed` with its
// anchor length. A fusion is written at the point's own breakpoint.
void printRealignedPointSvs(PointMap& points, const RealignHitMap& hits, FILE* out, unsigned* counter,
                            std::vector<PMUGroup>& groups, std::vector<std::pair<std::string, int>>& consumed,
                            bool fusions, unsigned minLen, unsigned maxLen, FAHandle* reference = nullptr);
// The same over a selection: per contig, points of `points` in index order,
// the hits indexed as the selection.
using SelectedPointMap = std::map<std::string, std::vector<const PointMtStruct*>>;
void printRealignedPointSvs(PointMap& points, const SelectedPointMap& selection, const RealignHitMap& hits, FILE* out,
                            unsigned* counter, std::vector<PMUGroup>& groups,
                            std::vector<std::pair<std::string, int>>& consumed, bool fusions, unsigned minLen,
                            unsigned maxLen, FAHandle* reference = nullptr);
// Every point of the map, as a selection.
SelectedPointMap selectAllPoints(const PointMap& points);

// Scratch FASTQ for the aligner; the quality line repeats the sequence.
void printFastqRecord(FILE* out, const char* name, const char* sequence);
// "prefix_contig_index", the entry's first sequence.
void printFastqSingles(FILE* out, const std::vector<RealignCandidate>& list, const char* prefix);
// "prefix_L_index" with the first sequence, then "prefix_R_index" with the
// second.
void printFastqPairs(FILE* out, const std::vector<RealignCandidate>& list, const char* prefix);

// The support of point `index` of the contig (its group's sum).
using PointSupport = std::function<unsigned(size_t index)>;

// "RS_contig_index" with the clipped sequence for every live point with mean
// MAPQ >= 5 and a clip longer than longLen with support >= longSupport, or
// longer than shortLen with support >= shortSupport. `hits` gets one entry
// per point, unaligned; written points record their support and mean MAPQ.
void printPointFastq(const std::vector<PointMtStruct>& points, const std::vector<PMUGroup>& groups,
                     const PointSupport& support, std::vector<RealignHit>& hits, FILE* out, const char* contig,
                     unsigned longLen, unsigned longSupport, unsigned shortLen, unsigned shortSupport);
// The same over a selection of the contig's points; the names and hits are
// indexed as the selection.
void printPointFastq(const std::vector<const PointMtStruct*>& points, const std::vector<PMUGroup>& groups,
                     const PointSupport& support, std::vector<RealignHit>& hits, FILE* out, const char* contig,
                     unsigned longLen, unsigned longSupport, unsigned shortLen, unsigned shortSupport);

}  // namespace tnsv

#endif
