#ifndef ALGO_TNSV_PIPELINE_INVERSIONCHECK_H
#define ALGO_TNSV_PIPELINE_INVERSIONCHECK_H

// Inversion candidates from two couples of clipped points of one contig,
// each couple a left-clipped and a right-clipped point a few bases apart:
// when their clipped bases join into the two junctions of an inversion, a
// well-mapped pair is written as an imprecise record and a poorly mapped one
// queued for realignment.

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "algo/TNsv/pipeline/coveragefiles.h"
#include "algo/TNsv/pipeline/svrecords.h"

class FAHandle;

namespace tnsv {

// The limits and switches of one call.
struct InversionCheckLimits {
    bool singleFirst = false;       // couple 1 is point i alone
    bool singleSecond = false;      // couple 2 is point j alone
    unsigned minSize = 0;           // MinSVSize
    unsigned maxSize = 0;           // the effective MaxSVSize
    bool debug = false;             // passed to the imprecise writer
    int maxGap = 10;                // largest gap between the points of a couple
    FAHandle* reference = nullptr;  // the REF of written records (see printImprecise)
};

// Examines points i (and i + 1) and j (and j + 1) of the contig's sorted
// points. Returns 1 when it accepted them: their points retired, their two
// junction sequences appended to `consumed`, and either a RealignCandidate
// queued (one on `singles` when one couple is poorly mapped, one on `pairs`
// when both are) or, when both are well mapped and the span lies within the
// limits, an imprecise record written. 0 when they do not form an inversion
// (nothing changes). Indices past the vector give 0.
int CheckInversionCandidate(std::vector<PointMtStruct>& contigPoints, size_t i, size_t j, const std::string& contig,
                            FILE* out, const char* svType, std::vector<std::pair<std::string, int>>& consumed,
                            std::vector<PMUGroup>& groups, const PointMap& points, unsigned* counter,
                            std::vector<CoverageFileCache>& caches, const std::vector<std::string>& prefixes,
                            std::vector<RealignCandidate>& singles, std::vector<RealignCandidate>& pairs,
                            const InversionCheckLimits& limits);

}  // namespace tnsv

#endif
