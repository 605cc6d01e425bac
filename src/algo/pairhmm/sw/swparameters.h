#ifndef ALGO_PAIRHMM_SWPARAMETERS_H
#define ALGO_PAIRHMM_SWPARAMETERS_H

#include <string>

#include "base/types.h"

// Scores of the affine-gap aligners. A gap of length k scores
// gapOpen + (k - 1) * gapExtend: the opening includes the first gap base.
struct SWParameters {
    int32 match;
    int32 mismatch;
    int32 gapOpen;
    int32 gapExtend;
};

// The process-wide default scoring {200, -150, -260, -11}; only read after
// start-up, so every thread may share it.
extern const SWParameters defaultSWParameters;

// Ten 'N': the padding that haplotype-to-reference alignments add at both
// ends of both sequences, so that a common prefix and suffix always exist.
extern const std::string swPadding;

// One step of an affine gap run: opening a gap here wins only when strictly
// better than extending the run, and the run length restarts at 1 or grows
// from prevLen.
inline void swGapStep(int32 open, int32 ext, int32 prevLen, int32& value, int32& len)
{
    if (open > ext) {
        value = open;
        len = 1;
    } else {
        value = ext;
        len = prevLen + 1;
    }
}

#endif
