/*
 * Walks CIGARs element by element while tracking positions in the sequences they consume, and
 * builds most results through cigarAdd, so neighbours with the same operation come out merged.
 * Composition runs two cursors, one over the read's CIGAR and one over the haplotype's. Left
 * alignment cuts the CIGAR after each indel and lets shiftIndelLeft work on one piece at a time.
 * Trimming and left alignment build their result aside and replace the target last, so the
 * exceptions they raise leave it as it was.
 */
#include "algo/assembler/cigarutils.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "readdata/bam/bamrecord.h"

namespace {

int64 sumLengths(const Cigar& cigar, bool (*counts)(int op))
{
    int64 n = 0;
    for (uint32 e : cigar)
        if (counts(cigarOpOf(e)))
            n += cigarLenOf(e);
    return n;
}

}  // namespace

int64 getReferenceLength(const Cigar& cigar)
{
    return sumLengths(cigar, consumesRef);
}

int64 getReadLength(const Cigar& cigar)
{
    return sumLengths(cigar, consumesRead);
}

Cigar parseCigarString(const std::string& text)
{
    // Counts must fit the 28 bits above the operation.
    const long kMaxCount = (1L << 28) - 1;
    Cigar cigar;
    const char* p = text.c_str();
    while (*p) {
        char* after = nullptr;
        // strtol reports overflow only through errno and never clears it, so a stale ERANGE would
        // reject good text.
        errno = 0;
        long count = strtol(p, &after, 10);
        if (after == p || errno == ERANGE || count <= 0 || count > kMaxCount)
            return Cigar();
        // Unsigned, so that a byte above 127 fails the range test instead of becoming a negative
        // index. A terminator here means a count without a letter, as in "10M5".
        unsigned char letter = static_cast<unsigned char>(*after);
        int op = letter < 128 ? cigarCodeOf[letter] : -1;
        if (letter == 0 || op < 0)
            return Cigar();
        cigarAdd(cigar, static_cast<uint32>(count), static_cast<uint32>(op));
        p = after + 1;
    }
    return cigar;
}

namespace {

bool isMatchOp(int op)
{
    return op == CIGAR_MATCH || op == CIGAR_EQUAL || op == CIGAR_DIFF;
}

// N, H, P and B: neither read nor reference bases of an aligned stretch.
bool isSkipOp(int op)
{
    return op == CIGAR_SKIP || op == CIGAR_HARD || op == CIGAR_PAD || op == CIGAR_BACK;
}

}  // namespace

void trimCigar(Cigar& cigar, int start, int end)
{
    Cigar kept;
    int64 pos = 0;
    for (uint32 e : cigar) {
        const int op = cigarOpOf(e);
        const int64 len = cigarLenOf(e);
        if (pos > end && op != CIGAR_DEL)
            break;
        if (op == CIGAR_DEL) {
            if (pos >= start && len > 0)
                cigarAdd(kept, static_cast<uint32>(len), op);
        } else if (isSkipOp(op)) {
            throw std::runtime_error("Unsupported cigar operator in trimCigar");
        } else {
            // Overlap of the element with the window. For 5M2D5M and window [3, 4] the first M
            // gives min(4, 4) - max(0, 3) + 1 = 2; the D at position 5 is still kept, and the next
            // M ends the loop, leaving 2M2D.
            const int64 n = std::min<int64>(pos + len - 1, end) - std::max<int64>(pos, start) + 1;
            if (n > 0)
                cigarAdd(kept, static_cast<uint32>(n), op);
            pos += len;
        }
    }
    cigar.swap(kept);
}

namespace {

// The composition's output: a deletion before the first emitted element
// moves the read's start along the reference instead of being written.
struct ComposeOut {
    Cigar& cigar;
    int32& refOffset;
    void emit(int op, int64 len)
    {
        if (len <= 0)
            return;
        // The test sees the whole output, so elements the caller left in it make a leading
        // deletion be written.
        if (cigar.empty() && op == CIGAR_DEL)
            refOffset += static_cast<int32>(len);
        else
            cigarAdd(cigar, static_cast<uint32>(len), op);
    }
    // A read element with no haplotype element left to pair with.
    void emitUnpaired(int op, int64 len)
    {
        if (!isSkipOp(op))
            emit(op, len);
    }
};

}  // namespace

int32 composeCigars(const Cigar& readCigar, const Cigar& hapCigar, Cigar& out, int hapOffset)
{
    int32 refOffset = 0;
    int64 hapPos = 0;
    size_t hi = 0;
    for (; hi < hapCigar.size(); ++hi) {
        const int op = cigarOpOf(hapCigar[hi]);
        const int64 len = cigarLenOf(hapCigar[hi]);
        if (consumesRef(op))
            refOffset += static_cast<int32>(len);
        if (consumesRead(op))
            hapPos += len;
        // Stops at the element holding haplotype base hapOffset; refOffset and hapPos then stand
        // at that element's end.
        if (hapPos > hapOffset)
            break;
    }
    // The offset lies at or past the haplotype's end: the read's CIGAR is taken over unchanged,
    // and for 10M with offset 12 the result is 10 + 12 - 10 = 12.
    if (hi == hapCigar.size()) {
        out = readCigar;
        return static_cast<int32>(getReferenceLength(hapCigar) + hapOffset - getReadLength(hapCigar));
    }
    // Cut the haplotype element to its part from hapOffset on.
    int hop = cigarOpOf(hapCigar[hi]);
    // For 5M2D5M and offset 7 the loop stops with hapPos 10 and refOffset 12, so h is 3 and the
    // start becomes 9.
    int64 h = hapPos - hapOffset;
    if (consumesRef(hop))
        refOffset -= static_cast<int32>(h);
    if (readCigar.empty())
        return refOffset;

    ComposeOut o{out, refOffset};
    size_t ri = 0;
    int rop = cigarOpOf(readCigar[0]);
    int64 r = cigarLenOf(readCigar[0]);
    // A cursor advances when its remaining length, r or h, reaches zero. Read 4M2D4M on haplotype
    // 5M1I4M writes 4M, 1D for the last base of 5M, nothing for the deleted insertion, then 4M:
    // 4M1D4M.
    for (;;) {
        const int64 m = std::min(r, h);
        if (isMatchOp(rop)) {
            if (isMatchOp(hop)) {
                o.emit(CIGAR_MATCH, m);
                r -= m;
                h -= m;
            } else if (hop == CIGAR_INS || hop == CIGAR_SOFT) {
                o.emit(CIGAR_INS, m);
                r -= m;
                h -= m;
            } else if (hop == CIGAR_DEL) {
                o.emit(CIGAR_DEL, h);
                h = 0;
            } else {
                h = 0;
            }
        } else if (rop == CIGAR_INS || rop == CIGAR_SOFT) {
            o.emit(rop, r);
            r = 0;
        } else if (rop == CIGAR_DEL) {
            if (isMatchOp(hop)) {
                o.emit(CIGAR_DEL, m);
                r -= m;
                h -= m;
            } else if (hop == CIGAR_INS || hop == CIGAR_SOFT) {
                // The read lacks bases that only the haplotype inserted, so against the reference
                // nothing is missing.
                r -= m;
                h -= m;
            } else if (hop == CIGAR_DEL) {
                o.emit(CIGAR_DEL, h);
                h = 0;
            } else {
                h = 0;
            }
        } else {
            r = 0;
        }
        if (r == 0) {
            // Checked before the haplotype cursor moves, so a haplotype deletion just past the
            // read's end is not written.
            if (++ri == readCigar.size())
                break;
            rop = cigarOpOf(readCigar[ri]);
            r = cigarLenOf(readCigar[ri]);
        }
        if (h == 0) {
            if (++hi == hapCigar.size()) {
                // The read runs past the haplotype's CIGAR: the rest of it
                // is written as it stands.
                o.emitUnpaired(rop, r);
                for (++ri; ri < readCigar.size() && cigarLenOf(readCigar[ri]) > 0; ++ri)
                    o.emitUnpaired(cigarOpOf(readCigar[ri]), cigarLenOf(readCigar[ri]));
                break;
            }
            hop = cigarOpOf(hapCigar[hi]);
            h = cigarLenOf(hapCigar[hi]);
        }
    }
    return refOffset;
}

void shiftIndelLeft(Cigar& segment, const char* ref, const char* read)
{
    if (segment.size() != 2 || cigarOpOf(segment[0]) != CIGAR_MATCH)
        return;
    const int indel = cigarOpOf(segment[1]);
    if (indel != CIGAR_INS && indel != CIGAR_DEL)
        return;
    const int64 k = cigarLenOf(segment[0]);
    const int64 n = cigarLenOf(segment[1]);
    if (k < 1)
        return;
    const char* seq = indel == CIGAR_INS ? read : ref;
    const int64 c = k + n;
    int64 s = 0;
    // Each step needs the base leaving the window on the right to equal the one n before it. Read
    // GATAT with 3M2I matches T and A, then stops at T against G, so s = 2 and the result is
    // 1M2I2M.
    while (s < k && seq[c - 1 - s] == seq[c - 1 - s - n])
        ++s;
    if (s == 0)
        return;
    const uint32 indelElement = segment[1];
    segment.clear();
    if (s < k)
        segment.push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(k - s)));
    segment.push_back(indelElement);
    segment.push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(s)));
}

void leftAlignCigarSequentially(const Cigar& cigar, const char* ref, int64 refLen, const char* read, int64 readLen,
                                int64 refIndex, int64 readIndex, Cigar& out)
{
    if (cigar.empty()) {
        out.clear();
        return;
    }
    const int64 refSpan = getReferenceLength(cigar);
    if (refIndex < 0 || refIndex + refSpan > refLen)
        throw std::runtime_error("leftAlignCigarSequentially: cigar reaches past the reference bases");
    if (readIndex < 0 || readIndex + getReadLength(cigar) > readLen)
        throw std::runtime_error("leftAlignCigarSequentially: cigar reaches past the read bases");

    // Per-thread scratch: the output may be the input, and the hot callers
    // realign every read of a region.
    static thread_local Cigar result;
    static thread_local Cigar segment;
    result.clear();
    segment.clear();
    for (uint32 e : cigar) {
        const int op = cigarOpOf(e);
        cigarAdd(segment, cigarLenOf(e), op);
        // 5M2I3M1D4M is handled as 5M2I, 3M1D and a trailing 4M. Matches moved behind an indel are
        // already in the result, so the next indel cannot use them.
        if (op != CIGAR_INS && op != CIGAR_DEL)
            continue;
        shiftIndelLeft(segment, ref + refIndex, read + readIndex);
        for (uint32 s : segment)
            cigarAdd(result, cigarLenOf(s), cigarOpOf(s));
        refIndex += getReferenceLength(segment);
        readIndex += getReadLength(segment);
        segment.clear();
    }
    for (uint32 s : segment)
        cigarAdd(result, cigarLenOf(s), cigarOpOf(s));
    if (getReferenceLength(result) != refSpan)
        throw std::runtime_error("leftAlignCigarSequentially: reference span changed");
    out.assign(result.begin(), result.end());
}
