/*
 * Prints CIGARs and records as tab-separated trace lines. The overloads for a record and for a
 * read both end in the long one, which takes the placement fields as arguments and the name,
 * mapping quality, CIGAR, bases and qualities from the record.
 */
#include "algo/realign/realigntext.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "readdata/reads/read.h"

void dumpRecordLine(FILE* file, const BamRecord& r, int32 tid, int32 mtid, uint16_t flag, int32 pos, int32 mpos,
                    int32 isize, bool withAux)
{
    fprintf(file, "%s\t%d\t%d\t%d\t%d\t", r.qname(), flag, tid, pos + 1, r.qual);
    printCigar(file, r.nCigar, r.cigar());
    fputc('\t', file);
    if (mtid == tid)
        fputc('=', file);
    else
        fprintf(file, "%d", mtid);
    fprintf(file, "\t%d\t%d\t", mpos + 1, isize);
    for (int i = 0; i < r.seqLen; ++i)
        fputc(baseLetters[r.baseCode(i)], file);
    fputc('\t', file);
    const uint8_t* q = r.quals();
    for (int i = 0; i < r.seqLen; ++i)
        fputc(q[i] + 33, file);
    if (withAux) {
        std::vector<uint8_t*> fields;
        const_cast<BamRecord&>(r).listAux(fields);
        std::vector<char> text;
        for (uint8_t* f : fields) {
            // The first call only measures the text; the second writes it into a buffer with one
            // extra byte for the terminator.
            int n = formatAux(nullptr, 0, f);
            text.resize(static_cast<size_t>(n > 0 ? n : 0) + 1);
            formatAux(text.data(), text.size(), f);
            fprintf(file, "\t%s", text.data());
        }
    }
    fflush(file);
}

void printCigar(FILE* file, int count, const CigarWord* ops)
{
    if (count == 0) {
        fputc('*', file);
        return;
    }
    for (int i = 0; i < count; ++i)
        fprintf(file, "%u%c", cigarLenOf(ops[i]), cigarLetter(cigarOpOf(ops[i])));
}

void dumpRecordLine(FILE* file, const BamRecord& r, bool withAux)
{
    dumpRecordLine(file, r, r.tid, r.mtid, r.flag, r.pos, r.mpos, r.isize, withAux);
}

void dumpRecordLine(FILE* file, const Read& read, bool withAux)
{
    if (const BAMRead* b = dynamic_cast<const BAMRead*>(&read)) {
        // The read's own fields are passed because they may differ from those in its record.
        dumpRecordLine(file, b->record, read.tid, read.mtid, read.flag, static_cast<int32>(read.pos), read.mpos,
                       read.isize, withAux);
        return;
    }
    BamRecord r;
    // The temporary record starts zeroed, and the data that toBamRecord hangs on it is freed here
    // after printing.
    memset(&r, 0, sizeof r);
    read.toBamRecord(r);
    dumpRecordLine(file, r, withAux);
    free(r.data);
}
