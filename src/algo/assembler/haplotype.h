#ifndef ALGO_ASSEMBLER_HAPLOTYPE_H
#define ALGO_ASSEMBLER_HAPLOTYPE_H

// The shared vocabulary of local assembly and its callers: a place on the
// reference (`GenomeLoc`), a candidate haplotype with its CIGAR against the
// region's reference haplotype (`Haplotype`), and one variant a haplotype
// carries (`Event`), with the text forms used by traces. A haplotype either
// borrows its bases (assemblers build them over the region's reference or
// over path sequences) or owns a NUL-terminated copy (`ownsBases`), which
// its destructor releases; events point at their haplotype without owning
// it.

#include <cstdio>
#include <string>
#include <vector>

#include "algo/pairhmm/sw/swcigar.h"
#include "base/types.h"

struct GenomeLoc {
    int32 contigIndex = -1;
    int32 start = 0;          // 0-based
    int32 stop = 0;           // exclusive
    const char* contig = "";  // not owned; empty means unmapped
};

// "contig:start-stop" with the positions as held, or "unmapped".
std::string readLocusString(const GenomeLoc& loc);

class Haplotype;

struct Event {
    enum Type {
        MISMATCH = 0,
        INSERTION = 1,
        DELETION = 2,
        SOFTCLIP = 3
    };
    int32 type = MISMATCH;
    // The reference allele's span; insertions and deletions include the
    // anchor base before them, a soft clip the aligned base next to it.
    GenomeLoc loc;
    const Haplotype* haplotype = nullptr;
    int32 offset = 0;  // first base of the haplotype allele
    int32 length = 0;  // bases of the haplotype allele
};

class Haplotype {
public:
    const char* bases = nullptr;
    uint64 len = 0;
    GenomeLoc loc;  // the reference span the haplotype stands for
    bool isRef = false;
    double score = 0;  // of the assembly path that made it
    // Against the reference haplotype's bases, read from loc.start.
    Cigar cigar;
    bool ownsBases = false;

    Haplotype() = default;
    // Borrows `bases`.
    Haplotype(const char* b, uint64 n, const GenomeLoc& l, bool ref = false) : bases(b), len(n), loc(l), isRef(ref) {}
    // A copy that owns a NUL-terminated copy of the bases.
    Haplotype(const Haplotype& other);
    Haplotype& operator=(const Haplotype&) = delete;
    virtual ~Haplotype();

    uint64 length() const { return len; }

    // Appends this haplotype's events against the reference haplotype, in
    // CIGAR order. Ambiguous bases (anything but A, C, G, T) make no event.
    // Throws std::runtime_error when the CIGAR walks past either haplotype.
    void getEvents(const Haplotype& ref, std::vector<Event>& events) const;

    // "bases=...,len=...,GenomeLoc=...,isRef=t|f,score=N*.001,cigar=..."; the
    // score shows as 0 unless withScore.
    std::string toString(bool withScore) const;

    // The text form of hap, then its events against ref as
    // ",events=EventMap{locus/allele,...}", without a newline.
    static void printEvents(FILE* out, const Haplotype* hap, const Haplotype* ref, bool withScore);
};

// The listing order of haplotypes (use with a stable sort): the reference
// first, then the higher score in millionths (truncated to 32 bits), then
// the shorter, then the lower bases.
bool compareHaplotypes(const Haplotype* a, const Haplotype* b);

#endif
