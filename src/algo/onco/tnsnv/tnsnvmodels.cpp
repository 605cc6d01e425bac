/*
 * Fills the lookup tables of the SNV caller's numeric core and computes log10 likelihoods of the
 * ten diploid genotypes for one observed base. Both models read baseCode, so buildTNsnvTables has
 * to run before either is set up. The plain model also needs initWeights before it is asked for
 * likelihoods; the cached model runs a plain one once over every input and keeps the rows.
 */
#include "algo/onco/tnsnv/tnsnvmodels.h"

#include <cstring>

namespace tnsnv {

const char codeBase[5] = "ACGT";
uint8_t baseCode[256];
int genotypeIndex[4][4];
const char genotypeBases[kGenotypes][2] = {{'A', 'A'}, {'A', 'C'}, {'C', 'C'}, {'A', 'G'}, {'C', 'G'},
                                           {'G', 'G'}, {'A', 'T'}, {'C', 'T'}, {'G', 'T'}, {'T', 'T'}};
double phredErrorProb[kQualities];
double log10OtherBase[kQualities];
int32_t baseQualOk[kQualities];
int32_t baseQualQ20[kQualities];
double refAltBaseLog10[4][4][4][kQualities];

void buildTNsnvTables(int minBaseQual)
{
    // Every byte starts as 4 and the four letters are then overwritten. The genotype loop looks
    // its letters up here, so this has to come first.
    memset(baseCode, 4, sizeof(baseCode));
    for (int c = 0; c < 4; ++c)
        baseCode[static_cast<unsigned char>(codeBase[c])] = static_cast<uint8_t>(c);
    for (int g = 0; g < kGenotypes; ++g) {
        int a = baseCode[static_cast<unsigned char>(genotypeBases[g][0])];
        int b = baseCode[static_cast<unsigned char>(genotypeBases[g][1])];
        genotypeIndex[a][b] = genotypeIndex[b][a] = g;
    }
    for (int q = 0; q < kQualities; ++q) {
        double e = pow(10.0, -q / 10.0);
        phredErrorProb[q] = e;
        log10OtherBase[q] = log10(2 * e / 3);
        baseQualOk[q] = q >= minBaseQual ? 1 : 0;
        baseQualQ20[q] = q > 19 ? 1 : 0;
    }
    for (int r = 0; r < 4; ++r)
        for (int a = 0; a < 4; ++a)
            for (int b = 0; b < 4; ++b)
                for (int q = 0; q < kQualities; ++q) {
                    double e = phredErrorProb[q];
                    // Where r == a the match test wins. A third base gets the same log10OtherBase
                    // value that alleleFractionLod adds to its other sum, so it cancels out of the
                    // LOD.
                    refAltBaseLog10[r][a][b][q] = b == r ? log10(1 - e) : b == a ? log10(e / 3) : log10OtherBase[q];
                }
}

}  // namespace tnsnv

using namespace tnsnv;

void VarAlleleDiploidModel::initWeights(double x)
{
    const double half = log10(0.5);
    for (int r = 0; r < 4; ++r)
        for (int g = 0; g < kGenotypes; ++g) {
            int a1 = baseCode[static_cast<unsigned char>(genotypeBases[g][0])];
            int a2 = baseCode[static_cast<unsigned char>(genotypeBases[g][1])];
            double w1 = half, w2 = half;
            // With reference A and x = 0.1, genotype AC gets log10(0.9) for A and log10(0.1) for
            // C, while CG, holding no A, keeps one half for both.
            if (a1 != a2 && r == a1) {
                w1 = log10(1 - x);
                w2 = log10(x);
            } else if (a1 != a2 && r == a2) {
                w1 = log10(x);
                w2 = log10(1 - x);
            }
            firstWeight[r][g] = w1;
            secondWeight[r][g] = w2;
        }
}

void VarAlleleDiploidModel::likelihoods(int r, int b, int q, double* out) const
{
    // A base of quality 0 carries no information: every true base explains
    // it with probability 1, and the genotype's weights sum to 1.
    if (q == 0) {
        for (int g = 0; g < kGenotypes; ++g)
            out[g] = 0;
        return;
    }
    double lp[4];
    double e = pow(10.0, -q / 10.0);
    // The constant is log10(3), so this is e / 3: a sequencing error falls evenly on the three
    // wrong bases.
    double other = pow(10.0, -q / 10.0 - 0.47712125471966244);
    for (int t = 0; t < 4; ++t) {
        double p = 0;
        // m runs over what the true base t may have turned into before sequencing. With extraError
        // 0 only m == t counts, and p is 1 - e or e / 3.
        for (int m = 0; m < 4; ++m)
            p += (m == t ? 1 - extraError : extraError / 3) * (b == m ? 1 - e : other);
        lp[t] = log10(p);
    }
    for (int g = 0; g < kGenotypes; ++g) {
        int a1 = baseCode[static_cast<unsigned char>(genotypeBases[g][0])];
        int a2 = baseCode[static_cast<unsigned char>(genotypeBases[g][1])];
        // The two alleles are mixed as plain probabilities. For AC with reference A, x = 0.1 and
        // an observed C of quality 30: 0.9 * 0.000333 + 0.1 * 0.999 = 0.1002, about -0.999 in
        // log10.
        out[g] = log10(pow(10.0, lp[a1] + firstWeight[r][g]) + pow(10.0, lp[a2] + secondWeight[r][g]));
    }
}

void VarAlleleDiploidModel::addLikelihoods(int r, int b, int q, double* gl) const
{
    double add[kGenotypes];
    likelihoods(r, b, q, add);
    for (int g = 0; g < kGenotypes; ++g)
        gl[g] += add[g];
}

void VarAlleleDiploidModelWithCache::build(double fraction, double extraError)
{
    table.assign(static_cast<size_t>(4 * 4 * kQualities * kGenotypes), 0.0);
    VarAlleleDiploidModel model;
    model.initWeights(fraction);
    model.extraError = extraError;
    // The row offset must stay the same as in the cached addLikelihoods: r = 1, b = 2, q = 30
    // starts at (6 * 257 + 30) * 10 = 15720.
    for (int r = 0; r < 4; ++r)
        for (int b = 0; b < 4; ++b)
            for (int q = 0; q < kQualities; ++q)
                model.likelihoods(r, b, q, &table[((static_cast<size_t>(r) * 4 + b) * kQualities + q) * kGenotypes]);
}
