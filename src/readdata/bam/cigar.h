#ifndef READDATA_CIGAR_H
#define READDATA_CIGAR_H

// The CIGAR vocabulary shared by BAM records, reads and the aligners: the
// operation codes, the BAM encoding of one operation in a 32-bit word
// (length << 4 | op), what each operation consumes, and the text form.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/types.h"

// CIGAR operation codes: positions in "MIDNSHP=XB" (B steps backwards).
enum CigarOp {
    CIGAR_MATCH = 0,
    CIGAR_INS = 1,
    CIGAR_DEL = 2,
    CIGAR_SKIP = 3,
    CIGAR_SOFT = 4,
    CIGAR_HARD = 5,
    CIGAR_PAD = 6,
    CIGAR_EQUAL = 7,
    CIGAR_DIFF = 8,
    CIGAR_BACK = 9,
};

// One operation as a BAM record stores it. The words follow the read name,
// so they sit at any byte offset: this type tells the compiler so, and its
// loads and stores are the plain unaligned moves of x86-64 and arm64.
typedef uint32 CigarWord __attribute__((aligned(1)));

// A CIGAR as BAM-encoded operations.
typedef std::vector<uint32> Cigar;

// Letter -> CIGAR operation code, -1 for a byte that is not an operation.
extern const int8_t* const cigarCodeOf;  // 128 entries

inline int cigarOpOf(uint32 word)
{
    return word & 0xf;
}
inline uint32 cigarLenOf(uint32 word)
{
    return word >> 4;
}
inline uint32 makeCigarWord(int op, uint32 length)
{
    return length << 4 | static_cast<uint32>(op);
}
// The operation's letter; '?' for a code past "MIDNSHP=XB".
inline char cigarLetter(int op)
{
    return op >= 0 && op < 10 ? "MIDNSHP=XB"[op] : '?';
}
// Bit 0: consumes the read; bit 1: consumes the reference.
inline int cigarConsumes(int op)
{
    return (0x3C1A7 >> (op << 1)) & 3;
}
inline bool consumesRead(int op)
{
    return cigarConsumes(op) & 1;
}
inline bool consumesRef(int op)
{
    return cigarConsumes(op) & 2;
}

// "10M1I5M" form of `count` words; an unknown operation code prints '?'.
std::string cigarToString(const CigarWord* words, size_t count);
inline std::string cigarToString(const Cigar& cigar)
{
    return cigarToString(cigar.data(), cigar.size());
}

#endif
