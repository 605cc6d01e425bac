/*
 * Compares ALT with REF reads by Wilcoxon rank-sum tests on base quality, mapping quality, read
 * position and clipping. annotate empties the per-thread scratch lists, numbers the kept alleles,
 * and fills a RankSumTally from read clips or a pileup; with neither, it merges the raw histograms
 * already in the record. The lists then become site-wide z-scores through rankSum. The per-allele
 * histograms are written raw in gVCF mode, so that a later joint run can merge them, and otherwise
 * become one z-score per ALT.
 */
#include "algo/annotator/annotator/ranksumannotator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "algo/annotator/annotator/rawdata.h"
#include "base/numeric.h"
#include "readdata/reads/read.h"
#include "readdata/reads/readclip.h"
#include "readdata/vcf/vcfrecord.h"

const AnnotationKeyDef RankSumAnnotator::keyTable[] = {
    {1, "BaseQRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "ClippingRankSum", "1", "Float",
     "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref number of hard clipped bases\""},
    {1, "MQRankSum", "1", "Float", "\"Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "ReadPosRankSum", "1", "Float", "\"Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "ReadPosEndDist", "1", "Float", "\"Mean distance from either end of read\""},
    {1, "NBQ", "1", "Float", "\"Mean Neighboring Base Quality, includes 5bp on both sides\""},
    {1, "AS_BaseQRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_MQRankSum", "A", "Float",
     "\"Allele-specific Z-score From Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_ReadPosRankSum", "A", "Float",
     "\"Allele-specific Z-score from Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {1, "AS_RAW_BaseQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt Vs. Ref base qualities\""},
    {1, "AS_RAW_MQRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read mapping qualities\""},
    {1, "AS_RAW_ReadPosRankSum", "1", "String",
     "\"Allele-specific raw data for Wilcoxon rank sum test of Alt vs. Ref read position bias\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// The rank-sum test of two samples given as tie groups; exact results of
// small samples (every arrangement enumerated) are kept per thread.
double cachedRankSum(int n1, int n2, const std::vector<std::pair<int, int>>& groups)
{
    // An empty side, or more than nine values on either side, bypasses the cache.
    if (n1 == 0 || n2 == 0 || n1 > 9 || n2 > 9)
        return rankSumTest(0, n1, n2, groups);
    thread_local std::map<std::vector<int>, double> cache;
    thread_local std::vector<int> key;
    key.clear();
    key.push_back(n1);
    key.push_back(n2);
    // The key holds only group sizes, because a rank test depends on order and ties and not on the
    // values themselves. ALT 20, 30 against REF 30 gives the key 2, 1, 1, 0, 1, 1.
    for (const auto& g : groups) {
        key.push_back(g.first);
        key.push_back(g.second);
    }
    auto it = cache.find(key);
    if (it != cache.end())
        return it->second;
    // Few shapes recur; a bound keeps a long run from hoarding memory.
    if (cache.size() > 100000)
        cache.clear();
    double z = rankSumTest(0, n1, n2, groups);
    cache.emplace(key, z);
    return z;
}

// z of the ALT values against the REF values; both lists get sorted.
double rankSum(std::vector<int>& alt, std::vector<int>& ref)
{
    thread_local std::vector<std::pair<int, int>> groups;
    std::sort(alt.begin(), alt.end());
    std::sort(ref.begin(), ref.end());
    groups.clear();
    size_t i = 0, j = 0;
    while (i < alt.size() || j < ref.size()) {
        // v is the smaller of the two list heads, with the end of each list checked before it is
        // read. ALT 20, 30 and REF 30, 35 give the groups (1, 0), (1, 1) and (0, 1).
        int v = j == ref.size() || (i < alt.size() && alt[i] < ref[j]) ? alt[i] : ref[j];
        int a = 0, b = 0;
        for (; i < alt.size() && alt[i] == v; ++i)
            ++a;
        for (; j < ref.size() && ref[j] == v; ++j)
            ++b;
        groups.emplace_back(a, b);
    }
    return cachedRankSum(static_cast<int>(alt.size()), static_cast<int>(ref.size()), groups);
}

// The same over two histograms (value -> count).
double rankSum(const std::map<int, int>& alt, const std::map<int, int>& ref)
{
    thread_local std::vector<int> a, b;
    a.clear();
    b.clear();
    // The histograms are expanded into plain lists. A negative count is taken as 0, since as a
    // size_t it would ask for an enormous insertion.
    for (const auto& e : alt)
        a.insert(a.end(), static_cast<size_t>(std::max(e.second, 0)), e.first);
    for (const auto& e : ref)
        b.insert(b.end(), static_cast<size_t>(std::max(e.second, 0)), e.first);
    return rankSum(a, b);
}

// Distance of a read offset to the nearer read end.
int readPosition(int offset, int length)
{
    // In a read of length 10, offset 3 gives 3, offset 5 gives 4 and offset 9 gives 0.
    return offset >= length / 2.0 ? length - offset - 1 : offset;
}

// Indices into RankScratch::alt and ref. The order must match pairKeys in annotate, and the first
// three also index the histograms and both key tables below.
enum {
    kBaseQ = 0,
    kMQ = 1,
    kReadPos = 2,
    kClipping = 3
};

// Per-thread working lists of one site.
struct RankScratch {
    std::vector<int> alt[4], ref[4];
    std::vector<int> ordinal;  // written ordinal of each allele, -1 dropped
    std::vector<int> written;  // allele of each written ordinal
    // Scratch copy of a read's qualities, used when its clip has a mate.
    std::vector<uint8_t> quals;
};

// Entry h of both tables names the same measurement, once as raw histogram and once as finished
// z-score.
const char* const kHistogramKeys[3] = {"AS_RAW_BaseQRankSum", "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum"};
const char* const kAlleleSpecificKeys[3] = {"AS_BaseQRankSum", "AS_MQRankSum", "AS_ReadPosRankSum"};

// The offset of a read at a reference position through its match (and, when
// asked, deletion) blocks; -1 when no such block holds it.
int readOffsetAt(const Read& read, uint32_t pos, bool deletions)
{
    CigarBlockIter it;
    CigarBlockIter::init(read, it, pos, pos + 1, CIGAR_CLASS_MATCH | (deletions ? CIGAR_CLASS_DEL : 0));
    if (!CigarBlockIter::next(read, it))
        return -1;
    // In a match block that starts at reference 100 and read offset 5, position 103 is read offset
    // 8. A deletion has no base of its own, so the read offset at which it sits stands in.
    return it.opClass == CIGAR_CLASS_MATCH ? static_cast<int>(pos - it.blockRefStart) + it.blockReadStart
                                           : it.blockReadStart;
}

// What the reads of one site add up to: the per-key ALT and REF lists, the
// allele-specific histograms and the two means.
struct RankSumTally {
    // A null entry in enabled marks a histogram nobody asked for; count then does nothing.
    RankSumTally(RankScratch& scratch, ASKVRawData<int, int>* const (&enabled)[3]) : s(scratch)
    {
        std::copy(enabled, enabled + 3, histograms);
    }
    void count(int h, int ordinal, int value)
    {
        if (histograms[h])
            ++histograms[h]->histograms[static_cast<size_t>(ordinal)][value];
    }
    // Adds one used read at its offset; quals[i] is the quality of read offset i.
    void addRead(const Read& read, int offset, const uint8_t* quals, bool isAlt, int ordinal)
    {
        const int L = read.length;
        const int q = quals[offset];
        const int rp = readPosition(offset, L);
        (isAlt ? s.alt : s.ref)[kBaseQ].push_back(q);
        (isAlt ? s.alt : s.ref)[kReadPos].push_back(rp);
        // Pileup reads arrive with ordinal -1 and stay out of the histograms.
        if (ordinal >= 0) {
            count(0, ordinal, q);
            count(2, ordinal, rp);
        }
        // NBQ looks at ALT reads only. The window is the base and up to five neighbours on each
        // side, cut at the read ends: offset 3 of a long read covers offsets 0 to 8, nine values.
        // Each base weighs the same in the mean, so reads near an end count for less.
        if (isAlt)
            for (int i = std::max(0, offset - 5); i <= std::min(L - 1, offset + 5); ++i) {
                nbqSum += quals[i];
                ++nbqCount;
            }
        posSum += rp;
        ++posCount;
    }

    RankScratch& s;
    ASKVRawData<int, int>* histograms[3];
    double posSum = 0, nbqSum = 0;
    int64_t posCount = 0, nbqCount = 0;
};

// A haplotype caller's site: each read on the kept allele it supports best.
void tallyReadClips(const VariantSite& site, uint32_t pos, RankSumTally& tally)
{
    RankScratch& s = tally.s;
    for (size_t j = 0; j < site.readClips->size(); ++j) {
        const Read& read = *site.readClips->read(j);
        // Mapping quality 255 means "not available" in SAM, and 0 marks an ambiguous placement;
        // neither can be ranked usefully.
        if (read.mapq < 1 || read.mapq > 254)
            continue;
        double margin = 0;
        const int best = bestAlleleIfKept(*site.alts, site.likelihoodRow(j), &margin);
        // Written as a negated comparison so that a NaN margin is rejected too.
        if (best < 0 || !(margin > 0.2))
            continue;
        const bool isAlt = best != 0;
        const int ordinal = s.ordinal[best];
        const ReadClip* clip = site.readClips->clip(j);
        const uint8_t* quals = read.quals();
        if (clip && clip->mate) {
            // The clip's qualities count overlapping mate bases once.
            s.quals.assign(quals, quals + read.length);
            // getQuals may answer with a buffer other than the one passed in. Its content is then
            // copied back, so that quals stays indexed by offset in the whole read, as addRead
            // expects.
            const uint8_t* q = clip->getQuals(s.quals.data() + clip->readStart);
            if (q != s.quals.data() + clip->readStart)
                std::copy(q, q + clip->length(), s.quals.begin() + clip->readStart);
            quals = s.quals.data();
        }
        const int offset = readOffsetAt(read, pos, true);
        // A read without a usable offset, for instance one that skips the position, gives no base
        // quality or read position but still adds its mapping quality below.
        if (offset >= 0 && offset < read.length)
            tally.addRead(read, offset, quals, isAlt, ordinal);
        if (!site.pileup) {
            // Clipped bases are those of the read outside the clip: length 100 with a clip from 10
            // to 90 gives 100 + 10 - 90 = 20. A read without a clip counts 0.
            const int clipped = clip ? read.length + clip->readStart - clip->readEnd : 0;
            (isAlt ? s.alt : s.ref)[kClipping].push_back(clipped);
        }
        (isAlt ? s.alt : s.ref)[kMQ].push_back(read.mapq);
        tally.count(1, ordinal, read.mapq);
    }
}

// A pileup caller's site: each read by its base at the position.
void tallyPileup(const VariantSite& site, uint32_t pos, size_t nAlleles, RankSumTally& tally)
{
    RankScratch& s = tally.s;
    const char refBase = site.ref->bases[0];
    for (const Read* read : *site.pileup) {
        // Relies on a pileup sorted by start position.
        if (read->pos > pos)
            break;
        if (read->end <= pos || read->mapq < 1 || read->mapq > 254)
            continue;
        // Deletions are not asked for here, because the read is assigned by its base and a
        // deletion has none at this position.
        const int offset = readOffsetAt(*read, pos, false);
        if (offset < 0 || offset >= read->length)
            continue;
        const uint8_t* quals = read->quals();
        // A read stored without qualities is no evidence for either allele.
        if (quals[offset] <= 5 || read->storedWithoutQuals())
            continue;
        const char b = read->bases()[offset];
        bool isAlt = false;
        if (b != refBase) {
            // Only kept ALT alleles of a single base can match. A read whose base is neither the
            // reference nor such an ALT is left out of both sides.
            for (size_t a = 1; a < nAlleles && !isAlt; ++a)
                isAlt = site.isKept(a) && (*site.alts)[a - 1].length == 1 && (*site.alts)[a - 1].bases[0] == b;
            if (!isAlt)
                continue;
        }
        tally.addRead(*read, offset, quals, isAlt, -1);
        (isAlt ? s.alt : s.ref)[kMQ].push_back(read->mapq);
    }
}

}  // namespace

void RankSumAnnotator::annotate(VCFRecord& record, const VariantSite& site) const
{
    const bool joint = !site.readClips && !site.pileup;
    if (site.typeMask == 0) {
        // In joint genotyping the record may still carry these values from its inputs; they are
        // removed so that they do not survive at a site without a variant type.
        if (joint)
            for (const char* key :
                 {"BaseQRankSum", "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "AS_RAW_BaseQRankSum",
                  "AS_RAW_MQRankSum", "AS_RAW_ReadPosRankSum", "ReadPosEndDist", "NBQ"})
                record.removeInfo(key);
        return;
    }
    thread_local RankScratch s;
    thread_local ASKVRawData<int, int> histogramData[3] = {ASKVRawData<int, int>(kHistogramKeys[0]),
                                                           ASKVRawData<int, int>(kHistogramKeys[1]),
                                                           ASKVRawData<int, int>(kHistogramKeys[2])};
    const size_t nAlleles = site.numAlts() + 1;
    const uint32_t pos = static_cast<uint32_t>(site.pos);
    for (int k = 0; k < 4; ++k) {
        s.alt[k].clear();
        s.ref[k].clear();
    }
    // If allele 1 of 0, 1, 2 is dropped, ordinal becomes 0, -1, 1 and written becomes 0, 2.
    s.ordinal.assign(nAlleles, -1);
    s.written.clear();
    for (size_t a = 0; a < nAlleles; ++a)
        if (site.isKept(a)) {
            s.ordinal[a] = static_cast<int>(s.written.size());
            s.written.push_back(static_cast<int>(a));
        }
    const size_t nWritten = s.written.size();
    // The histograms of the enabled allele-specific keys: filled from reads
    // or from the inputs' raw values, never from a pileup.
    ASKVRawData<int, int>* histograms[3] = {nullptr, nullptr, nullptr};
    for (int h = 0; h < 3; ++h)
        if (infoEnabled(kHistogramKeys[h]) || infoEnabled(kAlleleSpecificKeys[h])) {
            histograms[h] = &histogramData[h];
            // reset only zeroes the counts, and the resize then sets the number of alleles. Size 0
            // is kept on purpose without read clips: accumulate grows the list in joint
            // genotyping, and for a pileup it stays empty and is skipped at the end.
            histograms[h]->reset();
            histograms[h]->histograms.resize(site.readClips ? nWritten : 0);
        }
    RankSumTally tally(s, histograms);
    if (site.readClips) {
        tallyReadClips(site, pos, tally);
    } else if (site.pileup) {
        tallyPileup(site, pos, nAlleles, tally);
    } else {
        // Joint genotyping: the inputs' histograms, mapped to the written
        // alleles; a value the accumulator refuses counts as absent.
        for (int h = 0; h < 3; ++h) {
            const VCFValueList& raw = record.getInfo(kHistogramKeys[h]);
            // written serves as the allele map: output allele i takes input group written[i]. A
            // refused value may already have added some alleles, hence the clear. The raw key is
            // removed only after this read, since raw refers to the record's own list, and gVCF
            // mode may write it anew below.
            if (histograms[h] && !raw.empty() && !histograms[h]->accumulate(s.written, raw[0].data(), raw[0].size()))
                histograms[h]->histograms.clear();
            record.removeInfo(kHistogramKeys[h]);
        }
    }

    static const char* const pairKeys[4] = {"BaseQRankSum", "MQRankSum", "ReadPosRankSum", "ClippingRankSum"};
    for (int k = 0; k < 4; ++k) {
        if (!infoEnabled(pairKeys[k]))
            continue;
        // A NaN result means there was no test to make, and the key is left out.
        double z = rankSum(s.alt[k], s.ref[k]);
        // z == 0 also turns -0 into 0: no "-0.000".
        if (z == 0)
            z = 0;
        if (!std::isnan(z))
            addInfo(record, pairKeys[k], "%.3f", z);
    }
    // Means are written only when something was counted, which also avoids a division by zero.
    if (tally.posCount)
        addInfo(record, "ReadPosEndDist", "%.3f", tally.posSum / static_cast<double>(tally.posCount));
    if (tally.nbqCount)
        addInfo(record, "NBQ", "%.3f", tally.nbqSum / static_cast<double>(tally.nbqCount));
    for (int h = 0; h < 3; ++h) {
        if (!histograms[h] || histograms[h]->histograms.empty())
            continue;
        if (gvcfMode) {
            thread_local std::string key, value;
            if (histograms[h]->format(key, value))
                addInfo(record, kHistogramKeys[h], "%s", value.c_str());
            continue;
        }
        const std::vector<std::map<int, int>>& hist = histograms[h]->histograms;
        // Histogram 0 belongs to the reference, so each ALT from 1 on is tested against it and
        // gets its own entry, in the order of the written alleles.
        for (size_t k = 1; k < nWritten && k < hist.size(); ++k) {
            double z = rankSum(hist[k], hist[0]);
            if (z == 0)
                z = 0;
            // An ALT without reads has no test: "nan", never "-nan".
            if (std::isnan(z))
                addInfo(record, kAlleleSpecificKeys[h], "%s", "nan");
            else
                addInfo(record, kAlleleSpecificKeys[h], "%.3f", z);
        }
    }
}

void RankSumAnnotator::addHeaderLines(VCFHeader& header)
{
    static const char* const pairs[][2] = {
        {"AS_BaseQRankSum", "AS_RAW_BaseQRankSum"},
        {"AS_MQRankSum", "AS_RAW_MQRankSum"},
        {"AS_ReadPosRankSum", "AS_RAW_ReadPosRankSum"},
    };
    // Makes the same split as the end of annotate: raw keys for gVCF output, z-scores otherwise.
    // It must come before the base class call, which is to work on the changed infoKeys.
    for (const auto& p : pairs) {
        if (gvcfMode)
            substitute(infoKeys, p[0], infoKeys, p[1]);
        else
            substitute(infoKeys, p[1], infoKeys, p[0]);
    }
    Annotator::addHeaderLines(header);
}

Annotator::RawData* RankSumAnnotator::createRawData(const char* key)
{
    // Raw values are histograms and merge by adding counts. Finished z-scores and means cannot be
    // added up, so the median of the inputs represents them.
    if (!std::strncmp(key, "AS_RAW_", 7))
        return new ASKVRawData<int, int>(key);
    return new MedianRawData(key);
}
