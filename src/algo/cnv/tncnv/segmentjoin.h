#ifndef ALGO_CNV_SEGMENTJOIN_H
#define ALGO_CNV_SEGMENTJOIN_H

// Joining TNcnv's two segmentations of a tumor: the genome is cut at the
// breakpoints of the copy-ratio segments and of the SNP segments into joint
// records (SegmentUnion); pieces without SNPs that do not span a copy-ratio
// segment exactly, and records with too few targets, are then joined to
// the neighbour the evidence prefers (AllelicFraction::neighbourWeights),
// ties broken by the model's generator.

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/tncnv/allelicfraction.h"
#include "algo/cnv/tncnv/segmentunion.h"

struct SegmentBreakpoint {
    std::string contig;
    uint32_t position;
    int32_t source;  // 0 copy ratio, 1 SNP
    bool starts;
    const Segment* segment;  // the segment starting here, or null
};

// By contig name (byte-wise), then position.
bool breakpointLess(const SegmentBreakpoint& a, const SegmentBreakpoint& b);

// "contig:start:end".
std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end);

// The joint records of af.snpSegments and `copyRatio`, spurious middles
// removed. `debug` prints the lists on standard error.
std::vector<SegmentUnion> joinSnpAndCopyRatioSegments(AllelicFraction& af, const Segments& copyRatio,
                                                      bool debug = false);

// Records with fewer than minTargets targets joined into a neighbour on
// their contig; a record alone on its contig stays.
std::vector<SegmentUnion> mergeSmallSegments(AllelicFraction& af, std::vector<SegmentUnion>& list, int minTargets,
                                             bool debug = false);

#endif
