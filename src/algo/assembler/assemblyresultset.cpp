/*
 * Keeps one heap copy of each distinct haplotype in two containers at once, a set that finds
 * duplicates and a vector that holds the order and does the freeing.
 */
#include "algo/assembler/assemblyresultset.h"

#include <cstring>
#include <memory>

bool HaplotypeLess::operator()(const Haplotype* a, const Haplotype* b) const
{
    if (a == b)
        return false;
    if (a->len != b->len)
        return a->len < b->len;
    return a->bases != b->bases && strncmp(a->bases, b->bases, a->len) < 0;
}

AssemblyResultSet::~AssemblyResultSet()
{
    for (Haplotype* h : haplotypes)
        delete h;
    haplotypeSet.clear();
    haplotypes.clear();
}

bool AssemblyResultSet::add(const Haplotype* h)
{
    if (!h)
        throw "input haplotype == NULL";
    if (haplotypeSet.count(h))
        return false;
    // The unique_ptr owns the copy until both containers hold it, so a throwing insert has only
    // the vector entry to undo.
    std::unique_ptr<Haplotype> copy(new Haplotype(*h));
    haplotypes.push_back(copy.get());
    try {
        haplotypeSet.insert(copy.get());
    } catch (...) {
        haplotypes.pop_back();
        throw;
    }
    copy.release();
    if (haplotypes.back()->isRef && !refHaplotype)
        refHaplotype = haplotypes.back();
    return true;
}
