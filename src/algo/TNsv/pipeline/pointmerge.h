#ifndef ALGO_TNSV_PIPELINE_POINTMERGE_H
#define ALGO_TNSV_PIPELINE_POINTMERGE_H

// Point merging of the structural-variant pipeline: two clipped points
// whose reads overlap exactly around their breakpoints describe one
// junction, so both get the union of the two reads as their sequence and
// join one group, whose valid flag then stands for all of its members. Also
// the support sums over groups, and the join of two reads across an
// inverted junction that the inversion check uses.
//
// The grouping compares every point with every later one, so the passes
// decode each point's text once (`PointText`) and hand it to the compare;
// the forms taking bare points decode both for the one call.

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "algo/TNsv/pipeline/packedsequence.h"
#include "algo/TNsv/pipeline/svrecords.h"

namespace tnsv {

using GroupMember = std::pair<std::string, unsigned>;

// Whether a from startA = max(shift, 0) and b from startB = max(-shift, 0)
// differ over len = min(size(a) - startA, size(b) - startB) characters; a
// negative len differs. The second form also differs when len < minLen.
bool textOverlapAt(const std::string& a, const std::string& b, int shift, unsigned& startA, unsigned& startB, int& len);
bool textOverlapAtLeast(const std::string& a, const std::string& b, int shift, int minLen, unsigned& startA,
                        unsigned& startB, int& len);

// Whether some shift near the one that puts the breakpoints on each other
// (bpA - bpB, then one further each way per step) makes a and b equal where
// they overlap.
bool overlapsNearBreakpoints(const std::string& a, int bpA, const std::string& b, int bpB);

// The same search; on the first equal shift the union of the two reads is
// split at each breakpoint into the four strings and false is returned.
// True when no shift matches.
bool mergeAtBreakpoints(const std::string& a, int bpA, const std::string& b, int bpB, std::string& beforeA,
                        std::string& afterA, std::string& beforeB, std::string& afterB);

// A point's read-order text and breakpoint offset (`decodePointFull`), its
// reverse complement, and a 1024-bit filter of the eight-base words of each
// (the words of the text at a bit chosen by their hash): two reads whose
// overlap is at least eight bases long can only be equal there when one's
// first word is among the other's.
struct PointText {
    std::string seq;
    int breakpoint = 0;
    std::string reverse;
    uint64_t words[2][16];  // [0] of seq, [1] of reverse

    void decode(const PointMtStruct& p);
    const std::string& reverseComplemented() const { return reverse; }
};

// Repacks p from its new strings in read order (for 'L' before is the
// clipped part and after the anchor, for 'R' the other way round) and, when
// p is not yet in group `group`, files member there and sets p's group.
void addToGroup(PointMtStruct& p, std::vector<PMUGroup>& groups, const std::string& before, const std::string& after,
                int group, const GroupMember& member, SequenceWordPool& pool);

// Merges B into A's junction when their reads overlap at the breakpoints,
// forward or with B reverse-complemented; both join A's group, else B's,
// else a new one. False (nothing changes) when both already have groups or
// no shift matches. The texts are those of a and b and are refreshed when
// the points are repacked.
bool mergePoints(PointMtStruct& a, PointText& textA, PointMtStruct& b, PointText& textB, std::vector<PMUGroup>& groups,
                 const GroupMember& memberA, const GroupMember& memberB, SequenceWordPool& pool);
bool mergePoints(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const GroupMember& memberA,
                 const GroupMember& memberB, SequenceWordPool& pool);

// Every point against every later one (later in its contig, then every
// point of the following contigs), in the point map's key order; each
// point's text is decoded once for the pass. Returns the pairs compared.
// With `debug` a "Dedup" line for each contig in turn is written to it.
uint64_t groupAllPoints(PointMap& points, std::vector<PMUGroup>& groups, SequenceWordPool& pool, FILE* debug = nullptr);

// Read count of p, or with a group the read counts of all its members; 0
// for null.
unsigned pointSupport(const std::vector<PMUGroup>& groups, const PointMap& points, const PointMtStruct* p);
// The read counts of the ungrouped points, plus each distinct group's sum
// once.
unsigned groupSupport(const std::vector<PMUGroup>& groups, const PointMap& points,
                      const std::vector<const PointMtStruct*>& list);

// The first i (0 .. size(b) - 2) at which b, starting at c = end + i -
// size(b) + 1 of rcA, equals rcA where they overlap (an empty overlap
// matches, a negative one does not); returns end - c, or -1 when none does
// or b has at most one character.
int bestOverlapOffset(const std::string& rcA, const std::string& b, int end);

// The two junction sequences of an inversion from up to two reads per side
// (a1/b1 around the first junction, a2/b2 around the second; an empty read
// is absent) and their junction offsets. False when the reads of a side do
// not overlap.
bool joinInvertedPair(const std::string& a1, const std::string& a2, const std::string& b1, const std::string& b2,
                      int cut1, int cut2, int tail1, int tail2, std::string& join1, std::string& join2, unsigned& mid1,
                      unsigned& mid2, bool forward);

}  // namespace tnsv

#endif
