#ifndef ALGO_CNV_SEGMENTUNION_H
#define ALGO_CNV_SEGMENTUNION_H

// One joint segment of TNcnv: a genomic interval with the index ranges of
// the copy-ratio targets and of the heterozygous SNP sites (one-base
// pseudo-targets) that fall into it. The two `Segments` are borrowed.

#include <cstdint>
#include <string>

#include "algo/cnv/segments.h"

struct SegmentUnion {
    // The targets of `copyRatioSegment` overlapping [start, end) and the
    // SNP targets of `snpSegment` starting in it, each within its
    // segment's range; either segment may be null.
    SegmentUnion(const std::string& contig, uint32_t start, uint32_t end, const Segment* copyRatioSegment,
                 const Segment* snpSegment);

    // Two neighbours of one contig as one record: left's start, right's
    // end, the index ranges spanning both. Throws std::runtime_error
    // "Cannot merge two segements on two contigs." across contigs.
    static SegmentUnion join(const SegmentUnion& left, const SegmentUnion& right);

    // Narrows the interval to its targets, then widens it to its SNP sites
    // (or takes the SNP sites' span when it has no targets).
    void updateBounds();

    std::string contig;
    uint32_t start;
    uint32_t end;
    int length;
    Segments* copyRatio;
    Segments* snp;
    int targetCount = 0;
    int snpCount = 0;
    int firstTarget = -1;
    int endTarget = -1;
    int firstSnp = -1;
    int endSnp = -1;

private:
    SegmentUnion() = default;
};

#endif
