#ifndef ALGO_REALIGN_ALIGNEDREAD_H
#define ALGO_REALIGN_ALIGNEDREAD_H

// The Realigner's working copy of one read while its target is cleaned: the
// read's soft clips and scores, the new start and CIGAR it gets when it
// moves onto the winning consensus, and the realigned record built from
// them. The read is not owned; the record is, until it is handed over to
// the mate fixer's entry.

#include <cstdint>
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

#endif
