// The Genotyper's likelihood tables: sizes by ploidy, the values of the
// quality-30 rows, and pair rows of qualities the table does not store equal
// to the rows it would have stored.

#include <cmath>

#include <gtest/gtest.h>

#include "algo/vcall/genotyper/genotypelookup.h"

namespace {

TEST(GenotypeLookup, SizesByPloidy)
{
    struct Case {
        int ploidy, genotypes, stride;
        bool pairs;
        double bytes;
    } cases[] = {
        {1, 4, 4, false, 1024.0 * 4 * 8},
        {2, 10, 10, true, (1024 + 16 * 94 * 94) * 10 * 8.0},
        {3, 20, 20, false, 1024.0 * 20 * 8},
        {4, 35, 36, false, 1024.0 * 36 * 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ploidy);
        GenotypeLookup t;
        t.init(c.ploidy, 17, 3);
        EXPECT_EQ(t.genotypes, c.genotypes);
        EXPECT_EQ(t.stride, c.stride);
        EXPECT_EQ(t.hasPairs(), c.pairs);
        EXPECT_EQ(GenotypeLookup::tableBytes(c.ploidy), c.bytes);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(t.single(30, 1)) % 16, 0u);
        if (c.stride > c.genotypes) {
            EXPECT_EQ(t.single(7, 2)[c.stride - 1], 0.0);
        }
    }
    // Ploidy 100 would need about 1.45 GB.
    EXPECT_GT(GenotypeLookup::tableBytes(100), 1.4e9);
}

TEST(GenotypeLookup, QualityThirtyRows)
{
    const double e = 1e-3, lib = 1e-4;
    GenotypeLookup d;
    d.init(2, 17, 4);
    // A observed at Q30: AA, AC
    double hA = (1 - lib) * (1 - e) + 3 * (lib / 3) * (e / 3);
    double hC = (1 - lib) * (e / 3) + (lib / 3) * (1 - e) + 2 * (lib / 3) * (e / 3);
    EXPECT_NEAR(d.single(30, 0)[0], std::log10(hA), 1e-12);
    EXPECT_NEAR(d.single(30, 0)[1], std::log10((hA + hC) / 2), 1e-12);
    // Two mates both A at Q30 favour AA over CC less than two independent reads.
    double scratch[10];
    const double* pair = d.pair(30, 30, 0, 0, scratch);
    EXPECT_LT(pair[0] - pair[2], 2 * (d.single(30, 0)[0] - d.single(30, 0)[2]));
    EXPECT_GT(pair[0] - pair[2], d.single(30, 0)[0] - d.single(30, 0)[2]);
    // A mate quality of 0 leaves the pair row equal to the other's single row.
    for (int g = 0; g < 10; ++g)
        EXPECT_NEAR(d.pair(0, 25, 1, 2, scratch)[g], d.single(25, 2)[g], 1e-12);
    // Both 0: nothing.
    for (int g = 0; g < 10; ++g)
        EXPECT_EQ(d.pair(0, 0, 3, 3, scratch)[g], 0.0);
    // Rows built on one thread equal those built on several.
    GenotypeLookup one;
    one.init(2, 17, 1);
    double other[10];
    for (int q : {0, 5, 30, 60, 255})
        for (int b = 0; b < 4; ++b)
            for (int g = 0; g < 10; ++g)
                ASSERT_EQ(one.pair(q, 40, b, 3 - b, scratch)[g], d.pair(q, 40, b, 3 - b, other)[g]);

    // Pair rows by the formula, on both sides of the stored qualities (93 is
    // the highest a SAM text holds; higher ones get their row in the scratch).
    auto formula = [&](int q1, int q2, int b1, int b2, int g) {
        static const int counts[10][4] = {{2, 0, 0, 0}, {1, 1, 0, 0}, {0, 2, 0, 0}, {1, 0, 1, 0}, {0, 1, 1, 0},
                                          {0, 0, 2, 0}, {1, 0, 0, 1}, {0, 1, 0, 1}, {0, 0, 1, 1}, {0, 0, 0, 2}};
        auto term = [](int q, int b, int l) {
            const double eps = std::pow(10.0, -q / 10.0);
            return q == 0 ? 0 : l == b ? std::log10(1 - eps) : std::log10(eps / 3);
        };
        double s = 0;
        for (int k = 0; k < 4; ++k) {
            double h = 0;
            for (int l = 0; l < 4; ++l)
                h += std::pow(10.0, std::log10(l == k ? 1 - lib : lib / 3) + term(q1, b1, l) + term(q2, b2, l));
            s += counts[g][k] * h;
        }
        return std::log10(s / 2);
    };
    const int top = GenotypeLookup::kStoredPairQuals - 1;
    struct PairCase {
        int q1, q2, b1, b2;
    } pairs[] = {{top, 20, 2, 2}, {top + 1, 20, 2, 2}, {20, top + 1, 0, 3}, {200, 0, 1, 1}, {255, 255, 3, 1}};
    for (const PairCase& c : pairs) {
        SCOPED_TRACE(std::to_string(c.q1) + " " + std::to_string(c.q2));
        const double* row = d.pair(c.q1, c.q2, c.b1, c.b2, scratch);
        EXPECT_EQ(row == scratch, c.q1 > top || c.q2 > top);
        for (int g = 0; g < 10; ++g)
            EXPECT_NEAR(row[g], formula(c.q1, c.q2, c.b1, c.b2, g), 1e-9) << g;
    }

    GenotypeLookup h;
    h.init(1, 17, 1);
    for (int b = 0; b < 4; ++b)
        EXPECT_NEAR(h.single(30, 2)[b], b == 2 ? std::log10(1 - e) : std::log10(e / 3), 1e-12);
}

}  // namespace
