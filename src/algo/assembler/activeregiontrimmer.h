#ifndef ALGO_ASSEMBLER_ACTIVEREGIONTRIMMER_H
#define ALGO_ASSEMBLER_ACTIVEREGIONTRIMMER_H

// Active-region trimming: after a region is assembled, the haplotype
// callers genotype only the part worth calling. From the events the
// haplotypes carry against the reference haplotype the trimmer derives the
// callable span, pads it (20 bases around substitutions, 150 around indels)
// within the region's maximum extension, adds a flank, optionally grows it
// over bases beside indels and by the haplotypes' deletions, and cuts every
// haplotype and its CIGAR to that window. The trimmed haplotypes own their
// bases and belong to the caller. The trimmer holds only its settings.

#include <cstdio>
#include <vector>

#include "algo/assembler/haplotype.h"

class ActiveRegionTrimmer {
public:
    int32 padForIndels = 150;
    int32 padForSnps = 20;
    int32 maxExtension = 25;
    bool markIndelBases = false;
    bool widenByDeletions = false;

    // With at least one event (given or from the haplotypes), writes the
    // trimmed and the extended active region and appends the distinct
    // trimmed haplotypes to keptOut, shortest first, then by bases. `debug`
    // receives the spans and the kept haplotypes. A haplotype whose events
    // or trimming fail is dropped (logged with debug).
    void trimActiveRegion(const GenomeLoc& region, int flankLimit, const Haplotype* ref,
                          const std::vector<Haplotype*>& haps, const std::vector<Event>& givenEvents,
                          GenomeLoc* trimmedOut, GenomeLoc* extendedOut, std::vector<Haplotype*>& keptOut, bool gvcf,
                          FILE* debug) const;
    void trim(const GenomeLoc& region, int flankLimit, const Haplotype* ref, const std::vector<Haplotype*>& haps,
              GenomeLoc* trimmedOut, GenomeLoc* extendedOut, std::vector<Haplotype*>& keptOut, bool gvcf,
              FILE* debug) const;
};

// h cut to `window`: a new haplotype owning its bases, or null when h does
// not reach into the window or the cut lands inside an insertion or a
// deletion. Throws std::runtime_error for a CIGAR it cannot walk
// ("Unsupported cigar operator in trimCigar", "aln_start < 0 || aln_end <
// 0"), also when the walk would reach past h's bases.
Haplotype* trimHaplotype(const Haplotype& h, const GenomeLoc& window);

#endif
