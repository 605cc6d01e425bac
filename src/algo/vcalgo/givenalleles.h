#ifndef ALGO_VCALGO_GIVENALLELES_H
#define ALGO_VCALGO_GIVENALLELES_H

// The alleles of a given-alleles VCF record as the callers take them: which
// ALTs can be genotyped, and REF and ALTs cut to their minimal
// representation. Used by every caller's `--given`.

#include <cstdint>
#include <vector>

#include "readdata/vcf/allele.h"

// False for an empty or symbolic ALT, "*", and an ALT holding anything but
// A, C, G, T and N (upper case).
bool usableGivenAlt(const Allele& alt);

// Drops the ALTs equal to REF or to an earlier ALT (bases compared as they
// are: the callers upper-case them first), so no allele is genotyped or
// written twice.
void dropRepeatedGivenAlts(const Allele& ref, std::vector<Allele>& alts);

// Cuts the longest common suffix of REF and every ALT, then the longest
// common prefix (moving `pos` on by its length), each only while every
// allele keeps at least one base. `alts` must not be empty.
void trimGivenAlleles(Allele& ref, std::vector<Allele>& alts, uint32_t& pos);

#endif
