// The Novo allele statistics: TNInfo per clip mask, the high-confidence
// counts per ALT, QUAL.

#include "algo/onco/somalux/novostats.h"

#include <algorithm>
#include <cmath>

#include "base/numeric.h"

namespace {

// Log10 of 2. Subtracting it halves a likelihood, which gives each of the two alleles of a diploid
// genotype a weight of one half.
const double kNovoLog10Two = 0.3010299956639812;

// Every bit of the mask must be set, not just one: status 0x13 passes mask 0x11, status 0x03 does
// not. A mask of 0 lets any clip through.
bool novoHasMask(int status, int mask)
{
    return (status & mask) == mask;
}

// The normal's most likely diploid genotype over the masked normal clips:
// the first maximum in (i, j) order, i <= j.
void findBestNormalGenotype(const NovoLocusReads& reads, int mask, TNInfo& info, std::vector<double>& m)
{
    const size_t A = reads.nAllele;
    // Entry i * A + j holds the sum for genotype i/j. Only i <= j is filled, so the entries below
    // the diagonal stay 0 and must not be compared.
    m.assign(A * A, 0.0);
    for (size_t r = 0; r < reads.nClips; ++r) {
        if (!novoHasMask(reads.status[r], mask) || reads.tumor[r])
            continue;
        const double* row = reads.likelihoods + r * A;
        // Each clip adds the log of the mean of its two allele likelihoods. For i equal to j the
        // two halves add up to the allele's own likelihood again.
        for (size_t i = 0; i < A; ++i)
            for (size_t j = i; j < A; ++j)
                m[i * A + j] += approxSumLog10(row[i] - kNovoLog10Two, row[j] - kNovoLog10Two);
    }
    int32_t bi = 0, bj = 0;
    // Starting from 0/0 and replacing only on a strictly greater sum lets ties go to the earlier
    // genotype. With no normal clips all sums are 0 and the result is 0/0.
    double best = m[0];
    for (size_t i = 0; i < A; ++i)
        for (size_t j = i; j < A; ++j)
            if (m[i * A + j] > best) {
                best = m[i * A + j];
                bi = static_cast<int32_t>(i);
                bj = static_cast<int32_t>(j);
            }
    info.bestNormalGenotype[0] = bi;
    info.bestNormalGenotype[1] = bj;
}

// The values of a TNInfo: the best normal genotype, per ALT the tumor
// counts and fraction, the three likelihood sums and the LODs.
void traceTNInfo(FILE* out, const TNInfo& info)
{
    fprintf(out, "  best normal genotype %d/%d tumorGL[0] %.4f normalGL[0] %.4f normalGLF[0] %.4f\n",
            info.bestNormalGenotype[0], info.bestNormalGenotype[1], info.tumorGL[0], info.normalGL[0],
            info.normalGLF[0]);
    // The counts and fractions are indexed by ALT, while the likelihood sums have REF at 0, hence
    // k + 1 for the same ALT.
    for (size_t k = 0; k < info.alleleFraction.size(); ++k)
        fprintf(out,
                "  ALT %zu ref %d alt %d fraction %.4f tumorGL %.4f normalGL %.4f normalGLF %.4f TLOD %.4f NLOD %.4f "
                "NLODF %.4f\n",
                k, info.refCount[k], info.altCount[k], info.alleleFraction[k], info.tumorGL[k + 1],
                info.normalGL[k + 1], info.normalGLF[k + 1], info.tlod(k), info.nlod(k), info.nlodf(k));
}

// The high-confidence threshold, the counts and each clip counted.
void traceAltRefCnt(FILE* out, const NovoLocusReads& reads, int mask, size_t alt, bool hasNormal, double mean,
                    double threshold, const AltRefCounts& c)
{
    const size_t A = reads.nAllele;
    fprintf(out,
            "  ALT %zu mean margin %.4f threshold %.4f tumorAltHC %d tumorRefHC %d normalAlt %d normalRef %d "
            "normalAltHC %d normalRefHC %d\n",
            alt, mean, threshold, c.tumorAltHC, c.tumorRefHC, c.normalAlt, c.normalRef, c.normalAltHC, c.normalRefHC);
    for (size_t r = 0; r < reads.nClips; ++r) {
        const double m = reads.likelihoods[r * A], a = reads.likelihoods[r * A + alt + 1];
        const bool tumor = reads.tumor[r] != 0;
        // The tests here repeat those of calcAltRefCnt and have to change with them. A tumor clip
        // is listed from a margin of 0.1 on, but only those marked HC enter the tumor counts.
        if (!tumor && (!hasNormal || !novoHasMask(reads.status[r], mask)))
            continue;
        if (!(std::fabs(a - m) >= 0.1))
            continue;
        fprintf(out, "  read %zu %s ref %.4f alt %.4f %s%s\n", r, tumor ? "tumor" : "normal", m, a,
                a > m ? "ALT" : "REF", std::fabs(a - m) >= threshold ? " HC" : "");
    }
}

}  // namespace

void TNInfo::reset(size_t nAlt)
{
    // -1 marks a genotype not yet determined, since 0 is a valid allele index (REF).
    bestNormalGenotype[0] = bestNormalGenotype[1] = -1;
    alleleFraction.assign(nAlt, 0.0);
    refCount.assign(nAlt, 0);
    altCount.assign(nAlt, 0);
    tumorGL.assign(nAlt + 1, 0.0);
    normalGL.assign(nAlt + 1, 0.0);
    normalGLF.assign(nAlt + 1, 0.0);
}

void calcTNInfo(const NovoLocusReads& reads, int mask, int synMode, double minTumorFraction, double minNormalFraction,
                TNInfo& info, std::vector<double>& ref)
{
    // nAllele must be at least 1: it is unsigned, and A - 1 would wrap for an empty matrix.
    const size_t A = reads.nAllele, nAlt = A - 1, R = reads.nClips;
    double* L = reads.likelihoods;
    info.reset(nAlt);
    // The vector ref is lent out as the genotype matrix first and only afterwards resized to one
    // value per clip, so it holds REF likelihoods from the next loop on.
    findBestNormalGenotype(reads, mask, info, ref);
    ref.resize(R);
    for (size_t r = 0; r < R; ++r)
        ref[r] = L[r * A];
    const int32_t gi = info.bestNormalGenotype[0], gj = info.bestNormalGenotype[1];
    // Both tumor and normal clips with the mask are rewritten, so the tumor is compared with what
    // the normal actually carries. Clips without the mask keep their REF value.
    if (synMode >= 1 && synMode <= 4 && (gi != 0 || gj != 0)) {
        // The normal's genotype stands in for REF for the rest of the locus.
        for (size_t r = 0; r < R; ++r) {
            if (!novoHasMask(reads.status[r], mask))
                continue;
            double* row = L + r * A;
            // The value is computed before row[0] is overwritten, because a genotype such as 0/1
            // still needs the original REF likelihood.
            ref[r] = gi == gj ? row[gi] : approxSumLog10(row[gi] - kNovoLog10Two, row[gj] - kNovoLog10Two);
            row[0] = ref[r];
        }
    }
    for (size_t r = 0; r < R; ++r) {
        if (!novoHasMask(reads.status[r], mask) || !reads.tumor[r])
            continue;
        const double* row = L + r * A;
        for (size_t k = 0; k < nAlt; ++k) {
            const double d = ref[r] - row[k + 1];
            // Written as a negated >= so that a NaN likelihood, for which every comparison is
            // false, is skipped too. Margins under 0.1 favour neither allele and count for none.
            if (!(std::fabs(d) >= 0.1))
                continue;
            if (ref[r] > row[k + 1])
                ++info.refCount[k];
            else
                ++info.altCount[k];
        }
    }
    for (size_t k = 0; k < nAlt; ++k) {
        const int32_t sum = info.altCount[k] + info.refCount[k];
        // With 3 ALT and 27 REF clips the fraction is 0.1. With no informative clip the division
        // is avoided and the fraction stays 0.
        if (sum > 0)
            info.alleleFraction[k] = static_cast<double>(info.altCount[k]) / sum;
    }
    for (size_t r = 0; r < R; ++r) {
        if (!novoHasMask(reads.status[r], mask))
            continue;
        const double* row = L + r * A;
        if (reads.tumor[r]) {
            info.tumorGL[0] += ref[r];
            for (size_t k = 0; k < nAlt; ++k) {
                // The floor keeps log10(f) finite when no tumor clip supports the ALT and the
                // fraction is 0.
                const double f = std::max(info.alleleFraction[k], minTumorFraction);
                info.tumorGL[k + 1] += approxSumLog10(std::log10(f) + row[k + 1], std::log10(1 - f) + ref[r]);
            }
            continue;
        }
        // Clips of mapping quality 0 are left out of normalGL but kept in normalGLF, so nlod and
        // nlodf can rest on different clips.
        const bool mapped = reads.mapq[r] > 0;
        info.normalGLF[0] += ref[r];
        if (mapped)
            info.normalGL[0] += ref[r];
        for (size_t k = 0; k < nAlt; ++k) {
            const double f = std::max(info.alleleFraction[k], minNormalFraction);
            // This is an even mix of ALT and REF, a heterozygous site, while normalGLF below uses
            // the tumor's own ALT fraction, raised to minNormalFraction if lower.
            if (mapped)
                info.normalGL[k + 1] += approxSumLog10(row[k + 1], ref[r]) - kNovoLog10Two;
            info.normalGLF[k + 1] += approxSumLog10(std::log10(f) + row[k + 1], std::log10(1 - f) + ref[r]);
        }
    }
    if (reads.trace)
        traceTNInfo(reads.trace, info);
}

void calcAltRefCnt(const NovoLocusReads& reads, int mask, size_t alt, bool hasNormal, double hcFactor,
                   AltRefCounts& counts)
{
    const size_t A = reads.nAllele, R = reads.nClips;
    // The matrix is read directly, so after calcTNInfo has replaced REF by the normal's genotype,
    // the margins here are against that genotype.
    const double* L = reads.likelihoods;
    counts = AltRefCounts();
    double sum = 0;
    int n = 0;
    for (size_t r = 0; r < R; ++r) {
        if (!reads.tumor[r])
            continue;
        const double d = L[r * A + alt + 1] - L[r * A];
        if (d >= 0.1) {
            sum += d;
            ++n;
        }
    }
    const double mean = n ? sum / n : 0.0;
    // Tumor margins of 2 and 4 in favour of the ALT have mean 3, and with hcFactor 0.5 the
    // threshold is 1.5. Without any supporting clip the mean is 0 and the threshold is 0.1.
    const double threshold = std::max(mean * hcFactor, 0.1);
    for (size_t r = 0; r < R; ++r) {
        if (!reads.tumor[r])
            continue;
        const double a = L[r * A + alt + 1], m = L[r * A];
        if (!(std::fabs(a - m) >= threshold))
            continue;
        if (a > m)
            ++counts.tumorAltHC;
        else
            ++counts.tumorRefHC;
    }
    for (size_t r = 0; r < R && hasNormal; ++r) {
        if (reads.tumor[r] || !novoHasMask(reads.status[r], mask))
            continue;
        const double m = L[r * A], t = L[r * A + alt + 1];
        if (!(std::fabs(m - t) >= 0.1))
            continue;
        if (m > t)
            ++counts.normalRef;
        else
            ++counts.normalAlt;
        // The threshold derived from the tumor is applied to the normal as well. It is at least
        // 0.1, so each high-confidence normal clip is also in normalAlt or normalRef.
        if (std::fabs(t - m) >= threshold) {
            if (t > m)
                ++counts.normalAltHC;
            else
                ++counts.normalRefHC;
        }
    }
    if (reads.trace)
        traceAltRefCnt(reads.trace, reads, mask, alt, hasNormal, mean, threshold, counts);
}

double novoQual(double tlodMargin, double nlodMargin, bool hasNormal)
{
    // The margins are turned back from log10 into odds against the call. A tlodMargin of 3 without
    // a normal gives x = 0.001, q about 0.000999 and a QUAL just above 30; with an nlodMargin of 3
    // as well, q is about 0.002 and the QUAL about 27.
    const double x = std::pow(10.0, -tlodMargin);
    double q;
    if (!hasNormal) {
        q = x / (1 + x);
    } else {
        const double y = std::pow(10.0, -nlodMargin);
        q = (x + y) / (x + 1 + y);
    }
    // For very large margins the powers underflow to 0 and the logarithm would be infinite; 10 x
    // tlodMargin is the value the formula approaches without a normal.
    if (q == 0)
        return 10 * tlodMargin;
    return -10 * std::log10(q);
}

int32_t roundCount(double x)
{
    return static_cast<int32_t>(std::lround(x));
}
