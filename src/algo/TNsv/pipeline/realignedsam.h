#ifndef ALGO_TNSV_PIPELINE_REALIGNEDSAM_H
#define ALGO_TNSV_PIPELINE_REALIGNEDSAM_H

// Read-back of the aligner's answers for the scratch FASTQ: every read is
// named prefix "_" middle "_" index, where the prefix says which list the
// index points into (RS: a clipped point of the middle's contig; DS, IS:
// single candidates; DD, ID: pair candidates, the middle "L" or "R" saying
// which of the two sequences) and the alignment's RNAME and POS move the
// pending candidates and hits.

#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/coveragefiles.h"
#include "algo/TNsv/pipeline/svrecords.h"

namespace tnsv {

// Code of a read-name prefix (RS 0, DS 1, IS 2, DD 3, ID 4, FS 5, FD 6), -1
// for none of them.
int realignPrefixCode(const char* prefix, size_t length);

// Reads the SAM file and updates the targets; 0 at its end, -1 after a
// malformed line ("Wrong line from: " or "Wrong Qname:" on standard error).
// The name splits at its first and last "_", so a contig name holding "_"
// reads back like any other. A name whose index names no entry of its list
// is malformed too. Unknown prefixes are reported ("Unrecognized SV prefix: ")
// and skipped, unmapped reads skipped. A file that cannot be opened or read
// throws std::runtime_error ("Failed to open file %s: %s").
//
// With `source` (the realignment step's call) nothing is lost in silence: a
// line that is not SAM, a record of any flag naming a read the pipeline did
// not write (an unknown prefix too), and a mapped record on a contig the
// reference lacks or outside its contig throw std::runtime_error "Error in
// realigning: COMMAND: line N of its output ...". source counts the mapped
// records, and the primary records (neither secondary nor supplementary)
// with those of them unmapped: what came back for each sequence sent.
struct RealignedSamSource {
    std::string command;                                   // named in the messages
    const std::map<std::string, uint32_t>* contigLengths;  // the reference's contigs
    size_t mapped = 0;
    size_t returned = 0;
    size_t unmapped = 0;
};
using SelectedPoints = std::map<std::string, std::vector<const PointMtStruct*>>;
using RealignHits = std::map<std::string, std::vector<RealignHit>>;
int ReadRealignedSam(const std::string& samPath, const SelectedPoints& points, std::vector<CoverageFileCache>& caches,
                     const std::vector<std::string>& prefixes, RealignHits& hits,
                     std::vector<RealignCandidate>& insertionSingles, std::vector<RealignCandidate>& insertionPairs,
                     std::vector<RealignCandidate>& deletionSingles, std::vector<RealignCandidate>& deletionPairs,
                     int maxLength, bool pointMode, RealignedSamSource* source = nullptr);

}  // namespace tnsv

#endif
