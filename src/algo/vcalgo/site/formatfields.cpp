// The FORMAT writer of called sites: GT, GQ, PL, AD, DP and PGT of every
// header sample, from the genotype likelihoods and the site's reads.

#include <climits>

#include "algo/vcalgo/site/genotypeindex.h"
#include "algo/vcalgo/site/variantsite.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfheader.h"
#include "readdata/vcf/vcfrecord.h"

// -10 log10 L rounded half away from zero into 32 bits; NaN and values past
// the range saturate.
static int phredScaled(double log10Likelihood)
{
    double v = -10.0 * log10Likelihood;
    if (std::isnan(v) || v >= 2147483647.0)
        return INT_MAX;
    if (v <= -2147483648.0)
        return INT_MIN;
    return static_cast<int>(std::round(v));
}

static void writeNoCall(VCFRecord& record, const char* sample, int ploidy)
{
    // P dots joined by '/'; a haploid no-call is a single dot.
    char text[64];
    int n = 0;
    for (int i = 0; i < std::max(ploidy, 1) && n + 2 < static_cast<int>(sizeof text); ++i) {
        if (i)
            text[n++] = '/';
        text[n++] = '.';
    }
    text[n] = 0;
    record.addFormat(sample, "GT", "%s", text);
}

static bool isCallBase(char b)
{
    return b == 'A' || b == 'C' || b == 'G' || b == 'T';
}

namespace {

// The running GQ statistics of a site's samples.
struct GqStats {
    double sum = 0, sumSq = 0;  // doubles hold the sums of squares exactly far past any depth
    int64 count = 0;
};

// The usable genotypes of a sample (those of kept alleles, with a
// likelihood) in genotype order: `visit(k, counts)` for each.
template <typename Visit>
void forEachUsableGenotype(const VariantSite& site, int P, size_t nLikelihoods, std::vector<int>& counts, Visit visit)
{
    size_t nAlleles = site.numAlts() + 1;
    firstGenotype(P, counts);
    size_t k = 0;
    do {
        bool usable = k < nLikelihoods;
        for (size_t a = 1; usable && a < nAlleles; ++a)
            if (counts[a] && !site.isKept(a))
                usable = false;
        if (usable)
            visit(k);
        ++k;
    } while (nextGenotype(counts));
}

// The GT text of a called genotype: kept alleles renumbered, '/'-joined.
void writeGenotype(const VariantSite& site, VCFRecord& record, const char* sample, const std::vector<int>& called)
{
    char gt[256];
    size_t n = 0;
    unsigned number = 0;
    for (size_t a = 0; a < site.numAlts() + 1; ++a) {
        if (!site.isKept(a))
            continue;
        for (int c = 0; c < called[a] && n + 16 < sizeof gt; ++c)
            n += std::snprintf(gt + n, sizeof gt - n, "/%u", number);
        ++number;
    }
    record.addFormat(sample, "GT", "%s", n ? gt + 1 : ".");
}

// GT, PL and GQ of sample s from its likelihoods; its called genotype goes
// to site.calledGenotypes[s], its GQ to the statistics.
void writeSampleCall(VariantSite& site, VCFRecord& record, size_t s, std::vector<int>& counts, GqStats& stats)
{
    const char* sample = site.header->samples[s].c_str();
    std::vector<int>& called = site.calledGenotypes[s];
    called.clear();
    if (!site.gls || s >= site.gls->size()) {
        writeNoCall(record, sample, 2);
        return;
    }
    GenotypeLikelihoods& gl = (*site.gls)[s];
    const std::vector<double>& L = gl.log10Likelihoods;
    int P = gl.ploidy;
    if (L.empty()) {
        writeNoCall(record, sample, P);
        return;
    }

    int best = INT_MAX, second = INT_MAX;
    int64 plSum = 0;
    size_t considered = 0;
    forEachUsableGenotype(site, P, L.size(), counts, [&](size_t k) {
        int pl = phredScaled(L[k]);
        if (pl < best) {
            second = std::min(second, best);
            best = pl;
            called = counts;
        } else {
            second = std::min(second, pl);
        }
        plSum += pl;
        ++considered;
    });

    // No genotype better than the saturated value: nothing can be called.
    if (best == INT_MAX) {
        called.clear();
        gl.log10Likelihoods.clear();
        writeNoCall(record, sample, P);
        return;
    }
    if (considered < L.size())
        plSum -= static_cast<int64>(considered) * best;
    if (plSum < 1 && site.typeMask != 0) {
        gl.log10Likelihoods.clear();
        writeNoCall(record, sample, P);
        return;
    }
    bool informative = plSum >= 1;
    bool hasReads = site.pileup || site.readClips;
    if (informative && site.typeMask != 0 && (considered <= 100 || (P == 2 && hasReads)))
        forEachUsableGenotype(site, P, L.size(), counts, [&](size_t k) {
            record.addFormatInt(sample, "PL", static_cast<int>(static_cast<int64>(phredScaled(L[k])) - best));
        });

    writeGenotype(site, record, sample, called);

    if (site.typeMask != 0) {
        int64 d = static_cast<int64>(second) - best;
        int gq = d < 100 ? static_cast<int>(d) : 99;
        record.addFormatInt(sample, "GQ", gq);
        // The statistics take the uncapped difference, except for a lone
        // considered genotype: its second is still the saturated start
        // value, and its difference (about 2^31) would swamp the mean, so
        // it counts as the GQ written.
        double counted = second == INT_MAX ? gq : static_cast<double>(d);
        stats.sum += counted;
        stats.sumSq += counted * counted;
        ++stats.count;
    }
}

// AD and DP of sample s from the site's read clips.
void countClipDepths(const VariantSite& site, size_t s, int P, std::vector<int>& ad, int& dp)
{
    const ReadClipView& clips = *site.readClips;
    for (size_t j = 0; j < clips.size(); ++j) {
        const Read* read = clips.read(j);
        if (readSampleIndex(*read) != static_cast<int>(s))
            continue;
        if (!site.pileup || P == 2) {
            if (site.pileup)
                ++dp;
        } else if (isCallBase(readBaseAt(*read, site.pos))) {
            ++dp;
        }
        double m = 0;
        int a = bestKeptAllele(*site.alts, site.likelihoodRow(j), &m);
        if (a >= 0 && m > 0.2) {
            ++ad[a];
            if (!site.pileup)
                ++dp;
        }
    }
}

// AD and DP of sample s from the pileup: the read's base at the site picks
// the allele by its first base.
void countPileupDepths(const VariantSite& site, size_t s, std::vector<int>& ad, int& dp)
{
    int table[256];
    std::fill(table, table + 256, -1);
    table[static_cast<unsigned char>(site.ref->bases[0])] = 0;
    for (size_t i = 1; i < site.numAlts() + 1; ++i)
        if ((*site.alts)[i - 1].length)
            table[static_cast<unsigned char>((*site.alts)[i - 1].bases[0])] = static_cast<int>(i);
    for (const Read* read : *site.pileup) {
        if (read->pos > static_cast<uint32_t>(site.pos))
            break;
        if (read->end <= static_cast<uint32_t>(site.pos))
            continue;
        if (readSampleIndex(*read) != static_cast<int>(s))
            continue;
        char b = readBaseAt(*read, site.pos);
        if (!b)
            continue;
        int e = table[static_cast<unsigned char>(b)];
        if (e >= 0)
            ++ad[e];
        if (isCallBase(b))
            ++dp;
    }
}

// Joint genotyping: a phased input call of a site now called homozygous
// ALT becomes 1|1.
void rephaseHomAlt(const VariantSite& site, VCFRecord& record, const char* sample, const std::vector<int>& called,
                   int P)
{
    if (P != 2 || called.empty() || called[0] != 0 || record.getFormat(sample, "PGT").empty())
        return;
    for (size_t a = 1; a < site.numAlts() + 1; ++a)
        if (site.isKept(a) && called[a] == 2) {
            record.removeFormat(sample, "PGT");
            record.addFormat(sample, "PGT", "%s", "1|1");
            break;
        }
}

}  // namespace

void VariantSite::writeFormatFields(VCFRecord& record)
{
    size_t nSamples = numSamples();
    calledGenotypes.resize(nSamples);
    gqMean = gqStd = std::numeric_limits<double>::quiet_NaN();
    size_t nAlleles = numAlts() + 1;

    GqStats stats;
    thread_local std::vector<int> counts;
    counts.resize(nAlleles);
    for (size_t s = 0; s < nSamples; ++s)
        writeSampleCall(*this, record, s, counts, stats);
    if (stats.count > 0) {
        gqMean = stats.sum / stats.count;
        if (stats.count > 1)
            gqStd = std::sqrt(std::max(0.0, (stats.sumSq - gqMean * stats.sum) / (stats.count - 1)));
    }

    // Second pass: allele depths and depth.
    thread_local std::vector<int> ad;
    for (size_t s = 0; s < nSamples; ++s) {
        if (!hasData(s))
            continue;
        const char* sample = header->samples[s].c_str();
        int P = (*gls)[s].ploidy;
        ad.assign(nAlleles, 0);
        int dp = 0;
        if (readClips) {
            countClipDepths(*this, s, P, ad, dp);
        } else if (pileup) {
            countPileupDepths(*this, s, ad, dp);
        } else {
            rephaseHomAlt(*this, record, sample, calledGenotypes[s], P);
            continue;
        }
        if (typeMask != 0)
            for (size_t a = 0; a < nAlleles; ++a)
                if (isKept(a))
                    record.addFormatInt(sample, "AD", ad[a]);
        record.addFormatInt(sample, "DP", dp);
    }
}
