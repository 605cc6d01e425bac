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

#endif
