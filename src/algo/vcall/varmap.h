#ifndef ALGO_VCALL_VARMAP_H
#define ALGO_VCALL_VARMAP_H

// The candidate alleles of one active region by position, as the haplotype
// callers (germline and tumor/normal) build them from given-alleles records
// and from their haplotypes' events, and the given-allele steps they share:
// the usable alleles of the given records inside a region, and one
// haplotype per given ALT spliced into the region's reference window.

#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "readdata/reference/interval.h"
#include "readdata/vcf/allele.h"

class VCFCache;
struct VCFLine;

// One candidate allele of a region. The ALT's aux holds how its site allele
// is built, later its padding count.
struct VarMapEntry {
    int haplotype;  // index in the region's haplotype list, -1 for a given allele
    Allele ref;
    Allele alt;
};
typedef std::map<Locus, std::vector<VarMapEntry>> VarMap;

// Adds to `map` the alleles of the records of `given` starting inside
// `active` whose FILTER is "." or "PASS": the usable ALTs (upper-cased, each
// once, none equal to REF) with REF and ALTs cut to their minimal form and
// the position moved with them, kept while position + REF length stays
// within the window's end and some ALT differs from REF; a record without a
// usable ALT gives its first REF base and an empty ALT. The bases live in
// `text`. A REF the reference window (refBases from windowStart) does not
// hold throws (throwGivenRefMismatch). With `advance` the reader is first
// advanced to `active`. False when `map` stays empty. The positions (as
// written) of records left out because their REF reaches past the window
// are appended to `tooLong` when given.
bool collectGivenAlleles(VCFCache& given, bool advance, const Interval& active, Locus windowStart, Locus windowEnd,
                         const char* refBases, size_t refLength, const std::string& algoName,
                         std::vector<VCFLine*>& lines, std::list<std::string>& text, VarMap& map,
                         std::vector<Locus>* tooLong = nullptr);

// One haplotype per given ALT of `map` whose REF lies inside the reference
// haplotype `ref` (window [window.start, + ref.len), located at contig index
// `contigIndex`): the reference with the ALT in place of REF, with its CIGAR
// (M, or M I M, or M D M), owned by the caller; and the event each stands
// for. An entry without an ALT gives no haplotype, and a deletion event of
// its REF only with `emptyAltEvents`.
void spliceGivenAlleles(const Haplotype& ref, const Interval& window, int contigIndex, const VarMap& map,
                        bool emptyAltEvents, std::vector<Haplotype*>& haplotypes, std::vector<Event>& events);

#endif
