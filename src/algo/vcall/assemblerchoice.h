#ifndef ALGO_VCALL_ASSEMBLERCHOICE_H
#define ALGO_VCALL_ASSEMBLERCHOICE_H

// Which assemblers the haplotype callers run on a region, from the assemble
// mode (0 k-mer, 1 and 4 by depth, 2 feature graph, 3 both; the bit value 8
// makes the k-mer assembler the multi-k-mer one), the region's depth and
// whether given alleles are present (k-mer assembly only).

struct AssemblerChoice {
    bool kmer = false;
    bool featureGraph = false;
    // Mode 4: the feature graph also runs when the k-mer assembler left at
    // most one haplotype.
    bool featureGraphAfterSingle = false;
};

// `fallbackWithMultiKmer`: the mode-4 fallback also holds with the bit
// value 8 (the germline callers); the tumor/normal caller has it for 4 only.
AssemblerChoice chooseAssemblers(int mode, int depth, int resampleDepth, bool given, bool fallbackWithMultiKmer);

#endif
