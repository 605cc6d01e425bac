#ifndef ALGO_REALIGN_REALIGNTEXT_H
#define ALGO_REALIGN_REALIGNTEXT_H

// The text forms of the Realigner's traces (the `dbglevel` switch): CIGARs
// and one-line records, for reads, for records and for the mate fixer's
// entries (with the entry's own position, mate position and template
// length, dumpEntryLine of realignmatefixer.h).

#include <cstdint>
#include <cstdio>

#include "base/types.h"
#include "readdata/bam/bamrecord.h"

class Read;

// "*" for no operations, else "%d%c" per operation.
void printCigar(FILE* file, int count, const CigarWord* ops);
// Name, flag, contig, position + 1, mapping quality, CIGAR, mate contig ("="
// for the same), mate position + 1, template length, bases, qualities + 33,
// and with `withAux` every aux field; then the file is flushed.
void dumpRecordLine(FILE* file, const BamRecord& record, bool withAux);
void dumpRecordLine(FILE* file, const Read& read, bool withAux);
// The same with the contig fields, flag, positions and template length given
// (a record on its way out, with the values it will be written with).
void dumpRecordLine(FILE* file, const BamRecord& record, int32 tid, int32 mtid, uint16_t flag, int32 pos, int32 mpos,
                    int32 isize, bool withAux);

#endif
