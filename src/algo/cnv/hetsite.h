#ifndef ALGO_CNV_HETSITE_H
#define ALGO_CNV_HETSITE_H

// The heterozygous sites of TNcnv: the per-position test that picks them
// from the normal's base counts, and the .het text files that carry the
// reference and alternate counts of a sample's sites ("CONTIG\tPOSITION\t
// REF_COUNT\tALT_COUNT" then one line per site, 1-based positions).

#include <cstdint>
#include <string>
#include <vector>

struct HetSite {
    std::string contig;
    uint32_t position;  // 0-based
    int32_t refCount;
    int32_t altCount;
};

// Base counts of one position: slots A, C, G, T, N.
enum {
    HET_SLOTS = 5,
    HET_N_SLOT = 4
};

// The binomial test of a normal position: n A/C/G/T reads, `max` the largest
// slot (N included). False when one base has them all, when there are none,
// and when the N slot is larger than every base could be (n < max: the test
// has no valid argument there). Otherwise heterozygous when twice the
// chance of at most n - max minor reads of a fair coin exceeds pThresh.
bool isHeterozygousSite(int64_t n, int64_t max, double pThresh);

// The reference and alternate counts of one position: (0, 0) below
// minRawReads reads (N included) or, with `test`, where the position is not
// heterozygous; else the reference base's slot and the other A/C/G/T reads.
// `refSlot` is the reference base's slot (HET_N_SLOT for any other letter).
void hetSiteCounts(const int32_t* counts, int refSlot, bool test, int minRawReads, double pThresh, int32_t* ref,
                   int32_t* alt);

// Writes a .het file; false (errno set) when it cannot be created or
// written completely.
bool writeHetFile(const std::string& path, const std::vector<HetSite>& sites);

// A tumor pileup file, as TNcnv writes it, in file order. Lines beginning
// with "CONTIG" or "#" and empty lines are skipped; fields are split at runs
// of tabs; the position is read like strtoul with base 0, the counts as
// decimal numbers. Throws std::invalid_argument "Failed to open tumor
// pileup file." when it cannot be opened, std::runtime_error "Ill-formed
// tumor pileup file." for a line of fewer than four fields, a blank line, a
// position below 1 or above 32 bits, negative counts or a site with no
// counts at all (it would give the allele fraction no value), and
// std::invalid_argument / std::out_of_range "stoul" for a position without
// digits or beyond the unsigned range.
std::vector<HetSite> readTumorPileupFile(const char* path);

// The same over the text of a whole file (the fuzz target's door).
std::vector<HetSite> parseTumorPileup(const std::string& text);

#endif
