#ifndef ALGO_ONCO_NOVOSTATS_H
#define ALGO_ONCO_NOVOSTATS_H

// The per-locus statistics of Somalux's small-variant call: the tumor and
// normal genotype-likelihood sums of one clip mask (TNInfo, with TLOD, NLOD
// and NLODF), the high-confidence read counts of one ALT (AltRefCounts),
// and what each record keeps until its region is finished. They read the
// locus's clip x allele matrix (allele 0 REF, k + 1 ALT k; log10; NaN where
// a clip gives no likelihood).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/onco/razizazuvizu/oncofilters.h"

// Bits of the clip status words beside those of the call step.
enum NovoClipStatus {
    CLIP_ALLELE_PASS_OVERLAP_LOWMQ = 0x10,  // counts for the LOWMQ values (syn levels)
};

// The locus's reads as the statistics see them.
struct NovoLocusReads {
    double* likelihoods = nullptr;  // nClips x nAllele, row-major; REF may be rewritten
    size_t nClips = 0;
    size_t nAllele = 0;
    const int* status = nullptr;
    const uint8_t* tumor = nullptr;  // per clip: of the tumor sample
    const int32_t* mapq = nullptr;   // per clip: the read's own mapping quality
    FILE* trace = nullptr;           // at a debug locus: where the routines print their values
};

struct TNInfo {
    // Sizes every vector for nAlt ALTs, every number 0, the genotype unset.
    void reset(size_t nAlt);
    double tlod(size_t k) const { return tumorGL[k + 1] - tumorGL[0]; }
    double nlod(size_t k) const { return normalGL[0] - normalGL[k + 1]; }
    double nlodf(size_t k) const { return normalGLF[0] - normalGLF[k + 1]; }

    int32_t bestNormalGenotype[2] = {-1, -1};
    std::vector<double> alleleFraction;
    std::vector<int32_t> refCount;
    std::vector<int32_t> altCount;
    std::vector<double> tumorGL;
    std::vector<double> normalGL;
    std::vector<double> normalGLF;
};

struct AltRefCounts {
    int32_t tumorAltHC = 0;
    int32_t tumorRefHC = 0;
    int32_t normalAlt = 0;
    int32_t normalRef = 0;
    int32_t normalAltHC = 0;
    int32_t normalRefHC = 0;
};

// The statistics of the clips holding every bit of `mask`: the normal's
// best diploid genotype (the first maximum), then, at syn levels 1 to 4
// when that genotype is not REF/REF, REF likelihoods replaced by the
// genotype's (in the matrix too, for the rest of the locus), the tumor
// counts (|REF - ALT| >= 0.1), fractions and the three likelihood sums.
// `ref` is scratch.
void calcTNInfo(const NovoLocusReads& reads, int mask, int synMode, double minTumorFraction, double minNormalFraction,
                TNInfo& info, std::vector<double>& ref);

// High-confidence counts of ALT `alt` (0-based): tumor clips whatever their
// mask, against max(mean ALT margin x hcFactor, 0.1); normal clips with the
// mask, only when there is a normal.
void calcAltRefCnt(const NovoLocusReads& reads, int mask, size_t alt, bool hasNormal, double hcFactor,
                   AltRefCounts& counts);

// What a record keeps until its region is finished.
struct NovoCallInfo {
    int32_t normalAlt = 0;
    double tlod = 0, tlodMargin = 0, tlodLowmq = 0;
    double tumorAF = 0, tumorAFLowmq = 0;
    double nlod = 0, nlodMargin = 0;
    double nlodLowmq = 0, nlodf = 0, nlodfLowmq = 0;
    double normalAF = 0, normalAFLowmq = 0;
    int32_t tumorDepth = 0, tumorDepthLowmq = 0;
    int32_t normalDepth = 0, normalDepthLowmq = 0;
    int32_t tumorAltHC = 0, normalAltHC = 0, tumorAltHCLowmq = 0, normalAltHCLowmq = 0;
    int32_t normalAltQualSum = 0;
    int32_t ecnt = 0, minEd = 0, maxEd = 0;
    double pv = 0, pv2 = 0, pvLowmq = 0, pvLowmq2 = 0;
    int32_t repeatUnitLength = 0;
    int32_t refRepeats = 0, altRepeats = 0;
    bool germlineAtRisk = false;
    OncoFilterSet filters;
};

// The record's QUAL from its TLOD and NLOD margins (hasNormal: the normal's
// too): -10 log10 q, or 10 x tlodMargin when q is exactly 0.
double novoQual(double tlodMargin, double nlodMargin, bool hasNormal);

// Rounds halves away from zero, as the p-value tables take their counts.
int32_t roundCount(double x);

#endif
