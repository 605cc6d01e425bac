#ifndef ALGO_ASSEMBLER_FEATUREGRAPHASSEMBLER_H
#define ALGO_ASSEMBLER_FEATUREGRAPHASSEMBLER_H

// The feature-graph assembler: candidate haplotypes of one active region
// without a k-mer graph, for very deep regions. It counts the alleles the
// reads show at each reference position (aligned bases and soft-clipped
// ends aligned back beside their clip points), keeps the positions with two
// or more well-supported alleles as features, reduces every read to its
// allele pattern over them, merges compatible patterns into scored colors
// and makes one haplotype per color: the region's reference with the
// color's alleles and every single non-reference allele. The haplotype
// callers build one on the stack in a region's assembly task and call
// `assemble` once, after a graph assembler or instead of it; the object
// keeps nothing between calls.

#include <cstdint>
#include <vector>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/featuregraphparam.h"
#include "readdata/reads/readclip.h"

class FeatureGraphAssembler {
public:
    const FeatureGraphParam* param = nullptr;  // the caller's
    // The region's debug level: bit 4 turns on the verbose dumps to
    // standard error, any bit the colors' read tallies.
    uint32_t debugFlags = 0;

    virtual ~FeatureGraphAssembler() {}

    // Adds the region's reference haplotype `ref` and its feature-graph
    // haplotypes to `out` (which may hold a graph assembler's haplotypes;
    // those keep their places and equal bases are not added twice), the
    // reference first, then by descending color score, then shorter, then
    // by bases. `clips` are the region's read clips.
    void assemble(const Haplotype& ref, const std::vector<ReadClip>& clips, AssemblyResultSet& out);
};

#endif
