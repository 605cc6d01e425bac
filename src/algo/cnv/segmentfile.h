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

// Reads the segments of `sampleName` at `path` over `targets` (rows in
// target order from the first target, without gaps) into a new `Segments`
// built from `targets` and `values` (may be null) with default parameters.
// Throws std::invalid_argument "Failed to open file segment file." and
// std::runtime_error for a malformed row, another sample or a locus that
// does not match the targets.
std::unique_ptr<Segments> readSegmentFile(const std::string& sampleName, const std::string& path,
                                          const std::vector<const IntervalEntry*>& targets, const double* values);

#endif
