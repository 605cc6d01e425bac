#ifndef ALGO_ONCO_AREAINFO_H
#define ALGO_ONCO_AREAINFO_H

// How well a region's scored clips are explained by its haplotypes: the
// counts, the entropy of the clips over the haplotypes and the phase span
// of the region's calls, one row of the area-information table (and, for
// the tumor and normal clips apart, the HENTROPY of the region's calls).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct OncoAreaInfo {
    int tot_read_cnt = 0;      // scored clips of the samples taken
    int poor_read_cnt = 0;     // of these, the ones no haplotype explains
    int diploid_read_cnt = 0;  // on the two most-supported haplotypes
    int hap_cnt = 0;
    int phase_span = 0;  // of the region's calls, set by the caller
    double entropy = 0;  // natural logarithm; every poor clip a class of its own
    bool valid = false;
};

// Fills `info` from the clips of the tumor (tumor[r] non-zero) and/or the
// other sample: each scored clip (first likelihood not NaN) counts, each
// one passing the error filter goes to its best haplotype, walking
// `hapOrder` (best assembly score first; a later haplotype must win by
// more than 1e-6). `likelihoods` is nClips x nHaps, row-major. False, and
// `info` left as it was, when no clip counted. `support` receives the
// clips per haplotype.
bool calcAreaInfo(const std::vector<int>& hapOrder, size_t nHaps, const std::vector<double>& likelihoods,
                  const std::vector<int>& clipstatus, const std::vector<uint8_t>& tumor, bool includeTumor,
                  bool includeNormal, std::vector<int>& support, OncoAreaInfo& info);

// The table row of a region: 1-based start, exclusive end, the counts,
// their ratios and the entropy ("%f"), the haplotypes and the phase span.
void appendAreaInfoRow(std::string& out, const char* contig, int64_t start, int64_t end, const OncoAreaInfo& info);

#endif
