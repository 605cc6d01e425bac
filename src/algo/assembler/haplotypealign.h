#ifndef ALGO_ASSEMBLER_HAPLOTYPEALIGN_H
#define ALGO_ASSEMBLER_HAPLOTYPEALIGN_H

// Placing a candidate haplotype on the reference haplotype of its region:
// both are padded with ten N at each end and aligned, the pads are trimmed
// off the CIGAR, a short reference span is completed with a deletion, and
// the indels are left-aligned. `computeHaplotypeCigar` aligns one candidate
// on its own; `computeHaplotypeCigarIncremental` aligns the next of a sorted
// list of candidates and recomputes only the rows it does not share with the
// one before it, in the scratch an assembler keeps for its region
// (`HaplotypeAlignScratch`, which grows by half again when short and never
// shrinks). Either way the result is a CIGAR over the whole reference, or
// false when the candidate does not align end to end.

#include <memory>
#include <string>

#include "algo/pairhmm/sw/swcigar.h"
#include "algo/pairhmm/sw/swsegmented.h"
#include "base/types.h"

namespace SMITHWATERMAN {
class SWPairwiseAlignment;
}

// The buffers of the incremental alignment, owned by one assembler and used
// by one thread.
class HaplotypeAlignScratch {
public:
    HaplotypeAlignScratch();
    ~HaplotypeAlignScratch();
    HaplotypeAlignScratch(const HaplotypeAlignScratch&) = delete;
    HaplotypeAlignScratch& operator=(const HaplotypeAlignScratch&) = delete;

    // Largest buffer set accepted, in bytes; a bigger window is refused.
    size_t capBytes = size_t(1) << 30;

    SMITHWATERMAN::SWSegmentScratch segments;
    std::unique_ptr<SMITHWATERMAN::SWPairwiseAlignment> aligner;
    std::string paddedRef, paddedHap;
    size_t bytes = 0;  // size of the segment buffers now held
};

// Makes the scratch hold a reference of refLen bases and candidates of up
// to maxLen bases: each short dimension grows to 1.5 times its need, and
// nothing shrinks. Throws std::runtime_error when the buffers would pass
// scratch.capBytes.
void sizeAlignScratch(HaplotypeAlignScratch& scratch, int refLen, int maxLen);

// Clears `cigar` and aligns hap against ref on their own; true when the
// CIGAR then spans the reference (an empty candidate is one deletion).
bool computeHaplotypeCigar(const char* ref, int refLen, const char* hap, int hapLen, Cigar& cigar);

// As computeHaplotypeCigar, for the next candidate of a sorted list:
// padded-candidate rows [0, prevPrefix] and the last prevSuffix rows are
// still valid from the previous call, this candidate's shared suffix starts
// at row o and is t rows long (t <= 2: none). The scratch must have been
// sized for the reference and maxLen.
bool computeHaplotypeCigarIncremental(const char* ref, int refLen, const char* hap, int hapLen, int prevPrefix, int o,
                                      int prevSuffix, int t, int maxLen, Cigar& cigar, HaplotypeAlignScratch& scratch);

#endif
