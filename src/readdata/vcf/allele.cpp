/*
 * Represents symbolic alleles as single code bytes below 32, so that they fit the same
 * pointer-and-length form as ordinary bases. symbolicAlleleCode turns a name into a pointer to its
 * byte, and symbolicName goes back through the table indexed by that byte.
 */
#include "readdata/vcf/allele.h"

#include <cstring>

const char SymbolicAlleleCodes[32] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                      13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25};

const char* const SymbolicAlleleTable[32] = {
    nullptr, nullptr, nullptr, nullptr, "<*:DEL>", nullptr, nullptr,     nullptr,
    nullptr, nullptr, nullptr, nullptr, nullptr,   nullptr, "<NON_REF>", nullptr,
};

// Constant-initialised, so other static initialisers may read these.
const Allele NonRefAllele(SymbolicAlleleCodes + NonRefCode, 1, 0);
const Allele SpanDelAllele("*", 1, 0);
const Allele EmptyAllele(SymbolicAlleleCodes, 0, 0);

bool Allele::isSymbolic() const
{
    return symbolicName() != nullptr;
}

const char* Allele::symbolicName() const
{
    if (length != 1)
        return nullptr;
    // Where char is signed, a byte of 128 or more would otherwise become a negative index; letters
    // such as 'A' (65) give null.
    unsigned char code = static_cast<unsigned char>(bases[0]);
    return code < 32 ? SymbolicAlleleTable[code] : nullptr;
}

const char* symbolicAlleleCode(const char* text, size_t length)
{
    for (int code = 0; code < 32; ++code) {
        const char* name = SymbolicAlleleTable[code];
        if (name && std::strlen(name) == length && std::memcmp(name, text, length) == 0)
            return SymbolicAlleleCodes + code;
    }
    return SymbolicAlleleCodes;  // offset 0 holds a zero byte
}
