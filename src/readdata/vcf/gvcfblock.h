#ifndef READDATA_GVCFBLOCK_H
#define READDATA_GVCFBLOCK_H

// A gVCF reference block: a run of reference positions whose GQ falls into
// one band, written as one record. While open it carries every position's
// GQ, depth and reference base; the block open at a shard's start and the
// one open at its end travel with the shard's result and are joined with
// the neighbouring shards' blocks by mergeGQBlock. In partial outputs of
// sharded runs an open block is kept as one "#FGQB" text line.

#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcfrecord.h"

struct GQBlock {
    int32 bandLow = -1;   // -1: no band
    int32 bandHigh = -1;  // exclusive
    uint32 start = 0;     // 0-based; start == end is an empty block
    uint32 end = 0;       // exclusive
    std::vector<int32> minPL;
    std::vector<int32> gqs;
    std::vector<int32> depths;
    std::vector<char> refBases;

    bool empty() const { return !(start < end); }
    // Bands -1, start = end, lists emptied (storage kept).
    void clear();
    // Empties the block and places it at `at` (start = end = at).
    void resetAt(uint32 at);
    void swap(GQBlock& other);

    // The finished record of a non-empty block with at least two minPL
    // values; sorts gqs and depths in place. The record's REF points into
    // refBases, so the block must outlive the printed line.
    void toRecord(VCFRecord& record, const std::string& contig, const char* sample);
    // The line toRecord's record prints with its sample as the header's only
    // sample, appended to `out` without building the record; false (nothing
    // appended) for a block without depths or with fewer than two minPL
    // values, which takes the record. Reorders depths.
    bool appendLine(std::string& out, const char* contig);
    // One FGQB line; true when the stream's error state is clear afterwards.
    bool write(IOHandle* out, const char* contig) const;
    // Reads an FGQB line at the handle's position (the contig name into
    // `contig`). false: malformed line. Not at an FGQB line: the handle is
    // left where it was, the block emptied, the contig name empty, true.
    bool read(IOHandle* in, char* contig, int bufferSize);
};

// "v1+v2xN+..." ended by a tab; an empty list is a lone tab.
bool writeRunLengthIntList(IOHandle* out, const std::vector<int32>& list);
// Fills a list already sized to the block length; true only when reading
// stopped at a tab with exactly list.size() values stored.
bool readRunLengthIntList(IOHandle* in, std::vector<int32>& list);
// An optionally signed decimal read byte by byte; `pending` holds the
// character after it (-1 at end of input), or a non-digit left unread.
int readSignedInt(IOHandle* in, int& pending);

// Resolves the meeting of the earlier block b1 with the later block b2:
// after a join or a hand-over the surviving block is in b2 and b1 is empty
// at b2's end; otherwise b1 is complete up to its end and b2 follows it.
void mergeGQBlock(GQBlock& b1, GQBlock& b2);

#endif
