/*
 * Carries one read through realignment, from its trial against consensuses to the BAM record it is
 * written as. The cleaner fills newStart and newCigar; hasChanged then decides whether they amount
 * to a move, and computeEditDistance and toBamRecord turn them into NM and the record's fields. An
 * empty newCigar means that the read keeps its alignment, and each of these steps honours that.
 * addCigarElement and leftAlignIndel work on bare CIGARs, whose words hold the length above a
 * four-bit operation code.
 */
#include "algo/realign/alignedread.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "algo/realign/realigntext.h"
#include "readdata/reads/read.h"

namespace {

// Counts the reference bases an alignment covers, from which the record's end and bin follow:
// 50M2D48M gives 100, 50M2I48M gives 98.
int32 referenceSpan(const Cigar& cigar)
{
    int32 n = 0;
    for (uint32 w : cigar)
        if (consumesRef(cigarOpOf(w)))
            n += static_cast<int32>(cigarLenOf(w));
    return n;
}

// An absent tag is no error, so callers can clear a tag without testing for it first.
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
    // The data block holds the name, the CIGAR words and then everything else, so only the middle
    // part changes length and the tail is whatever dataLen leaves after the first two.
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
    // The old block can go only now that its name and tail have been copied. The record owns the
    // new one, and capacity, dataLen and nCigar must all change with it.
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

// A newStart of -1 means that no new start was set, and the read's own position then stands.
int32 AlignedRead::start() const
{
    return newStart != -1 ? newStart : static_cast<int32>(read->pos);
}

const char* AlignedRead::coreBases() const
{
    return read->bases() + leadingClip;
}

namespace {

inline bool isClipOp(int op)
{
    return op == CIGAR_SOFT || op == CIGAR_HARD || op == CIGAR_PAD;
}

// [first, last) of the read's CIGAR between its leading clip run and the
// next clip operation.
void coreRange(const Read* read, int32& first, int32& last)
{
    // For 5S90M5S this gives first = 1 and last = 2. Without clips the range is the whole CIGAR,
    // and for a CIGAR of clips alone it is empty.
    first = 0;
    while (first < read->nCigar && isClipOp(cigarOpOf(read->cigar[first])))
        ++first;
    last = first;
    while (last < read->nCigar && !isClipOp(cigarOpOf(read->cigar[last])))
        ++last;
}

inline bool isAligned(int op)
{
    return op == CIGAR_MATCH || op == CIGAR_EQUAL || op == CIGAR_DIFF;
}

}  // namespace

void AlignedRead::setCoreCigar()
{
    int32 first, last;
    coreRange(read, first, last);
    newCigar.assign(read->cigar + first, read->cigar + last);
}

void AlignedRead::setCigar(const Cigar& cigar)
{
    if (leadingClip + trailingClip == 0) {
        newCigar = cigar;
        return;
    }
    int32 first, last;
    coreRange(read, first, last);
    // The trailing run ends at the next operation that is no clip. For 3H5S92M4S and a new CIGAR
    // of 40M2D52M the result is 3H5S40M2D52M4S.
    int32 end = last;
    while (end < read->nCigar && isClipOp(cigarOpOf(read->cigar[end])))
        ++end;
    Cigar out(read->cigar, read->cigar + first);
    out.insert(out.end(), cigar.begin(), cigar.end());
    out.insert(out.end(), read->cigar + last, read->cigar + end);
    newCigar.swap(out);
}

bool AlignedRead::hasChanged(int32 largestMove)
{
    // A record built earlier may carry another CIGAR, so it goes before anything is decided.
    freeBamRecord(record);
    record = nullptr;
    if (newCigar.empty())
        return false;
    // The same CIGAR counts as no change, even if newStart differs from the read's position.
    if (newCigar.size() == static_cast<size_t>(read->nCigar) &&
        std::equal(newCigar.begin(), newCigar.end(), read->cigar))
        return false;
    // Only the CIGAR changes here; newStart is filled in so that later steps find a definite
    // value.
    if (newStart == -1) {
        newStart = static_cast<int32>(read->pos);
        return true;
    }
    int64 d = static_cast<int64>(newStart) - static_cast<int64>(read->pos);
    return (d < 0 ? -d : d) <= largestMove;
}

void AlignedRead::computeEditDistance(const char* window, int32 windowLength, int32 left)
{
    if (newCigar.empty())
        return;
    const char* bases = read->bases();
    // w runs over the window and i over all the read's bases, soft clips included. start() names
    // the first aligned base, so a leading soft clip moves i alone.
    int64 w = static_cast<int64>(start()) - left;
    int32 i = 0, nm = 0;
    const size_t n = newCigar.size();
    for (size_t k = 0; k < n; ++k) {
        int op = cigarOpOf(newCigar[k]);
        int32 len = static_cast<int32>(cigarLenOf(newCigar[k]));
        if (isAligned(op)) {
            for (int32 j = 0; j < len; ++j, ++i, ++w)
                if (w >= 0 && w < windowLength && i < read->length && bases[i] != window[w])
                    ++nm;
        } else if (op == CIGAR_INS) {
            nm += len;
            i += len;
        } else if (op == CIGAR_DEL) {
            // A deletion counts toward NM only between other operations; as the first or last one
            // it moves w but adds nothing.
            if (k != 0 && k + 1 != n)
                nm += len;
            w += len;
        } else if (op == CIGAR_SOFT) {
            i += len;
        }
    }
    NM = nm;
}

void addCigarElement(Cigar& cigar, uint32 length, int op)
{
    // The operation sits in the low four bits, so adding length << 4 lengthens the last word in
    // place: 10M followed by 5M becomes 15M. Other operations stay separate words even when they
    // repeat.
    if (op == CIGAR_MATCH && !cigar.empty() && cigarOpOf(cigar.back()) == CIGAR_MATCH)
        cigar.back() += length << 4;
    else
        cigar.push_back(makeCigarWord(op, length));
}

// Slides the indel left over the aligned block before it, one base at a time while the sequence
// stays the same, and puts the k bases passed over behind it. With ref GCAAATC, r = 0 and 4M1D2M,
// the deleted A at index 4 equals the bases at 3 and 2, but index 1 is a C, so k ends at 2 and the
// result is 2M1D4M.
Cigar leftAlignIndel(const Cigar& cigar, const char* ref, int32 refLength, const char* read, int32 r, int32 q)
{
    int indels = 0;
    for (uint32 w : cigar)
        indels += cigarOpOf(w) == CIGAR_INS || cigarOpOf(w) == CIGAR_DEL;
    if (cigar.empty() || indels != 1)
        return cigar;
    Cigar out, segment;
    auto moveSegment = [&]() {
        for (uint32 w : segment) {
            int op = cigarOpOf(w);
            uint32 len = cigarLenOf(w);
            addCigarElement(out, len, op);
            if (consumesRef(op))
                r += static_cast<int32>(len);
            if (op == CIGAR_MATCH || op == CIGAR_INS || op == CIGAR_SOFT || op == CIGAR_EQUAL || op == CIGAR_DIFF)
                q += static_cast<int32>(len);
        }
        segment.clear();
    };
    for (uint32 w : cigar) {
        int op = cigarOpOf(w);
        if (op != CIGAR_INS && op != CIGAR_DEL) {
            addCigarElement(segment, cigarLenOf(w), op);
            continue;
        }
        segment.push_back(w);
        const int32 n = static_cast<int32>(cigarLenOf(w));
        // The indel moves only when a single aligned block precedes it; for 5S10M2I the segment
        // has three words and stays as it is.
        if (segment.size() == 2 && isAligned(cigarOpOf(segment[0]))) {
            const int32 m = static_cast<int32>(cigarLenOf(segment[0]));
            if (static_cast<int64>(m) + n <= refLength) {
                int32 k = 0;
                if (op == CIGAR_DEL) {
                    while (k < m) {
                        int64 a = static_cast<int64>(r) + m - 1 - k, b = static_cast<int64>(r) + m + n - 1 - k;
                        if (a < 0 || b >= refLength || ref[a] != ref[b])
                            break;
                        ++k;
                    }
                } else {
                    while (k < m) {
                        int64 a = static_cast<int64>(q) + m - 1 - k, b = static_cast<int64>(q) + m + n - 1 - k;
                        int64 c = static_cast<int64>(r) + m - 1 - k;
                        // An insertion also needs a match with the reference, because the base
                        // that leaves its right end takes over reference position c.
                        if (a < 0 || c < 0 || c >= refLength || read[a] != read[b] || read[a] != ref[c])
                            break;
                        ++k;
                    }
                }
                if (k >= 1) {
                    segment.clear();
                    // When the indel passes the whole block, k equals m, no M is left in front and
                    // the CIGAR begins with the indel.
                    if (m - k > 0)
                        segment.push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(m - k)));
                    segment.push_back(w);
                    segment.push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(k)));
                }
            }
        }
        moveSegment();
    }
    moveSegment();
    return out;
}

void dumpAlignedRead(FILE* file, const AlignedRead& a)
{
    const Read* r = a.read;
    fprintf(file, "ns=%d mismatchScore=%d alignedScore=%d realignedMappingQual=%d\t", a.start() + 1, a.mismatchScore,
            a.alignedScore, a.realignedMappingQual);
    fprintf(file, "%s\t", r->name);
    fwrite(r->bases(), 1, static_cast<size_t>(r->length), file);
    fputc('\t', file);
    const uint8_t* q = r->quals();
    for (int32 i = 0; i < r->length; ++i)
        fputc(q[i] + 33, file);
    fputc('\t', file);
    if (a.newCigar.empty())
        printCigar(file, r->nCigar, r->cigar);
    else
        printCigar(file, static_cast<int>(a.newCigar.size()), a.newCigar.data());
    fputc('\n', file);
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
            // OP is written only for a real move; a read that keeps its position gets OC alone.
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
                // The read's position is 0-based, the one in OP 1-based.
                int32 op = static_cast<int32>(read->pos) + 1;
                appendTag(*r, "OP", 'i', 4, &op);
            }
            // MD spells out the mismatches of the old alignment and would contradict the new
            // CIGAR, so it is dropped and not rebuilt. NM is rewritten only if the record had one.
            removeTag(*r, "MD");
            if (r->findAux("NM")) {
                removeTag(*r, "NM");
                // Values up to 255 fit one unsigned byte (type C); larger ones take four bytes.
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
    // A record that stays cached is freed by hasChanged or the destructor; clearing the pointer on
    // hand-over is what prevents a second free.
    if (!handOver)
        return record;
    BamRecord* r = record;
    record = nullptr;
    return r;
}
