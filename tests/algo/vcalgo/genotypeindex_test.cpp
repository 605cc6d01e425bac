/*
 * Checks the numbering of genotypes against an independent enumeration, and the bit mask that
 * classifies a site by its alleles. For each small ploidy and allele count, vcfOrder() builds the
 * expected list, while firstGenotype() and nextGenotype() step through the same genotypes as
 * copies per allele. GenotypeIndex then has to compute each one's position from those counts
 * alone. Hand-written tables cover single indexes and masks.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "algo/vcalgo/site/genotypeindex.h"
#include "algo/vcalgo/site/variantsite.h"

// The VCF order of Number=G fields, built independently: all sorted allele
// tuples, ordered by their last allele, then the one before, and so on.
static std::vector<std::vector<int>> vcfOrder(int ploidy, int alleles)
{
    std::vector<std::vector<int>> all;
    std::vector<int> t(ploidy, 0);
    for (;;) {
        all.push_back(t);
        // Steps to the next non-decreasing tuple: raise the last entry that is not yet at the
        // highest allele and set all entries after it to the same value. For ploidy 2 and 3
        // alleles this visits 00, 01, 02, 11, 12, 22; the sort below turns that into 00, 01, 11,
        // 02, 12, 22.
        int i = ploidy - 1;
        while (i >= 0 && t[i] == alleles - 1)
            --i;
        if (i < 0)
            break;
        ++t[i];
        for (int j = i + 1; j < ploidy; ++j)
            t[j] = t[i];
    }
    std::sort(all.begin(), all.end(), [](const std::vector<int>& a, const std::vector<int>& b) {
        return std::lexicographical_compare(a.rbegin(), a.rend(), b.rbegin(), b.rend());
    });
    return all;
}

TEST(GenotypeIndex, EnumerationMatchesVcfOrderAndRecalc)
{
    for (int P = 1; P <= 4; ++P)
        for (int A = 2; A <= 6; ++A) {
            SCOPED_TRACE("ploidy " + std::to_string(P) + " alleles " + std::to_string(A));
            std::vector<std::vector<int>> expected = vcfOrder(P, A);
            ASSERT_EQ(static_cast<int64>(expected.size()), genotypeCount(P, A));
            // The count of multisets: 2 copies of 3 alleles give C(4, 2) = 6.
            ASSERT_EQ(genotypeCount(P, A), genotypeBinomial(P + A - 1, P));
            std::vector<int> counts(A);
            firstGenotype(P, counts);
            size_t k = 0;
            do {
                // Stops the test before expected[k] is read out of range, should the enumeration
                // run too long.
                ASSERT_LT(k, expected.size());
                std::vector<int> tuple;
                for (int a = 0; a < A; ++a)
                    tuple.insert(tuple.end(), counts[a], a);
                EXPECT_EQ(tuple, expected[k]);
                GenotypeIndex g(A);
                for (int a = 0; a < A; ++a)
                    g.set(a, counts[a]);
                // The index and ploidy are read only after recalc(), which derives them from the
                // counts set above.
                g.recalc();
                EXPECT_EQ(g.index, static_cast<int>(k));
                EXPECT_EQ(g.ploidy, P);
                ++k;
            } while (nextGenotype(counts));
            EXPECT_EQ(k, expected.size());
        }
}

TEST(GenotypeIndex, KnownIndexes)
{
    struct Case {
        std::vector<int> counts;
        int index;
    } cases[] = {
        {{0, 2}, 2}, {{1, 0, 1}, 3}, {{0, 1, 1}, 4}, {{2, 0, 0}, 0}, {{0, 0, 2}, 5}, {{0, 0, 0, 1}, 3},  // haploid ALT3
        {{0, 1}, 1},
    };
    for (const Case& c : cases) {
        GenotypeIndex g(c.counts.size());
        for (size_t a = 0; a < c.counts.size(); ++a)
            g.set(a, c.counts[a]);
        g.recalc();
        EXPECT_EQ(g.index, c.index);
    }
    GenotypeIndex none;
    // With no alleles recalc() reports ploidy 0 and leaves the index as it was.
    none.index = 7;
    none.recalc();
    EXPECT_EQ(none.ploidy, 0);
    EXPECT_EQ(none.index, 7);
}

TEST(VariantTypeMask, Table)
{
    static const char dot1[] = "A.", dot2[] = ".A";
    Allele A("A", 1), G("G", 1), AT("AT", 2), AC("AC", 2), GT("GT", 2);
    struct Case {
        Allele ref;
        std::vector<Allele> alts;
        int mask;
    } cases[] = {
        {A, {G, AT}, 3},
        {AC, {GT}, 4},
        {A, {Allele(dot1, 2)}, 8},
        {A, {Allele(dot2, 2)}, 8},
        {A, {EmptyAllele, EmptyAllele}, 0},
        {A, {A}, 0},
        {A, {NonRefAllele}, 1},
        {AC, {NonRefAllele}, 2},
        {A, {EmptyAllele, G}, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(variantTypeMask(c.ref, c.alts), c.mask);
}
