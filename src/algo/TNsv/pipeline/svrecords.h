#ifndef ALGO_TNSV_PIPELINE_SVRECORDS_H
#define ALGO_TNSV_PIPELINE_SVRECORDS_H

// The records the structural-variant pipeline passes between its stages:
// clipped points (`PointMtStruct`, one per line of the soft-clip evidence
// file, held in the point map for the whole pipeline call), the groups that
// retire every point of one clipped sequence at once (`PMUGroup`), candidate
// junctions (`BNDIndex`), the read-pair windows of the third stage
// (`RPRangeStruct` in the 3 x 2 interval index), the counts of called
// breakends, the realignment records and the read-name filter.
//
// A point's vector in the point map never changes after loading, so other
// records name a point by its address or by (contig, index). Liveness only
// goes from live to retired.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/TNsv/pipeline/packedsequence.h"

namespace tnsv {

struct PointMtStruct {
    // Clipped bases first, anchored bases second; the orientation is the
    // side: 'L' left-clipped (stored as read), 'R' right-clipped (each part
    // stored reverse-complemented, so the whole is the read's reverse
    // complement).
    PackedSequence seq;
    uint64_t seedCodes[3] = {0, 0, 0};
    uint32_t position = 0;  // 1-based
    uint32_t end = 0;
    uint8_t valid = 1;
    uint8_t skip = 0;
    // Index into the group list, -1 for none. 32 bits: a whole genome's
    // merges make far more than 32767 groups.
    int32_t group = -1;
    int16_t seedOffset = 0;
    uint32_t readCount = 0;
    uint32_t mapqSum = 0;
    uint32_t depth = 0;

    char side() const { return seq.orientation; }
    unsigned anchorLength() const { return seq.secondLength; }
    unsigned clipLength() const { return seq.firstLength; }
    // Anchored plus clipped bases.
    unsigned baseCount() const { return unsigned(seq.length()); }
};

using PointMap = std::map<std::string, std::vector<PointMtStruct>>;

struct PMUGroup {
    uint8_t valid = 1;                                      // set while the group's points may be used
    std::vector<std::pair<std::string, unsigned>> members;  // (contig, index in its point vector)
};

// Live: without a group its own flag is set, with one the group's is.
inline bool isLivePoint(const PointMtStruct& p, const std::vector<PMUGroup>& groups)
{
    return p.group < 0 ? p.valid != 0 : groups[size_t(p.group)].valid != 0;
}

// Retires the point, and with it every member of its group.
inline void retirePoint(PointMtStruct& p, std::vector<PMUGroup>& groups)
{
    if (p.group < 0)
        p.valid = 0;
    else
        groups[size_t(p.group)].valid = 0;
}

struct BNDIndex {
    std::string firstSequence;   // inserted bases next to the first breakend's reference base
    std::string secondSequence;  // the same for the second breakend
    // Points of the point map, which the driver owns and keeps in place.
    PointMtStruct* firstPoint = nullptr;
    PointMtStruct* secondPoint = nullptr;
    uint32_t firstContig = 0;  // indexes into the reference contig list
    uint32_t secondContig = 0;
    uint32_t firstPosition = 0;  // 1-based
    uint32_t secondPosition = 0;
    int32_t shift = 0;
    // A breakend pair: matched bases on the two sides of the seed, then
    // tumor and normal read pairs supporting it. An insertion: tumor pairs
    // forward and reverse, then normal pairs forward and reverse.
    uint32_t firstCount = 0;
    uint32_t secondCount = 0;
    uint32_t thirdCount = 0;
    uint32_t fourthCount = 0;
};

// Breakend pairs by first contig and first point's index (owned; deleted at
// the end of the pipeline), insertions by contig and a producer's key.
using BreakendMap = std::map<std::string, std::map<unsigned int, std::vector<BNDIndex*>>>;
using InsertionMap = std::map<std::string, std::map<unsigned int, std::vector<BNDIndex>>>;

// One breakend's reference window, filed under its lower bound.
struct RPRangeStruct {
    uint32_t upperBound = 0;
    uint32_t partnerLowerBound = 0;
    uint32_t partnerUpperBound = 0;
    BNDIndex* junction = nullptr;
};

// [class][side][contig number][lower bound]: class 0 pairs of opposite
// sides, 1 pairs of one side, 2 insertions; side 0 'L', 1 'R'.
using SVIntervalIndex =
    std::vector<std::vector<std::map<unsigned int, std::map<unsigned int, std::vector<RPRangeStruct>>>>>;

// An empty index of its fixed shape, 3 classes of 2 sides.
inline SVIntervalIndex makeIntervalIndex()
{
    return SVIntervalIndex(3, SVIntervalIndex::value_type(2));
}

// 0 for a pair of opposite sides, 1 for a pair of one side.
inline unsigned pairClass(char firstSide, char secondSide)
{
    return unsigned(secondSide == 'R') ^ unsigned(firstSide == 'L');
}

// Per side (0 'L', 1 'R'): contig, 1-based position, written junctions with
// a breakend there.
using CalledBreakendCounts = std::vector<std::map<std::string, std::map<unsigned int, unsigned int>>>;
inline CalledBreakendCounts makeCalledBreakendCounts()
{
    return CalledBreakendCounts(2);
}

struct RealignCandidate {
    std::string firstSequence;
    std::string contig;
    std::string secondSequence;
    int support = 0;
    uint32_t firstPosition = 0;
    uint32_t secondPosition = 0;
    int shift = 0;
    int32_t length = 0;
    int orientation = 0;  // 1, -1 or 0
    double meanMapq[4] = {0, 0, 0, 0};
    float firstDepthRatio = 0;
    float secondDepthRatio = 0;
    std::vector<float> firstDepths;
    std::vector<float> secondDepths;
    char referenceBase = 0;
};

struct RealignHit {
    std::string contig;
    uint32_t position = INT32_MAX;  // INT_MAX: not aligned
    int support = 0;
    double meanMapq = 0;
};

// The read-name filter: a read whose name is a key is ignored by the
// read-pair check. The pipeline never fills it.
enum class FILTEDREADFLAG : uint8_t {
    filtered = 1
};
using ReadNameFilter = std::map<std::string, FILTEDREADFLAG>;

}  // namespace tnsv

#endif
