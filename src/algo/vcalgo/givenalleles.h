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

// Cuts the longest common suffix of REF and every ALT, then the longest
// common prefix (moving `pos` on by its length), each only while every
// allele keeps at least one base. `alts` must not be empty.
void trimGivenAlleles(Allele& ref, std::vector<Allele>& alts, uint32_t& pos);

#endif
