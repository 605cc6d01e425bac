#ifndef ALGO_CNV_COPYRATIOINPUTS_H
#define ALGO_CNV_COPYRATIOINPUTS_H

// What TNcnv takes from the copy-number side: the tumor's tangent-normalised
// read-count table and its copy-ratio segment file. The full readers (the
// target weight matrix and the segments) belong to the CNV algorithm; this
// seam is all TNcnv's set-up needs of them, so the front end stands on its
// own until they are wired in behind it.

#include <memory>
#include <string>
#include <vector>

#include "readdata/reference/interval.h"

class CopyRatioInputs {
public:
    virtual ~CopyRatioInputs() {}
    // Reads the tangent-normal read-count table; false when it cannot be
    // read. A later call replaces what an earlier one loaded.
    virtual bool loadTangentNormal(const std::string& path) = 0;
    // The table's sample names, in column order.
    virtual const std::vector<std::string>& sampleNames() const = 0;
    // Keeps the table's targets on `contigs` (reference order) and reads
    // the tumor's segments from `cnvPath` over them; false when the segment
    // file gives none.
    virtual bool loadSegments(const std::vector<Contig>& contigs, const std::string& tumorSample,
                              const std::string& cnvPath) = 0;
};

// The form in use: reads the table's header (its sample names) and checks
// that the segment file can be read.
std::unique_ptr<CopyRatioInputs> makeCopyRatioInputs();

#endif
