#ifndef BASE_BASECODES_H
#define BASE_BASECODES_H

// The two-bit code of a nucleotide letter, shared by the assemblers and the
// genotypers: 'A' or 'a' 0, 'C' or 'c' 1, 'G' or 'g' 2, 'T' or 't' 3, and 4
// for every other byte ('N' included). The table is a constant, so it is
// ready before `main` and never written.

#include "base/types.h"

extern const uint8* const baseCodes;  // 256 entries

inline int baseCode(char c)
{
    return baseCodes[static_cast<unsigned char>(c)];
}

// A, C, G or T in either case; ambiguous letters such as N are not plain.
inline bool isPlainBase(char c)
{
    return baseCodes[static_cast<unsigned char>(c)] < 4;
}

#endif
