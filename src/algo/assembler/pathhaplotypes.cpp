/*
 * Reduces graph paths to new, distinct base sequences and keeps those whose alignment covers the
 * reference end to end. addPathHaplotypes builds views of the path bases and passes pointers to
 * placeCandidateHaplotypes, which writes the CIGAR into the candidate before judging it. In a
 * large set the candidates run in sorted order, and the lengths shared with the next one travel
 * along as loop state. The scratch therefore belongs to that sequence of calls and must not serve
 * another alignment in between.
 */
#include "algo/assembler/pathhaplotypes.h"

#include <algorithm>
#include <cstring>

#include "algo/assembler/cigarutils.h"

namespace {

const int PAD = 10;

bool accepted(bool aligned, const Cigar& cigar, int refLen)
{
    if (!aligned || cigar.empty())
        return false;
    for (uint32 e : cigar)
        if (cigarOpOf(e) == CIGAR_SKIP)
            return false;
    // The reference path does not pass through this test, so a window under 30 bases can still
    // gain that path but no aligned candidate.
    const int64 span = getReferenceLength(cigar);
    return span >= 30 && span == refLen;
}

// Bytewise over the shorter length, then the shorter first.
bool basesBefore(const Haplotype* a, const Haplotype* b)
{
    const size_t n = std::min(a->len, b->len);
    const int c = n ? memcmp(a->bases, b->bases, n) : 0;
    return c != 0 ? c < 0 : a->len < b->len;
}

int commonPrefix(const Haplotype& a, const Haplotype& b)
{
    const size_t n = std::min(a.len, b.len);
    size_t p = 0;
    while (p < n && a.bases[p] == b.bases[p])
        ++p;
    return static_cast<int>(p);
}

// Equal bases counted back from the last base of each, at most `bound`.
int commonSuffix(const Haplotype& a, const Haplotype& b, int bound)
{
    int s = 0;
    while (s < bound && a.bases[a.len - 1 - s] == b.bases[b.len - 1 - s])
        ++s;
    return s;
}

}  // namespace

void addPathHaplotypes(const std::vector<HaplotypeInfo>& paths, AssemblyResultSet* out, const GenomeLoc& refLoc,
                       const char* refBases, int refLen, int incrementalAlignThreshold, HaplotypeAlignScratch& scratch)
{
    // Candidates view the paths' bases; reserving keeps them in place.
    std::vector<Haplotype> candidates;
    candidates.reserve(paths.size());
    std::set<const Haplotype*, HaplotypeLess> seen;
    int maxLen = 0;
    for (const HaplotypeInfo& path : paths) {
        // The probe dies with this iteration, so it serves for lookups alone; the pointer kept in
        // `seen` is that of the reserved candidate.
        Haplotype probe(path.bases.data(), path.bases.size(), refLoc, path.isRef);
        if (out->haplotypeSet.count(&probe) || seen.count(&probe))
            continue;
        probe.score = path.score;
        if (path.isRef) {
            probe.cigar.assign(1, makeCigarWord(CIGAR_MATCH, static_cast<uint32>(refLen)));
            out->add(&probe);
            continue;
        }
        candidates.emplace_back(path.bases.data(), path.bases.size(), refLoc, false);
        candidates.back().score = path.score;
        seen.insert(&candidates.back());
        maxLen = std::max(maxLen, static_cast<int>(path.bases.size()));
    }

    std::vector<Haplotype*> pointers;
    pointers.reserve(candidates.size());
    for (Haplotype& h : candidates)
        pointers.push_back(&h);
    placeCandidateHaplotypes(pointers, maxLen, out, refBases, refLen, incrementalAlignThreshold, scratch, nullptr);
}

void placeCandidateHaplotypes(std::vector<Haplotype*>& candidates, int maxLen, AssemblyResultSet* out,
                              const char* refBases, int refLen, int incrementalAlignThreshold,
                              HaplotypeAlignScratch& scratch, const std::function<void(const Haplotype&)>& added)
{
    auto accept = [&](Haplotype& h) {
        out->add(&h);
        if (added)
            added(h);
    };
    const int n = static_cast<int>(candidates.size());
    // Small sets are accepted in the caller's order, larger ones in base order, so the order of
    // additions to `out` depends on the threshold. An empty set ends here too when the threshold
    // is not negative.
    if (n <= incrementalAlignThreshold) {
        for (Haplotype* h : candidates) {
            const bool ok = computeHaplotypeCigar(refBases, refLen, h->bases, static_cast<int>(h->len), h->cigar);
            if (accepted(ok, h->cigar, refLen))
                accept(*h);
        }
        return;
    }

    sizeAlignScratch(scratch, refLen, maxLen);
    std::vector<Haplotype*>& sorted = candidates;
    // Sorting brings sequences with long common prefixes next to one another, which is what makes
    // handing rows on worthwhile.
    std::sort(sorted.begin(), sorted.end(), basesBefore);
    // Rows handed over from the previous candidate; a rejected candidate
    // hands over nothing.
    int prevPrefix = 0, prevSuffix = 1;
    for (int j = 0; j < n; ++j) {
        Haplotype& h = *sorted[j];
        const int L = static_cast<int>(h.len);
        int prefixHere = 0, suffixHere = 0, t = 0;
        if (j + 1 < n) {
            const Haplotype& next = *sorted[j + 1];
            const int p = commonPrefix(h, next);
            // The bound keeps the shared suffix clear of the shared prefix plus its padding, and
            // the clamp to 0 stops an empty sequence from being read. With lengths 100 and 103 and
            // p = 40 it is 99 - 50 = 49; if all 49 bases match, prefixHere is 50 and suffixHere is
            // 59.
            const int bound = std::max(std::min(L - 1, static_cast<int>(next.len) - 1) - (p + PAD), 0);
            const int s = commonSuffix(h, next, bound);
            prefixHere = p + PAD;
            suffixHere = s + PAD;
            t = suffixHere;
        }
        // o and t always add up to L + 2 * PAD: for L = 100 and t = 59, o is 61. The last
        // candidate has no successor, so t is 0 and o takes the full 120.
        const int o = L + 2 * PAD - t;
        const bool ok = computeHaplotypeCigarIncremental(refBases, refLen, h.bases, L, prevPrefix, o, prevSuffix, t,
                                                         maxLen, h.cigar, scratch);
        const bool keep = accepted(ok, h.cigar, refLen);
        if (keep)
            accept(h);
        // An empty candidate is answered without the aligner, so it leaves
        // no rows behind either.
        if (keep && L > 0) {
            prevPrefix = prefixHere;
            prevSuffix = suffixHere;
        } else {
            prevPrefix = 0;
            prevSuffix = 1;
        }
    }
}
