#ifndef ALGO_ASSEMBLER_ASSEMBLERBASE_H
#define ALGO_ASSEMBLER_ASSEMBLERBASE_H

// The local assembler as the haplotype callers see it: one object per
// active region, filled with the region's sequences by the assembler's read
// input and run once through `runLocalAssembly_`, which adds the reference
// haplotype and every haplotype it finds to the region's result set.

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/readsequencelist.h"

class AssemblerBase {
public:
    AssemblerBase() = default;
    virtual ~AssemblerBase() = default;
    AssemblerBase(const AssemblerBase&) = delete;
    AssemblerBase& operator=(const AssemblerBase&) = delete;

    virtual void runLocalAssembly_(GRAPH::ReadSequenceList* reads, const Haplotype* ref, AssemblyResultSet* out) = 0;
};

#endif
