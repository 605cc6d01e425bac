#ifndef ALGO_REALIGN_ALIGNEDREAD_H
#define ALGO_REALIGN_ALIGNEDREAD_H

// The Realigner's working copy of one read while its target is cleaned: the
// read's soft clips and scores, the new start and CIGAR it gets when it
// moves onto the winning consensus, and the realigned record built from
// them. The read is not owned; the record is, until it is handed over to
// the mate fixer's entry. Also the CIGAR operations of realignment: moving
// a single indel left (`leftAlignIndel`) and putting clips back.

#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "base/types.h"
#include "readdata/bam/bamrecord.h"

class Read;

class AlignedRead {
public:
    AlignedRead(const Read* read, int32 leadingClip, int32 trailingClip);
    virtual ~AlignedRead();
    AlignedRead(const AlignedRead&) = delete;
    AlignedRead& operator=(const AlignedRead&) = delete;

    int32 coreLength() const;
    // The start the read is written at.
    int32 start() const;
    // The read's core bases (after its leading soft clip).
    const char* coreBases() const;

    // The new CIGAR becomes the read's CIGAR without its leading run of S, H
    // and P and without everything from the next S, H or P on.
    void setCoreCigar();
    // The new CIGAR becomes `cigar` with the read's clip runs put back
    // around it (only for a read with soft clips).
    void setCigar(const Cigar& cigar);
    // Frees the cached record; whether the read is to be written realigned:
    // a new CIGAR that differs from the read's, at most `largestMove` bases
    // from its start.
    bool hasChanged(int32 largestMove);
    // NM of the new alignment against the reference window starting at
    // `left` (bases beyond the window count nothing).
    void computeEditDistance(const char* window, int32 windowLength, int32 left);

    // The realigned record, built once. With `handOver` the caller owns it
    // and the cache is cleared. Contig numbers are the merged ones and the
    // PG field is gone.
    BamRecord* toBamRecord(bool handOver);

    const Read* read;
    int32 leadingClip;
    int32 trailingClip;
    BamRecord* record = nullptr;
    int32 NM = 0;
    int32 newStart = -1;
    Cigar newCigar;
    int32 realignedMappingQual;
    int32 mismatchScore = 0;
    int32 alignedScore = 0;
};

// Read to its realigned state, for the reads a target's cleaning moved.
typedef std::unordered_map<const Read*, AlignedRead*> RealignedMap;

// Appends one operation, an M merging into a trailing M.
void addCigarElement(Cigar& cigar, uint32 length, int op);
// The CIGAR with its one indel moved as far left as the bases allow: `ref`
// from reference index r, `read` from read index q, where the CIGAR begins.
// A CIGAR without exactly one I or D comes back unchanged.
Cigar leftAlignIndel(const Cigar& cigar, const char* ref, int32 refLength, const char* read, int32 r, int32 q);
// The trace line of an aligned read.
void dumpAlignedRead(FILE* file, const AlignedRead& read);

#endif
