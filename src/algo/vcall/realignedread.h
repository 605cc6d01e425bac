#ifndef ALGO_VCALL_REALIGNEDREAD_H
#define ALGO_VCALL_REALIGNEDREAD_H

// Reads made by the haplotype callers for genotyping and for the haplotype
// BAM: a read cut to its clip and aligned at a new position with a CIGAR of
// its own (`RealignedRead`), and an assembled haplotype shown as a read
// named "HAPLOTYPE" (`HapRead`). Both borrow their bases and qualities.

#include <vector>

#include "algo/assembler/haplotype.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readclip.h"

class RealignedRead : public Read {
public:
    // The clip's read realigned at `start` with `cigar` (read-to-reference,
    // consuming exactly the clip's bases). Deletions before the first other
    // operation and after the last one move or shorten the span instead; an
    // insertion at either end becomes a soft clip. The clip is rewritten to
    // cover the whole new read at its new span.
    RealignedRead(ReadClip& clip, Locus start, const Cigar& cigar);
    // The clip's read with its input alignment cut to the part the clip
    // covers; the clip is left as it is.
    explicit RealignedRead(const ReadClip& clip);
    ~RealignedRead() override;

    RealignedRead(const RealignedRead&) = delete;
    RealignedRead& operator=(const RealignedRead&) = delete;

private:
    void copyFields(const Read& from);
    // Soft clips for insertions at either end, deletions at either end
    // dropped, neighbours merged; the read aligned at `start` over the
    // clip's bases with the result.
    void finishCigar(Locus start, const ReadClip& clip);

    std::vector<uint32_t> ops_;
};

class HapRead : public Read {
public:
    // Contig, mate contig, input index and read group come from `templateRead`.
    HapRead(const Haplotype& haplotype, const Read& templateRead);
};

#endif
