#ifndef ALGO_TNSV_PIPELINE_CLIPPAIRS_H
#define ALGO_TNSV_PIPELINE_CLIPPAIRS_H

// Clipped-point pairs of the structural-variant pipeline. A deletion or a
// tandem duplication shows as a right-clipped point and a left-clipped one
// of the same contig whose reads overlap across the junction: when both map
// well the imprecise line is written at once, otherwise the pair becomes a
// realignment candidate whose anchors go to the aligner. Also the breakend
// stub of two well-supported neighbours, the pairing of two breakend
// records, and the choice of the best realigned hit pair by depth ratio.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/TNsv/pipeline/svrecords.h"

class FAHandle;

namespace tnsv {

// The anchored and clipped texts of a point, each in read order (the
// clipped part of a right-clipped point follows its anchor in the read).
struct PointParts {
    std::string anchor;
    std::string clipped;
    std::string read;  // the whole read: 'L' clipped then anchor, 'R' anchor then clipped

    void decode(const PointMtStruct& p);
};

// {read count, mapping-quality sum / read count}; a point without reads has
// mean 0 (it maps nothing).
std::pair<unsigned, double> meanMappingQuality(const PointMtStruct& p);

// What the deletion/duplication pass shares between its calls.
struct ClipPairContext {
    FILE* out = nullptr;
    std::vector<std::pair<std::string, int>>* consumed = nullptr;
    std::vector<PMUGroup>* groups = nullptr;
    const PointMap* points = nullptr;
    unsigned* counter = nullptr;
    std::vector<RealignCandidate>* singles = nullptr;
    std::vector<RealignCandidate>* pairs = nullptr;
    unsigned minLen = 0;
    unsigned maxLen = 0;
    FAHandle* reference = nullptr;  // the REF of written records (see printImprecise)
};

// Joins right-clipped r and left-clipped l when r's read (anchor, clip) and
// l's read (clip, anchor) overlap at one of the eleven shifts nearest the
// junction: both are retired, their anchors go to the consumed list, and
// the line is written (both mean mapping qualities >= 5) or a candidate
// queued. False without effect otherwise. The parts are r's and l's texts.
bool pairClipPoints(PointMtStruct& r, const PointParts& partsR, PointMtStruct& l, const PointParts& partsL,
                    const std::string& contig, const std::string& mateContig, const ClipPairContext& context);
bool pairClipPoints(PointMtStruct& r, PointMtStruct& l, const std::string& contig, const std::string& mateContig,
                    const ClipPairContext& context);

// The forward and then the backward pass over each contig's points (the
// first success moves on to the next point), each point decoded once per
// contig. Returns the pairs tried.
uint64_t runDelDupPasses(PointMap& points, const ClipPairContext& context);

// A breakend stub of two neighbours, the right-clipped one second: both
// with more than minReads reads and clips of at least 20 bases.
bool addPointPair(PointMtStruct* a, PointMtStruct* b, int contig, int minReads, std::vector<BNDIndex>& out);

// Pairs two breakend records whose first points lie within maxDistance
// (true and nothing else when they lie farther: a scan by position stops
// there); a record is filed in byPosition when both have at least minCount
// tumor pairs and fewer than 2 normal ones between them.
bool pairBreakendRecords(BNDIndex& x, BNDIndex& y, int contig, int maxDistance, unsigned minCount,
                         std::map<unsigned, std::vector<BNDIndex>>& byPosition, bool distinct);

// One end of a realigned sequence: its aligned position (INT_MAX when not
// aligned) and its mean depths, one per depth file (tumor over normal when
// two).
struct AlignedEnd {
    uint32_t position = INT32_MAX;
    std::vector<float> meanDepths;
};

// {count of depth values, depth ratio (second / first, only with two)}.
std::pair<size_t, float> depthRatio(const AlignedEnd& hit);
// With a < b: whether the ratio is above 1; b < a: below 1; else false. No
// flag without two values.
std::pair<bool, float> depthRatioTrend(const AlignedEnd& hit, unsigned a, unsigned b);

// Keeps in c the pair of ends with the lowest summed depth ratio: h at pos
// and its counterpart among otherEnd[contig] (entry 1 when second, else 0),
// aligned after pos (second false) or before it (second true).
void chooseRealignedHits(RealignCandidate& c, const std::map<std::string, std::vector<AlignedEnd>>& otherEnd,
                         float& best, const AlignedEnd& h, unsigned pos, bool second, const std::string& contig);

}  // namespace tnsv

#endif
