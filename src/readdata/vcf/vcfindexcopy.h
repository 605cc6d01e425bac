#ifndef READDATA_VCFINDEXCOPY_H
#define READDATA_VCFINDEXCOPY_H

// Sorted VCF-shaped text becomes an indexed file in one pass: the text is
// copied (BGZF when the output name ends in ".gz") and the output's index is
// built line by line from CHROM, POS, REF and INFO END=.

#include <cstddef>
#include <cstdio>
#include <string>

#include "base/types.h"
#include "readdata/index/genomeindex.h"
#include "readdata/io/iohandle.h"

// Copies inputPath (or inputStream, or standard input for "-") to outputPath
// and saves the output's index beside it. With a null outputPath only the
// index of the input itself is built. Throws std::runtime_error.
void writeIndexedVcf(const char* inputPath, const char* outputPath, FILE* inputStream);

// The span [start, end) of a data line: start = POS - 1, end = start + length
// of REF, replaced by the value of INFO END= (a key at the start of INFO or
// after ';') unless that is the missing value ".". `line` need not be NUL-terminated. False with fewer than four
// columns.
bool vcfTextSpan(const char* line, size_t length, uint32& start, uint32& end);

// Writes data lines in sorted order to an output and indexes each one by its
// span, starting a contig index whenever CHROM changes. Used by the file
// merger and the sorter, whose lines are already known to be in order.
class VcfIndexedOutput {
public:
    // Neither is owned; index may be null (no index kept).
    VcfIndexedOutput(IOHandle* out, GenomeIndex* index) : out(out), index(index) {}
    ~VcfIndexedOutput();
    // Writes one whole line (with its newline); false on a short write.
    bool write(const char* line, size_t length);
    // Finishes and registers the open contig index.
    void endContig();

private:
    IOHandle* out;
    GenomeIndex* index;
    GenomeIndex::ContigIndex* current = nullptr;
    std::string contig;
};

#endif
