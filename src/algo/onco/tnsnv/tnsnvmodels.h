#ifndef ALGO_ONCO_TNSNVMODELS_H
#define ALGO_ONCO_TNSNVMODELS_H

// The numeric core of the pileup SNV caller: process-wide tables of bases,
// genotypes and base qualities, the diploid genotype likelihood models and
// the allele-fraction LOD over a pileup. The tables are rebuilt by every
// TNsnv constructor on the main thread (buildTNsnvTables) and only read by
// the engines afterwards. All probabilities are log10 values.

#include <cmath>
#include <cstdint>
#include <vector>

namespace tnsnv {

constexpr int kQualities = 257;  // base qualities 0 to 256
constexpr int kGenotypes = 10;

// "ACGT": base code 0 to 3 to its letter.
extern const char codeBase[5];
// Byte to base code: A 0, C 1, G 2, T 3, anything else (lower case too) 4.
extern uint8_t baseCode[256];
// The index of the unordered base pair: AA 0, AC 1, CC 2, AG 3, CG 4, GG 5,
// AT 6, CT 7, GT 8, TT 9.
extern int genotypeIndex[4][4];
// The two letters of each genotype, the lower base code first.
extern const char genotypeBases[kGenotypes][2];
extern double phredErrorProb[kQualities];  // 10^(-q/10)
extern double log10OtherBase[kQualities];  // log10(2 e / 3)
extern int32_t baseQualOk[kQualities];     // q >= min_base_qual
extern int32_t baseQualQ20[kQualities];    // q > 19
// log10 probability of the observed base under alternate fraction 0, by
// reference base, alternate base, observed base and quality.
extern double refAltBaseLog10[4][4][4][kQualities];

// The base code of a letter.
inline int codeOf(char c)
{
    return baseCode[static_cast<unsigned char>(c)];
}

// Fills the tables; baseQualOk admits qualities of at least minBaseQual.
void buildTNsnvTables(int minBaseQual);

}  // namespace tnsnv

class DiploidLikelihoodModel {
public:
    // Adds to gl[0..9] (genotypeIndex order) the log10 probability of the
    // observed base `base` of quality `qual` under each genotype, the
    // reference base being `refBase` (codes 0 to 3, qual 0 to 256).
    virtual void addLikelihoods(int refBase, int base, int qual, double* gl) const = 0;
    virtual ~DiploidLikelihoodModel() {}
};

// A heterozygous genotype holding the reference base carries the other
// base at fraction x; every other genotype weighs its two bases equally.
class VarAlleleDiploidModel : public DiploidLikelihoodModel {
public:
    void initWeights(double fraction);
    void addLikelihoods(int refBase, int base, int qual, double* gl) const override;
    // What addLikelihoods adds, into out[0..9].
    void likelihoods(int refBase, int base, int qual, double* out) const;

    double firstWeight[4][tnsnv::kGenotypes] = {};
    double secondWeight[4][tnsnv::kGenotypes] = {};
    double extraError = 0;  // a true base shows as another before sequencing
};

// The same answers precomputed for every reference base, observed base and
// quality: ten additions per base.
class VarAlleleDiploidModelWithCache : public DiploidLikelihoodModel {
public:
    void build(double fraction, double extraError);
    void addLikelihoods(int refBase, int base, int qual, double* gl) const override
    {
        const double* row =
            &table[((static_cast<size_t>(refBase) * 4 + base) * tnsnv::kQualities + qual) * tnsnv::kGenotypes];
        for (int g = 0; g < tnsnv::kGenotypes; ++g)
            gl[g] += row[g];
    }

    std::vector<double> table;  // 4 x 4 x 257 x 10
};

// The log10 likelihood ratio of alternate fraction f against fraction 0
// over the pileup elements (fields flags, base, quality) whose flags hold every
// bit of `mask`; 0 for an empty selection.
template <class Pileup>
double alleleFractionLod(const Pileup& pileup, uint32_t mask, int refBase, int altBase, double f)
{
    double h = 0, l = 0;
    for (const auto& p : pileup) {
        if ((p.flags & mask) != mask)
            continue;
        int b = p.base, q = p.quality;
        double e = tnsnv::phredErrorProb[q];
        if (b == refBase)
            h += std::log10(f * e / 3 + (1 - f) * (1 - e));
        else if (b == altBase)
            h += std::log10((1 - e) * f + (1 - f) * e / 3);
        else
            h += tnsnv::log10OtherBase[q];
        l += tnsnv::refAltBaseLog10[refBase][altBase][b][q];
    }
    return h - l;
}

#endif
