#include "algo/realign/alignedread.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "readdata/reads/read.h"

namespace {

int32 referenceSpan(const Cigar& cigar)
{
    int32 n = 0;
    for (uint32 w : cigar)
        if (consumesRef(cigarOpOf(w)))
            n += static_cast<int32>(cigarLenOf(w));
    return n;
}

void removeTag(BamRecord& r, const char* tag)
{
    if (uint8_t* f = r.findAux(tag))
        r.removeAux(f);
}

void appendTag(BamRecord& r, const char* tag, char type, int len, const void* value)
{
    if (!r.appendAux(tag, type, len, value))
        throw std::bad_alloc();
}

// Replaces the record's CIGAR by `cigar`, keeping name, bases, qualities
// and aux fields.
void replaceCigar(BamRecord& r, const Cigar& cigar)
{
    int64 head = r.qnameLen, oldCigar = 4 * static_cast<int64>(r.nCigar);
    int64 tail = r.dataLen - head - oldCigar;
    int64 size = head + 4 * static_cast<int64>(cigar.size()) + tail;
    uint8_t* d = static_cast<uint8_t*>(malloc(static_cast<size_t>(size > 0 ? size : 1)));
    if (!d)
        throw std::bad_alloc();
    memcpy(d, r.data, static_cast<size_t>(head));
    if (!cigar.empty())
        memcpy(d + head, cigar.data(), 4 * cigar.size());
    memcpy(d + head + 4 * static_cast<int64>(cigar.size()), r.data + head + oldCigar, static_cast<size_t>(tail));
    free(r.data);
    r.data = d;
    r.capacity = static_cast<int32>(size > 0 ? size : 1);
    r.dataLen = static_cast<int32>(size);
    r.nCigar = static_cast<uint16_t>(cigar.size());
}

}  // namespace

AlignedRead::AlignedRead(const Read* read, int32 leadingClip, int32 trailingClip)
    : read(read), leadingClip(leadingClip), trailingClip(trailingClip), realignedMappingQual(read->mapq)
{}

AlignedRead::~AlignedRead()
{
    freeBamRecord(record);
}

int32 AlignedRead::coreLength() const
{
    return read->length - leadingClip - trailingClip;
}

int32 AlignedRead::start() const
{
    return newStart != -1 ? newStart : static_cast<int32>(read->pos);
}

BamRecord* AlignedRead::toBamRecord(bool handOver)
{
    if (!record) {
        BamRecord* r = newBamRecord();
        if (!r)
            throw std::bad_alloc();
        read->toBamRecord(*r);
        if (!newCigar.empty()) {
            std::string oldCigar = cigarToString(read->cigar, static_cast<size_t>(read->nCigar));
            replaceCigar(*r, newCigar);
            bool moved = newStart != -1 && newStart != static_cast<int32>(read->pos);
            if (newStart != -1)
                r->pos = newStart;
            // The bin follows the span even when only the CIGAR changed: the
            // index is built from it.
            r->bin = static_cast<uint16_t>(reg2bin(r->pos, r->pos + referenceSpan(newCigar)));
            r->qual = static_cast<uint8_t>(realignedMappingQual);
            removeTag(*r, "OC");
            appendTag(*r, "OC", 'Z', static_cast<int>(oldCigar.size() + 1), oldCigar.c_str());
            if (moved) {
                removeTag(*r, "OP");
                int32 op = static_cast<int32>(read->pos) + 1;
                appendTag(*r, "OP", 'i', 4, &op);
            }
            removeTag(*r, "MD");
            if (r->findAux("NM")) {
                removeTag(*r, "NM");
                if (NM < 256) {
                    uint8_t v = static_cast<uint8_t>(NM);
                    appendTag(*r, "NM", 'C', 1, &v);
                } else {
                    appendTag(*r, "NM", 'i', 4, &NM);
                }
            }
        }
        record = r;
    }
    if (!handOver)
        return record;
    BamRecord* r = record;
    record = nullptr;
    return r;
}
