#ifndef ALGO_VCALGO_VARIANTSITE_H
#define ALGO_VCALGO_VARIANTSITE_H

// One called site as it travels from genotyping to the record writer: the
// alleles, the per-sample likelihoods, the reads behind them, and what the
// FORMAT writer leaves for the annotators. Every pointer is borrowed from the
// caller and valid only while the site is written.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <vector>

#include "algo/vcalgo/site/allelecountresult.h"
#include "algo/vcalgo/site/genotypelikelihoods.h"
#include "readdata/vcf/allele.h"

class Read;
struct ReadClip;
class VCFHeader;
class VCFRecord;
struct AlgoSettings;
typedef AlgoSettings EngineContext;

// Bits of variantTypeMask; also the values of the callers' variant-type
// selection, so they are fixed.
enum VariantTypeBits {
    VARIANT_SNP = 1,
    VARIANT_INDEL = 2,
    VARIANT_MNP = 4,
    VARIANT_SYMBOLIC = 8,  // breakend written with a dot
};

int variantTypeMask(const Allele& ref, const std::vector<Allele>& alts);

// The reads of a site's read clips, in the order of the allele-likelihood
// rows. A view over any array of records whose first field is the Read
// pointer (the read clips of the callers), so the site code needs nothing
// else of a clip and copies nothing.
struct ReadClipView {
    const void* data = nullptr;
    size_t stride = 0;
    size_t count = 0;
    bool readClips = false;  // the records are ReadClips (clip offsets, mates)

    ReadClipView() = default;
    ReadClipView(const void* d, size_t s, size_t n, bool clips = false) : data(d), stride(s), count(n), readClips(clips)
    {}
    template <class Clip>
    static ReadClipView of(const std::vector<Clip>& clips)
    {
        return ReadClipView(clips.data(), sizeof(Clip), clips.size());
    }
    static ReadClipView of(const std::vector<ReadClip>& clips);

    size_t size() const { return count; }
    const Read* read(size_t j) const
    {
        const Read* r;
        std::memcpy(&r, static_cast<const char*>(data) + j * stride, sizeof r);
        return r;
    }
    // The clip of record j when the records are ReadClips, else null.
    const ReadClip* clip(size_t j) const
    {
        return readClips ? reinterpret_cast<const ReadClip*>(static_cast<const char*>(data) + j * stride) : nullptr;
    }
};

// The index, in the output header's sample list, of the sample of a read's
// read group (0 for a read without one). Tests may install their own lookup.
typedef int (*ReadSampleIndexFn)(const Read& read);
int readGroupSampleIndex(const Read& read);
extern ReadSampleIndexFn readSampleIndexFn;
inline int readSampleIndex(const Read& read)
{
    return readSampleIndexFn(read);
}

struct VariantSite {
    int pos = 0;  // 0-based position of the first REF base
    const Allele* ref = nullptr;
    std::vector<Allele>* alts = nullptr;  // dropped ALTs have length 0
    double qual = std::numeric_limits<double>::quiet_NaN();
    std::vector<GenotypeLikelihoods>* gls = nullptr;  // one per header sample
    const std::list<Read*>* pileup = nullptr;         // sorted by start, or null
    const ReadClipView* readClips = nullptr;          // or null
    // One row of (ALTs + 1) log10 likelihoods per read clip, REF first; a row
    // whose first value is NaN is not informative.
    const double* alleleLikelihoods = nullptr;
    int typeMask = 0;
    // Filled by writeFormatFields: per sample the copies of every allele of the
    // called genotype (REF first, dropped ALTs included), empty for no-calls.
    std::vector<std::vector<int>> calledGenotypes;
    double gqMean = std::numeric_limits<double>::quiet_NaN();
    double gqStd = std::numeric_limits<double>::quiet_NaN();
    const AlleleCountResult* acResult = nullptr;
    const VCFHeader* header = nullptr;
    const EngineContext* context = nullptr;

    size_t numAlts() const { return alts ? alts->size() : 0; }
    // REF and every ALT of non-zero length are kept.
    bool isKept(size_t allele) const { return allele == 0 || (*alts)[allele - 1].length != 0; }
    size_t numSamples() const;
    bool hasData(size_t sample) const
    {
        return gls && sample < gls->size() && !(*gls)[sample].log10Likelihoods.empty();
    }
    const double* likelihoodRow(size_t clip) const { return alleleLikelihoods + clip * (numAlts() + 1); }

    // CHROM, POS, end, REF, the kept ALTs, QUAL and, for breakends, SVTYPE.
    void writeSiteFields(VCFRecord& record) const;
    // GT, GQ, PL, AD, DP (and PGT in joint genotyping) of every header sample;
    // stores the called genotypes and the GQ statistics, and empties the
    // likelihoods of samples it finds uninformative.
    void writeFormatFields(VCFRecord& record);
    // Forgets what writeFormatFields left for the annotators.
    void clearCalls() { calledGenotypes.clear(); }
};

// The allele (0 = REF) with the highest value of a read's likelihood row
// among the kept alleles, and its margin over the second; -1 for a row that
// starts with NaN (margin untouched).
int bestKeptAllele(const std::vector<Allele>& alts, const double* row, double* margin);
// The same over all alleles; -1 when the winner is a dropped ALT.
int bestAlleleIfKept(const std::vector<Allele>& alts, const double* row, double* margin);
// Narrows [start, end) to the read and, for a short-insert pair on opposite
// strands, to the sequenced fragment, so adapter read-through is not counted.
void clipToFragment(const Read* read, uint32_t* start, uint32_t* end);
// The read's base at a reference position (with its quality when asked for),
// or 0 inside a deletion, a clip, or outside the fragment.
char readBaseAt(const Read& read, uint32_t pos, uint8_t* qual = nullptr);

#endif
