#ifndef ALGO_ONCO_ONCOCALLSTEP_H
#define ALGO_ONCO_ONCOCALLSTEP_H

// The pieces of RAzizazuvizu's call step that stand on their own: the clip
// status bits, the pair-HMM's read selection and the error filter rules, the
// name links of quality-trimmed clips, and the alleles of one locus (the
// common-span ALTs of its events, the haplotypes of each allele, and the
// clip x allele likelihoods from the clip x haplotype matrix).

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/varmap.h"
#include "readdata/reads/readclip.h"
#include "readdata/vcf/allele.h"

// The status word of a clip in the call step: bits 0x1 and 0x2 per region,
// the others per locus.
enum OncoClipStatus {
    CLIP_PASS_BASE_FILTER = 0x1,   // selected for the pair-HMM
    CLIP_PASS_ERROR_FILTER = 0x2,  // some haplotype explains it
    CLIP_ALLELE_OVERLAP = 0x4,     // reaches the locus window
    CLIP_ALLELE_PASS_DOWNSAMPLE = 0x8,
    CLIP_ALLELE_PASS_OVERLAP = 0x40,
    CLIP_ALLELE_ANNOTATE = 0x80,
};

// Whether the pair-HMM scores `clip`: 30 bases or more, and unless it is a
// normal clip, mapping quality at least `minMapQual` and a mate on the
// same contig.
bool oncoClipSelected(const ReadClip& clip, bool normal, int minMapQual);

// The lowest likelihood that explains a clip of `length` bases:
// -4 x min(ceil(0.02 x length), maxErrors).
double oncoErrorLimit(int length, double maxErrors);

// mates[i]: the clip of the same read name, -1 when none; the second and
// later clips of a name point at the first, the first at the last.
void linkClipsByName(const std::vector<ReadClip>& clips, std::vector<int>& mates);

// The alleles of one locus, rebuilt at every locus of a region.
class OncoLocusAlleles {
public:
    // Sizes the arena of the padded ALTs for the loci of `variants` in
    // [start, end) and clears the haplotype bits for `nHaps` haplotypes.
    void beginRegion(const VarMap& variants, Locus start, Locus end, size_t nHaps);
    // The bytes the padded ALTs of those loci take.
    static size_t paddedBytes(const VarMap& variants, Locus start, Locus end);

    // Locus L's alleles from its events (their ALT views are rewritten to
    // the padded forms, aux the count of reference bases appended), the
    // clips' CLIP_ALLELE_OVERLAP, and the clip x allele matrix from the
    // clip x haplotype one. `refAtLocus` gives a given allele (haplotype -1)
    // its REF bases; with `givenSource` an ALT only haplotypes carry is
    // dropped. True when some clip reaches the locus window.
    bool build(Locus L, const std::vector<ReadClip>& clips, size_t nHaps, std::vector<VarMapEntry>& events,
               bool givenSource, const char* refAtLocus, const std::vector<double>& hapLikelihoods,
               std::vector<int>& clipstatus);
    // With the debug bit 0x100: the locus's alleles and haplotype lists.
    void trace(FILE* out, Locus L) const;

    size_t alleleCount() const { return altList.size() + 1; }

    int maxRefLen = 0;
    Allele longestRef;
    // ALT k is allele k + 1; the event that first gave it.
    std::vector<Allele> altList;
    std::vector<const VarMapEntry*> altEvents;
    // Per allele, the haplotypes carrying it (allele 0: those with no ALT
    // event at the locus, ascending).
    std::vector<std::vector<int>> alleleHaps;
    // (text, allele index): the longest REF first, then the ALTs in byte
    // order.
    std::vector<std::pair<std::string, int>> sortedAlleles;
    // nClips x alleleCount(), row-major by clip; NaN where the clip gives
    // no likelihood here.
    std::vector<double> likelihoods;

private:
    std::vector<char> arena_;
    size_t arenaUsed_ = 0;
    std::vector<uint8_t> hapBits_;
};

#endif
