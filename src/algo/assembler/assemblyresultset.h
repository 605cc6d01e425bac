#ifndef ALGO_ASSEMBLER_ASSEMBLYRESULTSET_H
#define ALGO_ASSEMBLER_ASSEMBLYRESULTSET_H

// The haplotypes of one assembly of one region, deduplicated by length and
// bases and kept in insertion order, the region's reference haplotype first
// (the assemblers add it before their candidates). The set owns a copy of
// every haplotype it stores, made by `add`; what callers pass in stays
// theirs. One assembly task fills it; afterwards callers only read it.

#include <memory>
#include <set>
#include <vector>

#include "algo/assembler/haplotype.h"

// Orders haplotypes by length, then bases; location, flag, score and CIGAR
// play no part, so two haplotypes with equal bases are duplicates.
struct HaplotypeLess {
    bool operator()(const Haplotype* a, const Haplotype* b) const;
};

class AssemblyResultSet {
public:
    std::set<const Haplotype*, HaplotypeLess> haplotypeSet;
    std::vector<Haplotype*> haplotypes;  // insertion order
    Haplotype* refHaplotype = nullptr;   // the first reference stored

    AssemblyResultSet() = default;
    AssemblyResultSet(const AssemblyResultSet&) = delete;
    AssemblyResultSet& operator=(const AssemblyResultSet&) = delete;
    ~AssemblyResultSet();

    // Stores a copy of h unless a duplicate is stored; true when it did.
    // A null h throws the C string "input haplotype == NULL".
    bool add(const Haplotype* h);
    size_t getHaplotypeCount() const { return haplotypes.size(); }
};

#endif
