#include "algo/annotator/annotator/coverageannotator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/annotator/annotator/rawdata.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

const AnnotationKeyDef CoverageAnnotator::keyTable[] = {
    {1, "DP", "1", "Integer", "\"Combined depth across samples\""},
    {1, "MQ", "1", "Float", "\"RMS mapping quality\""},
    {1, "RAW_MQ", "1", "Float", "\"Raw data for RMS mapping quality\""},
    {1, "QD", "1", "Float", "\"Variant Confidence/Quality by Depth\""},
    {1, "AS_MQ", "A", "Float", "\"Allele-specific RMS mapping quality\""},
    {1, "AS_RAW_MQ", "1", "String", "\"Allele-specific raw data for RMS mapping quality\""},
    {1, "AS_QD", "A", "Float", "\"Allele-specific variant Confidence/Quality by Depth\""},
    {2, "MIN_DP", "1", "Integer", "\"Minimum DP observed within the GVCF block\""},
    {0, nullptr, nullptr, nullptr, nullptr},
};

namespace {

// An INFO value that is one whole finite number; anything else is absent.
bool infoNumber(const VCFRecord& record, const char* key, double& value)
{
    const VCFValueList& v = record.getInfo(key);
    return v.size() == 1 && !v[0].empty() && parseRawNumber(v[0].data(), v[0].size(), value) && std::isfinite(value);
}

// A FORMAT value that is one whole decimal integer.
bool formatInt(const VCFRecord& record, const char* sample, const char* key, long& value)
{
    const VCFValueList& v = record.getFormat(sample, key);
    if (v.size() != 1 || v[0].empty())
        return false;
    char* end;
    value = std::strtol(v[0].c_str(), &end, 10);
    return *end == '\0';
}

// The read's match or deletion blocks cover the position.
bool coversPosition(const Read& read, uint32_t pos)
{
    CigarBlockIter it;
    CigarBlockIter::init(read, it, pos, pos + 1, CIGAR_CLASS_MATCH | CIGAR_CLASS_DEL);
    return CigarBlockIter::next(read, it);
}

// |REF length - ALT length|, or for equal lengths the differing bases.
int lengthDifference(const Allele& ref, const Allele& alt)
{
    if (ref.length != alt.length)
        return std::abs(ref.length - alt.length);
    int d = 0;
    for (int32_t i = 0; i < ref.length; ++i)
        d += ref.bases[i] != alt.bases[i];
    return d;
}

// Per-thread scratch: one set of annotators serves every engine.
struct CoverageScratch {
    std::vector<int> written;             // allele index of every written allele, REF first
    std::vector<int64_t> adTotal, adVar;  // per written allele
    std::vector<int64_t> sampleDepth;     // per sample, 0 while unset
    std::vector<char> hasAD;              // per sample
    std::vector<double> perAlleleSumSq;   // per allele, REF first
    std::vector<int> identity;
};

int ploidyOf(const std::vector<int>& genotype)
{
    int p = 0;
    for (int c : genotype)
        p += c;
    return p;
}

// A call whose REF count differs from its ploidy.
bool calledVariant(const VariantSite& site, size_t sample)
{
    if (sample >= site.calledGenotypes.size() || site.calledGenotypes[sample].empty())
        return false;
    const std::vector<int>& g = site.calledGenotypes[sample];
    return g[0] != ploidyOf(g);
}

bool calledHomRef(const VariantSite& site, size_t sample)
{
    return sample < site.calledGenotypes.size() && !site.calledGenotypes[sample].empty() &&
           !calledVariant(site, sample);
}

// What the samples' FORMAT values and the reads (or the joint inputs' INFO
// values) give for one site.
struct CoverageSums {
    bool adFilled = false;     // some sample has AD
    bool adVarFilled = false;  // some variant call counts towards the variant depth
    int64_t depthVar = 0;
    double sumSq = 0;   // squared mapping qualities
    int64_t count = 0;  // the reads in sumSq; -1: no MQ to write
    int64_t dp = 0;     // the reads covering the site
};

// Allele depths of the samples with data; a variant call with at least two
// non-REF reads counts towards the variant depth.
void sumAlleleDepths(const VCFRecord& record, const VariantSite& site, CoverageScratch& s, CoverageSums& c)
{
    const std::vector<std::string>& names = site.header->samples;
    const size_t nWritten = s.written.size();
    for (size_t j = 0; j < site.numSamples(); ++j) {
        if (!site.hasData(j))
            continue;
        const VCFValueList& ad = record.getFormat(names[j].c_str(), "AD");
        if (ad.empty() || (ad.size() == 1 && ad[0] == "."))
            continue;
        s.hasAD[j] = 1;
        c.adFilled = true;
        int64_t total = 0;
        for (size_t k = 0; k < ad.size() && k < nWritten; ++k) {
            int64_t x = std::strtol(ad[k].c_str(), nullptr, 10);
            s.adTotal[k] += x;
            total += x;
        }
        if (!calledVariant(site, j))
            continue;
        if (std::strtol(ad[0].c_str(), nullptr, 10) + 1 < total) {
            for (size_t k = 0; k < ad.size() && k < nWritten; ++k)
                s.adVar[k] += std::strtol(ad[k].c_str(), nullptr, 10);
            c.depthVar += total;
            c.adVarFilled = true;
        }
        s.sampleDepth[j] = total;
    }
}

// AS_QD from the variant depths of REF and each ALT.
void addAlleleQD(const CoverageAnnotator& an, VCFRecord& record, const VariantSite& site, const CoverageScratch& s)
{
    const AlleleCountResult* ac = site.acResult;
    for (size_t i = 1; i < s.written.size(); ++i) {
        const int j = s.written[i];
        double v = ac ? (ac->log10PAC0PerAlt.size() >= 2 ? ac->log10PAC0PerAlt[j - 1] : ac->log10PostAC0) : NAN;
        const int64_t depth = s.adVar[0] + s.adVar[i];
        double qd = depth > 0 ? -10 * v / static_cast<double>(depth) : NAN;
        // VarCal reads "nan" as missing; "inf" would poison its means.
        if (std::isfinite(qd))
            an.addInfo(record, "AS_QD", "%.2f", qd);
        else
            an.addInfo(record, "AS_QD", "%s", "nan");
    }
}

// A read of a variant-called sample without AD counts towards its depth.
void countForSample(const VariantSite& site, CoverageScratch& s, const Read& read)
{
    int j = readSampleIndex(read);
    if (j >= 0 && static_cast<size_t>(j) < site.numSamples() && site.hasData(j) && calledVariant(site, j) &&
        !s.hasAD[j])
        ++s.sampleDepth[j];
}

// The pileup reads covering the site: depth and mapping qualities.
void sumPileup(const VariantSite& site, CoverageScratch& s, CoverageSums& c)
{
    const uint32_t pos = static_cast<uint32_t>(site.pos);
    for (const Read* read : *site.pileup) {
        if (read->pos > pos)
            break;
        if (read->end <= pos || !coversPosition(*read, pos))
            continue;
        ++c.dp;
        if (read->mapq != 255) {
            c.sumSq += static_cast<double>(read->mapq) * read->mapq;
            ++c.count;
        }
        countForSample(site, s, *read);
    }
}

// The scored read clips: depth, mapping qualities and, for a read that
// clearly supports one allele, that allele's mapping qualities.
void sumReadClips(const VariantSite& site, CoverageScratch& s, CoverageSums& c)
{
    for (size_t j = 0; j < site.readClips->size(); ++j) {
        const double* row = site.likelihoodRow(j);
        if (std::isnan(row[0]) && !std::signbit(row[0]))
            continue;
        const Read& read = *site.readClips->read(j);
        ++c.dp;
        if (read.mapq != 255) {
            const double mq2 = static_cast<double>(read.mapq) * read.mapq;
            c.sumSq += mq2;
            ++c.count;
            double margin = 0;
            int best = bestAlleleIfKept(*site.alts, row, &margin);
            if (best >= 0 && margin > 0.2)
                s.perAlleleSumSq[best] += mq2;
        }
        countForSample(site, s, read);
    }
}

// Joint genotyping: MQ again from the combined DP and RAW_MQ, less the
// depth of hom-REF blocks, which carry no mapping qualities; the raw
// values leave the record.
void sumJointInputs(const CoverageAnnotator& an, VCFRecord& record, const VariantSite& site, CoverageScratch& s,
                    CoverageSums& c)
{
    const size_t nAlleles = site.numAlts() + 1;
    bool asRawRead = false;
    double dpValue = 0, rawMQ = 0;
    if (!record.getInfo("MQ").empty())
        c.count = -1;
    else if (infoNumber(record, "DP", dpValue) && infoNumber(record, "RAW_MQ", rawMQ)) {
        c.count = static_cast<int64_t>(dpValue);
        c.sumSq = std::trunc(rawMQ);
    } else
        c.count = -1;
    record.removeInfo("RAW_MQ");
    const VCFValueList& asRaw = record.getInfo("AS_RAW_MQ");
    if (an.infoEnabled("AS_MQ") && !asRaw.empty()) {
        thread_local ASSumRawData<double> sums("AS_RAW_MQ", 1);
        sums.reset();
        s.identity.resize(nAlleles);
        for (size_t a = 0; a < nAlleles; ++a)
            s.identity[a] = static_cast<int>(a);
        // A text the accumulator refuses counts as absent, never partly used.
        if (sums.accumulate(s.identity, asRaw[0].data(), asRaw[0].size()) && sums.values.size() == nAlleles) {
            asRawRead = true;
            for (size_t a = 0; a < nAlleles; ++a)
                s.perAlleleSumSq[a] = std::round(sums.values[a]);
        }
        record.removeInfo("AS_RAW_MQ");
    }
    // Without per-allele sums there is no AS_MQ to compute.
    c.adFilled &= asRawRead;
    const std::vector<std::string>& names = site.header->samples;
    for (size_t j = 0; j < site.numSamples(); ++j) {
        const char* name = names[j].c_str();
        if (site.hasData(j)) {
            long v = 0;
            if (calledVariant(site, j) && !s.hasAD[j] && formatInt(record, name, "DP", v))
                s.sampleDepth[j] = v;
            else if (calledHomRef(site, j) && c.count >= 0 && formatInt(record, name, "MIN_DP", v))
                c.count -= v;
        }
        record.removeFormat(name, "MIN_DP");
    }
}

// MQ and AS_MQ; in gVCF mode the sums a joint genotyper combines instead.
void addMappingQualities(const CoverageAnnotator& an, VCFRecord& record, const CoverageScratch& s,
                         const CoverageSums& c)
{
    const size_t nWritten = s.written.size();
    if (!an.gvcfMode) {
        // MQ.
        if (c.count >= 0)
            an.addInfo(record, "MQ", "%.2f", c.count == 0 ? 0.0 : std::sqrt(c.sumSq / static_cast<double>(c.count)));
        // AS_MQ.
        if (c.adFilled && an.infoEnabled("AS_MQ"))
            for (size_t i = 1; i < nWritten; ++i) {
                const int64_t depth = s.adTotal[i];
                an.addInfo(record, "AS_MQ", "%.2f",
                           depth == 0 ? 0.0 : std::sqrt(s.perAlleleSumSq[s.written[i]] / static_cast<double>(depth)));
            }
        return;
    }
    an.addInfo(record, "RAW_MQ", "%.2f", c.sumSq);
    if (an.infoEnabled("AS_RAW_MQ")) {
        thread_local ASSumRawData<double> sums("AS_RAW_MQ", 1);
        thread_local std::string text;
        sums.values.clear();
        for (int a : s.written)
            sums.values.push_back(s.perAlleleSumSq[a]);
        if (sums.formatValue(text))
            an.addInfo(record, "AS_RAW_MQ", "%s", text.c_str());
    }
}

// QD: QUAL over the variant depth (or every sample's depth), and for
// indels in reads with a pileup over the mean event length / 3.
void addQD(const CoverageAnnotator& an, VCFRecord& record, const VariantSite& site, const CoverageScratch& s,
           const CoverageSums& c)
{
    const size_t nSamples = site.numSamples();
    int64_t D = c.depthVar;
    if (D == 0)
        for (int64_t d : s.sampleDepth)
            D += d;
    if (!(D > 0 && site.typeMask != 0 && !std::isnan(site.qual)))
        return;
    double L = 1;
    if (site.typeMask != VARIANT_SNP && site.pileup && site.readClips) {
        double weighted = 0, copies = 0;
        for (size_t i = 1; i < s.written.size(); ++i) {
            const int a = s.written[i];
            int n = 0;
            for (size_t j = 0; j < nSamples && j < site.calledGenotypes.size(); ++j)
                if (site.hasData(j) && !site.calledGenotypes[j].empty())
                    n += site.calledGenotypes[j][a];
            weighted += static_cast<double>(lengthDifference(*site.ref, (*site.alts)[a - 1])) * n;
            copies += n;
        }
        if (copies > 0)
            L = std::max(1.0, weighted / copies / 3);
    }
    an.addInfo(record, "QD", "%.2f", site.qual / (static_cast<double>(D) * L));
}

}  // namespace

void CoverageAnnotator::annotate(VCFRecord& record, const VariantSite& site) const
{
    thread_local CoverageScratch s;
    const size_t nAlleles = site.numAlts() + 1;
    const size_t nSamples = site.numSamples();
    s.written.clear();
    for (size_t a = 0; a < nAlleles; ++a)
        if (site.isKept(a))
            s.written.push_back(static_cast<int>(a));
    const size_t nWritten = s.written.size();
    s.adTotal.assign(nWritten, 0);
    s.adVar.assign(nWritten, 0);
    s.sampleDepth.assign(nSamples, 0);
    s.hasAD.assign(nSamples, 0);
    s.perAlleleSumSq.assign(nAlleles, 0.0);

    // 1. Allele depths.
    CoverageSums c;
    sumAlleleDepths(record, site, s, c);
    // 2. AS_QD.
    if (!gvcfMode && c.adVarFilled && infoEnabled("AS_QD"))
        addAlleleQD(*this, record, site, s);
    // 3. Reads and mapping qualities.
    if (site.pileup) {
        sumPileup(site, s, c);
        if (c.dp == 0)
            return;
    } else if (site.readClips) {
        sumReadClips(site, s, c);
    } else {
        sumJointInputs(*this, record, site, s, c);
    }
    // 4. DP of the reads.
    if (site.pileup || site.readClips)
        addInfo(record, "DP", "%ld", static_cast<long>(c.dp));
    // 5-7. MQ and AS_MQ, or their raw sums.
    addMappingQualities(*this, record, s, c);
    // 8. QD.
    addQD(*this, record, site, s, c);
}

void CoverageAnnotator::addHeaderLines(VCFHeader& header)
{
    if (gvcfMode) {
        substitute(infoKeys, "DP", formatKeys, "MIN_DP", true);
        substitute(infoKeys, "MQ", infoKeys, "RAW_MQ");
        substitute(infoKeys, "AS_MQ", infoKeys, "AS_RAW_MQ");
    } else {
        substitute(formatKeys, "MIN_DP", infoKeys, "QD");
        substitute(infoKeys, "RAW_MQ", infoKeys, "MQ");
        substitute(infoKeys, "AS_RAW_MQ", infoKeys, "AS_MQ");
    }
    Annotator::addHeaderLines(header);
}

Annotator::RawData* CoverageAnnotator::createRawData(const char* key)
{
    if (!std::strcmp(key, "DP") || !std::strcmp(key, "RAW_MQ"))
        return new SumRawData(key);
    if (!std::strcmp(key, "AS_RAW_MQ"))
        return new ASSumRawData<double>(key, 1);
    if (!std::strcmp(key, "QD") || !std::strcmp(key, "AS_QD"))
        return nullptr;
    return new MedianRawData(key);
}
