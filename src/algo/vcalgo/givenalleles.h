#ifndef ALGO_VCALGO_GIVENALLELES_H
#define ALGO_VCALGO_GIVENALLELES_H

// The alleles of a given-alleles VCF record as the callers take them: which
// ALTs can be genotyped, and REF and ALTs cut to their minimal
// representation. Used by every caller's `--given`.

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/vcf/allele.h"

// False for an empty or symbolic ALT, "*", and an ALT holding anything but
// A, C, G, T and N (upper case).
bool usableGivenAlt(const Allele& alt);

// False when a base of REF (at 0-based `pos`) that lies in the reference
// window [windowStart, windowEnd) of `window` differs from it, upper case
// against upper case; N or any other letter but A, C, G and T on either
// side matches every base, and a symbolic REF matches.
bool givenRefMatches(const Allele& ref, uint32_t pos, const char* window, uint32_t windowStart, uint32_t windowEnd);

// Throws std::runtime_error: the given-alleles file `path` has a record at
// `contig`:`pos` (0-based) whose REF is not the reference's.
[[noreturn]] void throwGivenRefMismatch(const std::string& algo, const std::string& path, const char* contig,
                                        uint32_t pos, const Allele& ref);

// Drops the ALTs equal to REF or to an earlier ALT (bases compared as they
// are: the callers upper-case them first), so no allele is genotyped or
// written twice.
void dropRepeatedGivenAlts(const Allele& ref, std::vector<Allele>& alts);

// Records of a given-alleles file of one kind that the callers leave out:
// how many, and the first one's line number and text (CHROM:POS REF, then
// the ALT or the FILTER that leaves it out).
struct GivenRecordsLeftOut {
    uint64_t count = 0;
    uint64_t firstLine = 0;
    std::string first;
};

// The records of a given-alleles file no caller calls: those without an
// ALT of bases ("*", a symbolic allele, a breakend) and those whose FILTER
// is neither PASS nor ".".
struct GivenRecordsNotCalled {
    GivenRecordsLeftOut noAlt, filtered;
};

// Reads the given-alleles file `path` (plain or compressed) once and counts
// the records no caller calls. Throws std::invalid_argument, with `algo` in
// front, when the file cannot be opened or read.
GivenRecordsNotCalled countGivenRecordsNotCalled(const std::string& algo, const std::string& path);

// When `records` holds any: the warning "ALGO: --given PATH: N records WHAT
// and are not called; the first is line L (TEXT)" on standard error.
void warnGivenRecordsNotCalled(const std::string& algo, const std::string& path, const GivenRecordsLeftOut& records,
                               const char* what);

// Cuts the longest common suffix of REF and every ALT, then the longest
// common prefix (moving `pos` on by its length), each only while every
// allele keeps at least one base. `alts` must not be empty.
void trimGivenAlleles(Allele& ref, std::vector<Allele>& alts, uint32_t& pos);

#endif
