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
#include <string_view>
#include <utility>
#include <vector>

#include "algo/onco/razizazuvizu/oncofilters.h"
#include "algo/vcall/varmap.h"
#include "readdata/reads/readclip.h"
#include "readdata/vcf/allele.h"
#include "readdata/vcf/vcfrecord.h"

// The indexes of the best and the second of `n` values, walking from index
// 0: a value becomes the best when it exceeds the best so far by more than
// `tolerance` (the old best becomes the second), else the second when there
// is none yet or it exceeds the second by more than `tolerance`; ties go to
// the lower index. -1 where there are fewer values.
inline void pickBestTwo(const double* v, int n, double tolerance, int& best, int& second)
{
    best = second = -1;
    for (int k = 0; k < n; ++k) {
        if (best < 0) {
            best = k;
        } else if (v[k] - v[best] > tolerance) {
            second = best;
            best = k;
        } else if (second < 0 || v[k] - v[second] > tolerance) {
            second = k;
        }
    }
}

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

// min(total - largest count, total - 2 x second-largest count): 0 for a
// pure or a balanced two-allele pileup, larger when less clean.
int alleleCountScore(const std::vector<int>& counts, int total);

// ((state + 1) x 32719 + 3) mod 32749 mod remaining in 32-bit signed
// arithmetic with wrap-around and truncating remainders (a draw may be
// negative).
int32_t nextDownsampleDraw(int32_t state, int32_t remaining);

// The clip x allele matrix of a locus with the clips' samples, as the
// per-locus read filters see it.
struct OncoLocusReads {
    const std::vector<ReadClip>* clips;
    const std::vector<double>* likelihoods;  // nClips x nAllele
    size_t nAllele;
    const std::vector<uint8_t>* tumor;  // per clip: of the tumor sample
};

// Takes `fraction` of the confidently assigned eligible clips (status
// holding all of `mask`) of one sample (the tumor's with `tumor`) away so
// that the remaining allele counts look as clean as possible; the kept ones
// get CLIP_ALLELE_PASS_DOWNSAMPLE. `mode` 0 removes the first clips of an
// allele, any other the draws of nextDownsampleDraw. Returns the number of
// clips removed.
int contaminationDownsample(const OncoLocusReads& reads, std::vector<int>& clipstatus, int mask, bool tumor,
                            double fraction, const std::vector<std::pair<std::string, int>>& sortedAlleles, int mode,
                            FILE* trace);

// One read of an overlapping mate pair counts at locus L: the clips that
// count get CLIP_ALLELE_PASS_OVERLAP. `mates` is rewritten (two-way links,
// clips seen without a mate pointing at themselves).
void removeOverlappingMates(Locus L, const OncoLocusReads& reads, std::vector<int>& mates,
                            std::vector<int>& clipstatus);

// The smallest i from 1 to n / 2 dividing n with `bases` periodic of period
// i; n when there is none.
int smallestRepeatUnit(const char* bases, int n);

// The short tandem repeat an indel changes: its unit (a view of the REF's
// or the ALT's bases) and the unit counts of the reference run before and
// after.
struct OncoRepeat {
    int unitLength = 0;
    std::string_view unit;
    int refCount = 0;
    int altCount = 0;
    bool written = false;  // both counts non-zero: RU, STR and RPA are written
};

// From the longest REF and the called ALT in its padded form, the reference
// haplotype (`hapLength` bases) and `p`, the offset in it of the base after
// the locus.
OncoRepeat shortTandemRepeat(const Allele& ref, const Allele& alt, const char* hapBases, int64_t hapLength, int64_t p);

// The record's REF and ALT for a called allele at L: the event's own REF
// and the allele, or, for an allele padded to the locus's longest REF
// (`aux` bases of padding), the reference from L and both without the
// padding. `refAtL` points at the reference base of L.
void setCalledAlleles(VCFRecord& rec, const VarMapEntry& event, const Allele& called, const char* refAtL,
                      int maxRefLen);

// What a call keeps beside its record until the region's records are
// finished.
struct OncoCallInfo {
    double tumorAF = 0;
    int normalAltCount = 0;
    double normalAF = 0;
    int normalAltQualSum = 0;
    int repeatUnitLength = 0;
    int refRepeats = 0;
    int altRepeats = 0;
    // Position in read: median left, median right, MAD left, MAD right; -1
    // when not computed.
    double pir[4] = {-1, -1, -1, -1};
    OncoFilterSet filters;
    // The call's LODs and, when the strand test ran, its per-strand TLODs
    // and powers (forward, reverse), held until INFO takes them.
    double nlod = 0;
    double tlod = 0;
    bool strandTested = false;
    double strandLod[2] = {0, 0};
    double strandPower[2] = {0, 0};
};

// The region's calls, in locus order, finished: ECNT, MIN_ED and MAX_ED
// ("." for one call), the multi-event filters (unless `detectPon`), and the
// FILTER column from each call's set ("PASS" when empty).
void finishRegionCalls(std::vector<VCFRecord>& records, std::vector<OncoCallInfo>& infos, bool detectPon);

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
