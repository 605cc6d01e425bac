#ifndef ALGO_ASSEMBLER_HAPLOTYPEPLACEMENT_H
#define ALGO_ASSEMBLER_HAPLOTYPEPLACEMENT_H

// The last step of the multi-k-mer assembler: placing its candidate records
// on the reference window. Complete records (reference start to reference
// end) become haplotypes as they are; a dangling piece is first aligned
// locally to the window and filled with reference bases on the sides it
// does not cover, or, when its alignment leaves an overhang inside the
// window, re-aligned over its stretch and kept with its clipped ends. The
// new haplotypes are aligned to the reference like the read-threading
// assembler's and the ones spanning the whole window enter the result set,
// which stores copies; what was added stays when an aligner throws.

#include <vector>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/bestpaths.h"
#include "algo/assembler/haplotypealign.h"
#include "base/logger.h"

// refSpan and ref are not used. kmerSize only appears in a trace line.
void computeCigar(std::vector<HaplotypeInfo>& haps, AssemblyResultSet& out, const GenomeLoc& loc, const char* refBases,
                  int refLen, int refSpan, const Haplotype& ref, int incrementalAlignThreshold,
                  HaplotypeAlignScratch& scratch, int kmerSize, Logger& logger, bool realignDanglingOverhangs,
                  int traceFlags);

#endif
