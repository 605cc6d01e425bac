#ifndef ALGO_REALIGN_REALIGNTARGETS_H
#define ALGO_REALIGN_REALIGNTARGETS_H

// Where the Realigner tries realignment: the per-position marks of one step
// (`LocusState`), made from the known-sites lines and the reads, and the
// realignment events they become (`TargetEvent`). Neighbouring events whose
// reads overlap are merged into one; an event whose indel span is shorter
// than 500 bases is a target. The Realigner engine makes the marks step by
// step (Realigner::Engine::createTargets) and keeps the pending events.

#include <cstdint>
#include <vector>

#include "base/types.h"
#include "readdata/bam/cigar.h"

// Flags of a LocusState.
enum LocusFlag : uint32 {
    LOCUS_INDEL = 1,
    LOCUS_POINT = 2,      // a known single-base or mixed variant
    LOCUS_INSERTION = 4,  // an insertion follows the position
    LOCUS_KNOWN = 8,      // marked by a known indel
};

struct LocusState {
    uint32 flags = 0;
    int32 farestPos = -1;  // how far the evidence at the position reaches; -1: none
};

// Kinds of VCF alleles.
enum AlleleKind {
    ALLELE_SNP = 1,
    ALLELE_MNP = 2,
    ALLELE_INDEL = 3,
    ALLELE_MIXED = 4,
    ALLELE_SYMBOLIC = 5,
};

// One ALT allele against its REF (lengths as text).
int classifyAllele(const char* ref, int refLength, const char* alt, int altLength);
// The kind of a list of ALT alleles: the first one's, MIXED when another
// differs; 0 for none. `alts` are NUL-terminated texts.
int classifyAlleles(const char* ref, int refLength, const std::vector<const char*>& alts);
// The number of M, = and X operations.
int countAlignedBlocks(const CigarWord* cigar, int nCigar);

class TargetEvent {
public:
    enum Type {
        POINT = 1,
        INDEL = 2
    };

    TargetEvent(const char* contig, uint32 start, uint32 stop, int32 farestPos, int32 type, bool known);

    // Folds a later event into this one.
    void merge(const TargetEvent& next);
    // A realignment target: an indel span of fewer than 500 bases.
    bool reportable() const { return eventStart >= 0 && eventStop >= eventStart && eventStop - eventStart < 500; }
    // Reads ending at or before this position need not wait for the event.
    uint32 hold() const
    {
        return eventStart >= 0 && static_cast<uint32>(eventStart) > start ? static_cast<uint32>(eventStart) : start;
    }

    const char* contig;
    uint32 start;
    uint32 stop;
    int32 farestPos;
    int32 eventStart;
    int32 eventStop;
    int32 type;
    std::vector<int32> pointPositions;
    bool known;
};

#endif
