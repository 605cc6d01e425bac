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
    // What becomes of the ends of a realigned CIGAR. Deletions before the
    // first other operation always move the start instead.
    enum Ends {
        // Trailing deletions are dropped; an insertion at either end
        // becomes a soft clip (the germline callers).
        SOFT_CLIP_ENDS,
        // Trailing deletions and end insertions stay as they are (the
        // tumor/normal caller).
        KEEP_ENDS,
    };

    // The clip's read realigned at `start` with `cigar` (read-to-reference,
    // consuming exactly the clip's bases), its ends as `ends` says. The
    // clip is rewritten to cover the whole new read at its new span.
    RealignedRead(ReadClip& clip, Locus start, const Cigar& cigar, Ends ends = SOFT_CLIP_ENDS);
    // The clip's read with its input alignment cut to the part the clip
    // covers; the clip is left as it is.
    explicit RealignedRead(const ReadClip& clip);
    ~RealignedRead() override;

    RealignedRead(const RealignedRead&) = delete;
    RealignedRead& operator=(const RealignedRead&) = delete;

private:
    void copyFields(const Read& from);
    // With SOFT_CLIP_ENDS soft clips for insertions at either end and
    // trailing deletions dropped; neighbours merged; the read aligned at `start` over the
    // clip's bases with the result.
    void finishCigar(Locus start, const ReadClip& clip, Ends ends);

    std::vector<uint32_t> ops_;
};

class HapRead : public Read {
public:
    // Contig, mate contig, input index and read group come from `templateRead`.
    HapRead(const Haplotype& haplotype, const Read& templateRead);
};

#endif
