#ifndef ALGO_ASSEMBLER_PATHHAPLOTYPES_H
#define ALGO_ASSEMBLER_PATHHAPLOTYPES_H

// Turns the paths found in one assembly graph into accepted haplotypes of
// the region: paths already in the result set or repeated within the call
// drop out, a reference path enters as one match over the reference, and
// the rest are aligned to the reference haplotype (one by one up to the
// threshold, else sorted by bases and incrementally, each alignment reusing
// the rows shared with its neighbour) and stored when their CIGAR spans the
// whole reference. Candidates only view the paths' bases; the set stores
// copies.

#include <functional>
#include <vector>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/bestpaths.h"
#include "algo/assembler/haplotypealign.h"

void addPathHaplotypes(const std::vector<HaplotypeInfo>& paths, AssemblyResultSet* out, const GenomeLoc& refLoc,
                       const char* refBases, int refLen, int incrementalAlignThreshold, HaplotypeAlignScratch& scratch);

// Aligns the candidates to the reference (one by one up to the threshold,
// else sorted by bases, in place, and incrementally) and adds to `out`
// those whose CIGAR spans the whole reference, telling `added` (if set) of
// each. maxLen is the longest candidate's length.
void placeCandidateHaplotypes(std::vector<Haplotype*>& candidates, int maxLen, AssemblyResultSet* out,
                              const char* refBases, int refLen, int incrementalAlignThreshold,
                              HaplotypeAlignScratch& scratch, const std::function<void(const Haplotype&)>& added);

#endif
