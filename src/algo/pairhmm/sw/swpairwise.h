#ifndef ALGO_PAIRHMM_SWPAIRWISE_H
#define ALGO_PAIRHMM_SWPAIRWISE_H

#include <cstddef>

#include "algo/pairhmm/sw/swaligner.h"

namespace SMITHWATERMAN {

struct SWSegmentBuffers;

// The affine-gap aligner used everywhere. One object lives on its caller's
// stack for a batch of alignments and is never shared between threads; the
// scratch block it keeps is what lets the default path run without
// allocating once it has grown to the largest pair seen.
class SWPairwiseAlignment : public SmithWaterman {
public:
    // zeroFloor is set exactly for LOCAL by every caller; the one-argument form
    // does that.
    explicit SWPairwiseAlignment(int32 strategy = SOFTCLIP) : zeroFloor(strategy == LOCAL), overhand_strategy(strategy)
    {}
    SWPairwiseAlignment(int32 strategy, bool floor) : zeroFloor(floor), overhand_strategy(strategy) {}
    ~SWPairwiseAlignment() override;
    SWPairwiseAlignment(const SWPairwiseAlignment&) = delete;
    SWPairwiseAlignment& operator=(const SWPairwiseAlignment&) = delete;

    // Fills score, refEnd, altEnd, offset and the CIGAR. Throws
    // std::runtime_error "strlen(reference) == 0" / "strlen(read) == 0" for
    // empty sequences.
    void align(SWAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
               const SWParameters& params, const char* alphabet = nullptr, int alphabetSize = 0) override;

    // SOFTCLIP alignment of a padded haplotype (alt, n bases) against a padded
    // window (ref, m bases) that reuses the rows shared with the previous call
    // in the caller's buffers (see swsegmented.h for b, c, d and e). Writes the
    // CIGAR, offset and score.
    void alignSegmented(SWAlignmentResult& result, const char* ref, int m, const char* alt, int n,
                        const SWParameters& params, const SWSegmentBuffers& buffers, int b, int c, int d, int e);

    bool zeroFloor;
    int32 overhand_strategy;
    int32* scratch = nullptr;    // malloc'd, owned, 16-byte aligned use
    size_t scratchCapacity = 0;  // in int32 units

protected:
    // A block of at least need int32 from the scratch (grown by need + 512
    // when too small, contents not kept), its start aligned to 16 bytes.
    int32* reserveScratch(size_t need);
    void checkInputs(int refLen, int altLen) const;

private:
    void alignVector(SWAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                     const SWParameters& params);
};

// The SOFTCLIP alignment of `alt` when it occurs unchanged in `ref` and holds
// only A, C, G and T, found without the matrices: every base then matches,
// no other alignment scores as high, and the end-cell rule takes the
// rightmost occurrence. Fills the result as SWPairwiseAlignment(SOFTCLIP)
// would (one M run, offset, score, ends) and returns true; returns false,
// the result untouched, for anything else.
bool alignExactOccurrence(SWAlignmentResult& result, const char* ref, int refLen, const char* alt, int altLen,
                          const SWParameters& params);

}  // namespace SMITHWATERMAN

#endif
