#ifndef ALGO_CNV_SEGMENTFILE_H
#define ALGO_CNV_SEGMENTFILE_H

// The segment table of a sample: a header line, then one tab-separated row
// per segment (sample, contig, 1-based start of its first target, end of
// its last target, number of targets, mean copy ratio with six decimals,
// call "+", "-" or "0"), grouped by contig in the order of a contig list.

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/segments.h"

// Writes the called `segments` of `sampleName` at `path`, staged like every
// output; contigs in the order of `contigNames`, segments on other contigs
// left out. Throws std::runtime_error with the file failure texts.
void writeSegmentFile(const Segments& segments, const std::string& path, const std::string& sampleName,
                      const std::vector<std::string>& contigNames);

// Where the targets a segment file is read over come from, for the
// reader's messages: their file, and each target's line in it.
struct SegmentTargetsSource {
    std::string path;
    const std::vector<int>* lines = nullptr;
};

// Reads the segments of `sampleName` at `path` over `targets` into a new
// `Segments` built from `targets` and `values` (may be null) with default
// parameters. The rows must cover the targets in order from the first to
// the last, without gaps. Throws std::invalid_argument "Failed to open file
// segment file." with the file and the reason, and std::runtime_error with
// the file, the line and the problem: "CNV result file FILE is ill-formed"
// (not 7 fields, a blank line between rows, a field that is no number or
// call; blank lines at the end are skipped), "Sample name of the
// CNV result file does not match.", "Interval list contig/start/end locus
// does not match those in the CNV result file." (naming the target and its
// line in `source`), or a file ending before the last target.
std::unique_ptr<Segments> readSegmentFile(const std::string& sampleName, const std::string& path,
                                          const std::vector<const IntervalEntry*>& targets, const double* values,
                                          const SegmentTargetsSource& source = SegmentTargetsSource());

#endif
