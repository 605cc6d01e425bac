#ifndef READDATA_ALLELE_H
#define READDATA_ALLELE_H

#include <cstddef>
#include <cstdint>

// A REF or ALT allele as a borrowed run of bases. The bases usually live in
// the reference, a haplotype or a string literal; the allele never owns them.
// aux counts reference bases appended to an ALT when it is printed, so that
// an ALT keeps only its own bases when the REF was lengthened for another
// allele at the same position.
struct Allele {
    const char* bases;
    int32_t length;
    int32_t aux;

    constexpr Allele();
    constexpr Allele(const char* b, int32_t len, int32_t a = 0) : bases(b), length(len), aux(a) {}

    // One byte below 32 that names an entry of SymbolicAlleleTable.
    bool isSymbolic() const;
    // The printed name of a symbolic allele, null for any other allele.
    const char* symbolicName() const;
};

// Printed names of symbolic alleles, indexed by their code byte; entries
// without a symbolic allele are null.
extern const char* const SymbolicAlleleTable[32];

// Persistent code bytes: the byte for code i sits at offset i.
extern const char SymbolicAlleleCodes[32];

// An empty allele points at the zero byte of code 0.
constexpr Allele::Allele() : bases(SymbolicAlleleCodes), length(0), aux(0) {}

enum SymbolicAlleleCode {
    SpanDelCode = 4,
    NonRefCode = 14
};

// The code byte of the symbolic allele named by exactly `length` bytes of
// `text`, or a pointer to a zero byte when there is none. The caller builds
// the allele as {pointer, 1, 0}.
const char* symbolicAlleleCode(const char* text, size_t length);

extern const Allele NonRefAllele;   // "<NON_REF>"
extern const Allele SpanDelAllele;  // "*"
extern const Allele EmptyAllele;    // no bases

#endif
