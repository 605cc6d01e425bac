#ifndef ALGO_PAIRHMM_PAIRHMMLIKELIHOOD_H
#define ALGO_PAIRHMM_PAIRHMMLIKELIHOOD_H

// Read-by-haplotype likelihood matrices computed on the calling thread's
// engines: a fast engine chosen once per thread, and its double-precision
// twin for the scores that underflow in single precision.

#include <vector>

#include "algo/pairhmm/pairhmm.h"

// Fills the rows [from, to) of the reads-by-haplotypes matrix with
// log10 P(read | haplotype). A row whose first cell is NaN is left alone.
// debug < 0 traces every read to standard error, 0 traces nothing.
void computeLikelihoodChunk(const PairHMM* hmm, const std::vector<PairHMMRead>& reads,
                            const std::vector<PairHMMHaplotype>& haplotypes, double* matrix, unsigned from, unsigned to,
                            int debug);

// Creates the calling thread's engine and its double-precision twin unless
// they exist: by the environment variable `phmm`, else by the processor.
void selectPairHMMEngine();

// Replaces the calling thread's engine pair (benchmarks and tests); the
// caller keeps ownership of both and clears them with two nulls before
// deleting them. A null twin means no recomputation in double.
void setPairHMMEngines(PairHMM::Engine* primary, PairHMM::Engine* twin);

#endif
