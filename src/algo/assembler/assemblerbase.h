#ifndef ALGO_ASSEMBLER_ASSEMBLERBASE_H
#define ALGO_ASSEMBLER_ASSEMBLERBASE_H

// The local assembler as the haplotype callers see it: one object per
// active region, filled with the region's sequences by the assembler's read
// input and run once through `runLocalAssembly_`, which adds the reference
// haplotype and every haplotype it finds to the region's result set.
// `evaluateHaps` ranks candidate haplotypes by the read sequences that they
// alone explain; the callers' assembly traces print that ranking.

#include <cstdio>
#include <vector>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/readsequencelist.h"

class AssemblerBase {
public:
    AssemblerBase() = default;
    virtual ~AssemblerBase() = default;
    AssemblerBase(const AssemblerBase&) = delete;
    AssemblerBase& operator=(const AssemblerBase&) = delete;

    virtual void runLocalAssembly_(GRAPH::ReadSequenceList* reads, const Haplotype* ref, AssemblyResultSet* out) = 0;

    // One ranked haplotype: its index, the sequences it holds, those only it
    // holds among all haplotypes and among those left when it was removed,
    // and the running sum of the latter in rank order.
    struct HapCoverInfo {
        int32 iH;
        int32 o_cover;
        int32 o_distinct;
        int32 p_distinct;
        int32 p_cover;
    };

    // Ranks the haplotypes (NUL-terminated bases) by the list's sequences
    // that they hold as exact substrings: the one explaining the fewest
    // sequences no other remaining one explains leaves first (then the
    // fewest overall, then the lowest index); `out` is the reverse of that
    // order, most essential first.
    static void evaluateHaps(const GRAPH::ReadSequenceList& reads, const std::vector<const char*>& haps,
                             std::vector<HapCoverInfo>& out);

    // How many of the list's read sequences (the reference's left out) no
    // haplotype of the set holds as exact substrings; *reads, when given,
    // gets how many were looked at.
    static int countUnheldReads(const GRAPH::ReadSequenceList& reads, const AssemblyResultSet& result,
                                int* looked = nullptr);

    // The assembly trace of a debug region, which changes nothing: every
    // read sequence with the (haplotype, offset) pairs holding it, the
    // number no haplotype holds, then the haplotypes as evaluateHaps ranks
    // them (under the timer "assemble_evaluateHaps") with their cover counts
    // and their events against ref.
    static void traceHaplotypeCover(FILE* trace, const GRAPH::ReadSequenceList& reads, const AssemblyResultSet& result,
                                    const Haplotype& ref, int unheld);
};

#endif
