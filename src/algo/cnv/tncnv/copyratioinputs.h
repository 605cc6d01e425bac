#ifndef ALGO_CNV_COPYRATIOINPUTS_H
#define ALGO_CNV_COPYRATIOINPUTS_H

// What TNcnv takes from the copy-number side: the tumor's tangent-normalised
// read-count table and its copy-ratio segmentation over the table's targets.
// The table is read whole when the option is parsed; `select` then keeps
// the targets on reference contigs, in reference order, and takes the
// tumor's column as the signal of the copy-ratio `Segments`.

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/segments.h"
#include "algo/cnv/targetweightmatrix.h"
#include "readdata/reference/interval.h"

class CopyRatioInputs {
public:
    virtual ~CopyRatioInputs() {}
    // Reads the tangent-normal read-count table (1-based starts, log2 copy
    // ratios; readTargetCountFile's checks). Throws std::invalid_argument
    // "Failed to load tangent normal input file." and, on the lines after
    // it, the reader's text, which names the file and line. A later call replaces what an
    // earlier one loaded.
    virtual void loadTangentNormal(const std::string& path) = 0;
    virtual bool loaded() const = 0;
    // The table's sample names, in column order.
    virtual const std::vector<std::string>& sampleNames() const = 0;
    // Keeps the table's targets on `contigs` (reference order; the reader
    // keeps each contig's rows together), reorders the rows to them and
    // takes the column of `tumorSample`. False when the sample has no
    // column. Throws std::invalid_argument for a kept target that ends past
    // its contig, naming it and its line.
    virtual bool selectTargets(const std::vector<Contig>& contigs, const std::string& tumorSample) = 0;
    // Reads the tumor's segments from `cnvPath` over the selected targets
    // (the segment-file reader's rows, their signal the tumor values; they
    // must cover every target). Throws std::invalid_argument "Failed to load
    // CNV variant call input file." with the reader's text after it when the file
    // cannot be opened, and std::runtime_error with the reader's texts for
    // a malformed row, another sample's row, a row that does not match the
    // targets (naming the target's line in the table) or a file ending
    // before the last target.
    virtual void loadSegments(const std::string& tumorSample, const std::string& cnvPath) = 0;

    // After selectTargets: the kept targets and the tumor's value per target.
    virtual const std::vector<const IntervalEntry*>& targets() const = 0;
    virtual const std::vector<double>& tumorValues() const = 0;
    // After loadSegments: the copy-ratio segmentation (its signal the tumor
    // values over the kept targets).
    virtual Segments* segments() = 0;
};

// The contig-ordered target list of `records`: for each contig of
// `contigs` that the records name, the records from that contig's first
// run on, while they stay on it. Records of other contigs, and later runs
// of a contig, are left out.
std::vector<const IntervalEntry*> orderTargetsByContigs(const std::vector<const IntervalEntry*>& records,
                                                        const std::vector<Contig>& contigs);

std::unique_ptr<CopyRatioInputs> makeCopyRatioInputs();

#endif
