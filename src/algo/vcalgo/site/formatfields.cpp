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
    if (std::isnan(v) || v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return static_cast<int>(std::round(v));
}

static void writeNoCall(VCFRecord& record, const char* sample, int ploidy)
{
    // P dots joined by '/'; a haploid no-call is a single dot.
    char text[64];
    int n = 0;
    for (int i = 0; i < std::max(ploidy, 1) && n + 2 < static_cast<int>(sizeof text); ++i) {
        if (i) text[n++] = '/';
        text[n++] = '.';
    }
    text[n] = 0;
    record.addFormat(sample, "GT", "%s", text);
}

static bool isCallBase(char b) { return b == 'A' || b == 'C' || b == 'G' || b == 'T'; }

void VariantSite::writeFormatFields(VCFRecord& record)
{
    size_t nSamples = numSamples();
    calledGenotypes.resize(nSamples);
    gqMean = gqStd = std::numeric_limits<double>::quiet_NaN();
    size_t nAlleles = numAlts() + 1;
    bool hasReads = pileup || readClips;

    // Only the sums of squares can grow past 32 bits; doubles hold them
    // exactly far beyond any depth.
    double gqSum = 0, gqSumSq = 0;
    int64 gqCount = 0;
    thread_local std::vector<int> counts;
    counts.resize(nAlleles);

    for (size_t s = 0; s < nSamples; ++s) {
        const char* sample = header->samples[s].c_str();
        std::vector<int>& called = calledGenotypes[s];
        called.clear();
        if (!gls || s >= gls->size()) {
            writeNoCall(record, sample, 2);
            continue;
        }
        GenotypeLikelihoods& gl = (*gls)[s];
        const std::vector<double>& L = gl.log10Likelihoods;
        int P = gl.ploidy;
        if (L.empty()) {
            writeNoCall(record, sample, P);
            continue;
        }

        int best = INT_MAX, second = INT_MAX;
        int64 plSum = 0;
        size_t considered = 0;
        firstGenotype(P, counts);
        size_t k = 0;
        do {
            bool usable = k < L.size();
            for (size_t a = 1; usable && a < nAlleles; ++a)
                if (counts[a] && !isKept(a)) usable = false;
            if (usable) {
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
            }
            ++k;
        } while (nextGenotype(counts));

        // No genotype better than the saturated value: nothing can be called.
        if (best == INT_MAX) {
            called.clear();
            gl.log10Likelihoods.clear();
            writeNoCall(record, sample, P);
            continue;
        }
        if (considered < L.size()) plSum -= static_cast<int64>(considered) * best;
        if (plSum < 1 && typeMask != 0) {
            gl.log10Likelihoods.clear();
            writeNoCall(record, sample, P);
            continue;
        }
        bool informative = plSum >= 1;

        if (informative && typeMask != 0 && (considered <= 100 || (P == 2 && hasReads))) {
            firstGenotype(P, counts);
            k = 0;
            do {
                bool usable = k < L.size();
                for (size_t a = 1; usable && a < nAlleles; ++a)
                    if (counts[a] && !isKept(a)) usable = false;
                if (usable)
                    record.addFormatInt(sample, "PL",
                                        static_cast<int>(static_cast<int64>(phredScaled(L[k])) - best));
                ++k;
            } while (nextGenotype(counts));
        }

        char gt[256];
        size_t n = 0;
        unsigned number = 0;
        for (size_t a = 0; a < nAlleles; ++a) {
            if (!isKept(a)) continue;
            for (int c = 0; c < called[a] && n + 16 < sizeof gt; ++c)
                n += std::snprintf(gt + n, sizeof gt - n, "/%u", number);
            ++number;
        }
        record.addFormat(sample, "GT", "%s", n ? gt + 1 : ".");

        if (typeMask != 0) {
            int64 d = static_cast<int64>(second) - best;
            int gq = d < 100 ? static_cast<int>(d) : 99;
            record.addFormatInt(sample, "GQ", gq);
            // The statistics take the uncapped difference, except for a lone
            // considered genotype: its second is still the saturated start
            // value, and its difference (about 2^31) would swamp the mean, so
            // it counts as the GQ written.
            double counted = second == INT_MAX ? gq : static_cast<double>(d);
            gqSum += counted;
            gqSumSq += counted * counted;
            ++gqCount;
        }
    }
    if (gqCount > 0) {
        gqMean = gqSum / gqCount;
        if (gqCount > 1) gqStd = std::sqrt(std::max(0.0, (gqSumSq - gqMean * gqSum) / (gqCount - 1)));
    }

    // Second pass: allele depths and depth.
    thread_local std::vector<int> ad;
    for (size_t s = 0; s < nSamples; ++s) {
        if (!hasData(s)) continue;
        const char* sample = header->samples[s].c_str();
        int P = (*gls)[s].ploidy;
        ad.assign(nAlleles, 0);
        int dp = 0;
        if (readClips) {
            for (size_t j = 0; j < readClips->size(); ++j) {
                const Read* read = readClips->read(j);
                if (readSampleIndex(*read) != static_cast<int>(s)) continue;
                if (!pileup || P == 2) {
                    if (pileup) ++dp;
                } else if (isCallBase(readBaseAt(*read, pos))) {
                    ++dp;
                }
                double m = 0;
                int a = bestKeptAllele(*alts, likelihoodRow(j), &m);
                if (a >= 0 && m > 0.2) {
                    ++ad[a];
                    if (!pileup) ++dp;
                }
            }
        } else if (pileup) {
            int table[256];
            std::fill(table, table + 256, -1);
            table[static_cast<unsigned char>(ref->bases[0])] = 0;
            for (size_t i = 1; i < nAlleles; ++i)
                if ((*alts)[i - 1].length)
                    table[static_cast<unsigned char>((*alts)[i - 1].bases[0])] = static_cast<int>(i);
            for (const Read* read : *pileup) {
                if (read->pos > static_cast<uint32_t>(pos)) break;
                if (read->end <= static_cast<uint32_t>(pos)) continue;
                if (readSampleIndex(*read) != static_cast<int>(s)) continue;
                char b = readBaseAt(*read, pos);
                if (!b) continue;
                int e = table[static_cast<unsigned char>(b)];
                if (e >= 0) ++ad[e];
                if (isCallBase(b)) ++dp;
            }
        } else {
            // Joint genotyping: a phased input call of a site now called
            // homozygous ALT becomes 1|1.
            const std::vector<int>& called = calledGenotypes[s];
            if (P == 2 && !called.empty() && called[0] == 0 &&
                !record.getFormat(sample, "PGT").empty()) {
                for (size_t a = 1; a < nAlleles; ++a)
                    if (isKept(a) && called[a] == 2) {
                        record.removeFormat(sample, "PGT");
                        record.addFormat(sample, "PGT", "%s", "1|1");
                        break;
                    }
            }
            continue;
        }
        if (typeMask != 0)
            for (size_t a = 0; a < nAlleles; ++a)
                if (isKept(a)) record.addFormatInt(sample, "AD", ad[a]);
        record.addFormatInt(sample, "DP", dp);
    }
}
