#ifndef READDATA_GVCFWRITER_H
#define READDATA_GVCFWRITER_H

// The VCFWriter of gVCF outputs. Shards cannot finish the reference block
// open at their start or at their end, so they hand both over in their
// result; the main writer keeps the block open at the end of what it has
// appended (pending) and joins it with the next shard's head block when
// they touch in one GQ band, so the output has the blocks of an unsharded
// run. Partial outputs (sharded runs) carry the blocks at their edges as
// "#FGQB" lines: one before each contig's indexed data and one at the end;
// merge() reads them back to join partial outputs.

#include <string>
#include <vector>

#include "readdata/vcf/gvcfblock.h"
#include "readdata/vcf/vcfwriter.h"

class GVCFWriter : public VCFWriter {
public:
    struct Result : public VCFWriter::Result {
        GQBlock head;  // open at the shard's start, extended inside it
        GQBlock tail;  // still open at the shard's end
    };

    explicit GVCFWriter(const std::string& name) : VCFWriter(name) {}

    void append(VCFWriter::Result* result, IOHandle* part) override;
    void merge(const std::string& path) override;
    // Mode 0: a non-empty block as a record; 1: an FGQB line; -1: an FGQB
    // line after which the current contig index restarts. The block is
    // emptied in place afterwards.
    void writeBlock(GQBlock& block, int mode);

    GQBlock pending;
    bool headLineDue = false;

protected:
    VCFWriter* makeClone() const override { return new GVCFWriter(name); }

private:
    void writeBlockOf(GQBlock& block, int mode, const std::string& contig);
    void dropCovered(GenomeIndex::ContigIndex* ci, GQBlock& head, IOHandle* part);

    VCFRecord record_;
    std::vector<std::string> samples_{"samples"};
};

#endif
