#ifndef ALGO_VCALGO_CLIPSCORING_H
#define ALGO_VCALGO_CLIPSCORING_H

// How a caller hands one read clip to the pair-HMM: the clip's bases,
// qualities, BI/BD texts, span and sample, and (for a clip linked to an
// overlapping mate) the quality callback that counts shared bases once.
// Used by every caller that scores reads against haplotypes or alleles.

#include "algo/pairhmm/pairhmm.h"
#include "readdata/reads/readclip.h"

// The pair-HMM's view of `clip`; it borrows the clip (and its read) for as
// long as the read window keeps them.
PairHMMRead pairHMMReadOf(const ReadClip& clip);

#endif
