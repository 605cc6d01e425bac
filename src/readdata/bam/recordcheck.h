#ifndef READDATA_RECORDCHECK_H
#define READDATA_RECORDCHECK_H

// The check of one record against the format (BamRecord::validate), inline
// so that the BAM reader, which checks every record it reads, runs it
// without a call inside its own check of the record against the header.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/endian.h"
#include "readdata/bam/bamrecord.h"

namespace recordcheck {

// Where the text value at offset i of the n bytes at a ends (its NUL), or n
// if no NUL follows. Most texts of real records (MD, MC, read groups) are a
// few bytes: their NUL is found in one word, without a call. A text among the
// last eight bytes is read in the word that ends at a + n, so nothing outside
// the n bytes is read.
inline size_t textEnd(const uint8_t* a, size_t i, size_t n)
{
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    size_t left = n - i;
    uint64_t word;
    if (left >= 8) {
        word = loadLE64(a + i);
    } else if (left == 0) {
        return n;
    } else if (n >= 8) {
        // The text's bytes at the bottom; the zero bytes shifted in above
        // them stand at offset n, which is "no NUL" to the caller.
        word = loadLE64(a + n - 8) >> (8 * (8 - left));
    } else {
        const void* nul = memchr(a + i, 0, left);
        return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - a) : n;
    }
    // The lowest byte with its high bit set here is the first zero byte
    // (borrows only reach the bytes above it).
    if (uint64_t zeros = (word - kOnes) & ~word & kHighs)
        return i + (__builtin_ctzll(zeros) >> 3);
    if (left <= 8)
        return n;
    const void* nul = memchr(a + i + 8, 0, left - 8);
    return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - a) : n;
}

// BamRecord::validate: null, or what is wrong with r.
__attribute__((always_inline)) inline const char* check(const BamRecord& r, const uint8_t** readGroup, int32* end)
{
    const uint8_t* readGroupSeen = nullptr;
    if (r.seqLen < 0 || r.auxLen < 0 || r.dataLen < 0 || r.dataLen > r.capacity)
        return "bad lengths";
    if (r.qnameLen < 1 || r.dataLen < r.qnameLen || r.data[r.qnameLen - 1] != 0)
        return "bad read name";
    if (r.tid < -1 || r.mtid < -1)
        return "bad contig index";
    // Their 1-based SAM form must fit 32 bits too.
    if (r.pos < -1 || r.pos >= INT32_MAX || r.mpos < -1 || r.mpos >= INT32_MAX)
        return "bad position";
    int64 core = static_cast<int64>(r.qnameLen) + 4 * static_cast<int64>(r.nCigar) +
                 (static_cast<int64>(r.seqLen) + 1) / 2 + r.seqLen;
    if (core + r.auxLen != r.dataLen)
        return "bad lengths";
    // Summed in 64 bits: 65535 operations of up to 2^28 - 1 bases each
    // overflow 32, and the end must stay a position.
    int64 queryLen = 0, refLen = 0;
    bool back = false;
    const CigarWord* cig = r.cigar();
    for (int k = 0; k < r.nCigar; ++k) {
        int op = cigarOpOf(cig[k]);
        if (op > CIGAR_BACK)
            return "bad CIGAR operation";
        back |= op == CIGAR_BACK;
        int consumes = cigarConsumes(op);
        if (consumes & 1)
            queryLen += cigarLenOf(cig[k]);
        if (consumes & 2)
            refLen += cigarLenOf(cig[k]);
    }
    if (r.nCigar && r.seqLen && queryLen != r.seqLen)
        return "CIGAR and sequence lengths differ";
    if (r.pos + refLen > INT32_MAX)
        return "bad position";
    // Only the format's type letters: a field of another type would be
    // copied to outputs that other readers refuse. Offsets into the aux
    // bytes: a fixed-size value that runs past them ends the walk, and the
    // walk must end exactly at their end.
    const uint8_t* a = r.aux();
    size_t n = static_cast<size_t>(r.auxLen), i = 0;
    while (i + 3 <= n) {
        const uint8_t* field = a + i;
        if (!readGroupSeen && loadLE16(field) == ('R' | 'G' << 8))
            readGroupSeen = field + 2;
        uint8_t type = field[2];
        i += 3;
        if (uint8_t size = kAuxTypes.size[type]) {
            i += size;
            continue;
        }
        if (type == 'Z' || type == 'H') {
            i = textEnd(a, i, n);
            if (i == n)
                return "unterminated aux text";
            ++i;
            continue;
        }
        if (type != 'B')
            return "bad aux type";
        if (n - i < 5)
            return "bad aux data";
        int elementSize = auxValueSize(a[i]);
        if (!elementSize)
            return "bad aux array type";
        uint64_t size = 5 + static_cast<uint64_t>(loadLE32(a + i + 1)) * static_cast<uint64_t>(elementSize);
        if (size > n - i)
            return "bad aux data";
        i += size;
    }
    if (i != n)
        return "bad aux data";
    // A CIGAR too long for the record stands in its CG field.
    if (r.nCigar == 2) {
        if (const char* bad = r.checkLongCigar())
            return bad;
    }
    if (readGroup)
        *readGroup = readGroupSeen;
    // A back step moves the end by the reference its bases spanned: the
    // full walk finds it.
    if (end)
        *end = !r.nCigar ? r.pos + 1 : back ? r.endPos() : static_cast<int32>(r.pos + refLen);
    return nullptr;
}

}  // namespace recordcheck

#endif
