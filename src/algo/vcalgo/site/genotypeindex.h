#ifndef ALGO_VCALGO_GENOTYPEINDEX_H
#define ALGO_VCALGO_GENOTYPEINDEX_H

// A genotype as copy counts per allele (REF first) and its position in the
// VCF order of Number=G fields: the genotype with sorted alleles
// a1 <= ... <= aP sits at sum over k of C(ak + k - 1, k).

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <vector>

#include "base/types.h"

// C(n, k) for the small arguments of genotype counting; exact while the
// result fits 64 bits.
inline int64 genotypeBinomial(int64 n, int64 k)
{
    if (k < 0 || n < k)
        return 0;
    if (k > n - k)
        k = n - k;
    int64 r = 1;
    for (int64 i = 1; i <= k; ++i)
        r = r * (n - k + i) / i;
    return r;
}

// Number of genotypes of `ploidy` copies over `alleles` alleles.
inline int64 genotypeCount(int ploidy, int alleles)
{
    return genotypeBinomial(ploidy + alleles - 1, ploidy);
}

struct GenotypeIndex {
    int index = 0;
    int ploidy = 0;
    std::vector<int> counts;

    GenotypeIndex() = default;
    explicit GenotypeIndex(size_t alleles) : counts(alleles, 0) {}

    void set(size_t allele, int c)
    {
        assert(c >= 0);
        counts[allele] = c;
    }

    void recalc()
    {
        int p = 0;
        for (int c : counts)
            p += c;
        ploidy = p;
        if (p <= 0)
            return;
        int64 sum = 0;
        int k = 0;
        for (size_t a = 0; a < counts.size(); ++a)
            for (int c = 0; c < counts[a]; ++c) {
                ++k;
                sum += genotypeBinomial(static_cast<int64>(a) + k - 1, k);
            }
        index = static_cast<int>(sum);
        assert(index >= 0);
    }
};

// Enumeration of all genotypes in VCF order as copy-count vectors: start
// with every copy on REF, then step with nextGenotype until it is false.
inline void firstGenotype(int ploidy, std::vector<int>& counts)
{
    std::fill(counts.begin(), counts.end(), 0);
    if (!counts.empty())
        counts[0] = ploidy;
}

inline bool nextGenotype(std::vector<int>& counts)
{
    size_t n = counts.size();
    if (n < 2)
        return false;
    if (counts[0] > 0) {
        --counts[0];
        ++counts[1];
        return true;
    }
    size_t j = 1;
    while (j < n && counts[j] == 0)
        ++j;
    if (j + 1 >= n)
        return false;
    counts[0] = counts[j] - 1;
    counts[j] = 0;
    ++counts[j + 1];
    return true;
}

#endif
