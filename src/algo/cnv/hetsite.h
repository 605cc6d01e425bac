#ifndef ALGO_CNV_HETSITE_H
#define ALGO_CNV_HETSITE_H

// The heterozygous sites of TNcnv: the per-position test that picks them
// from the normal's base counts, and the .het text files that carry the
// reference and alternate counts of a sample's sites ("CONTIG\tPOSITION\t
// REF_COUNT\tALT_COUNT" then one line per site, 1-based positions).

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/reference/interval.h"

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

// Writes a .het file, staged like every output of a run (it appears when
// the run succeeds, and a failed run leaves none): 0, or the error number
// when it cannot be created or written completely (nothing is left then).
int writeHetFile(const std::string& path, const std::vector<HetSite>& sites);

// A tumor pileup file, as TNcnv writes it, with its sites in reference
// order (the order of `contigs`, then position). Lines beginning with
// "CONTIG" or "#" or a NUL byte are skipped; fields are split at runs of
// tabs, and fields after the fourth are left alone; the position and the
// counts are whole decimal numbers ("010" is 10). Throws std::invalid_argument "Failed to open tumor pileup
// file." with the file and the reason, and std::runtime_error "Ill-formed
// tumor pileup file." with the file, the line and the problem: fewer than
// four fields (a blank line between sites too; blank lines at the end are
// skipped), a contig the reference lacks, a position
// below 1 or past its contig's end, a count that is no whole number from 0
// to 2^31-1, a site without reads (it would give the allele fraction no
// value), and a site given twice.
std::vector<HetSite> readTumorPileupFile(const std::string& path, const std::vector<Contig>& contigs);

// The same over the text of a whole file, `name` naming it in messages.
std::vector<HetSite> parseTumorPileup(const std::string& text, const std::vector<Contig>& contigs,
                                      const std::string& name = "the pileup");

#endif
