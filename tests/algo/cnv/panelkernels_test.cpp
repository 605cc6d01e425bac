/*
 * Checks the matrix kernels against plain loops written out in the tests, comparing doubles
 * exactly instead of within a tolerance. Floating-point addition rounds at each step, so the
 * kernels have to match the loops' order of terms. The first test calls the accumulateProduct
 * variants directly on a ProductBlock; the second goes through ColumnMajorMatrix::multiply and
 * svdMatrix::pseudoInverse.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <random>
#include <vector>

#include "algo/cnv/matrix.h"
#include "algo/cnv/panelkernels.h"
#include "algo/cnv/svdmatrix.h"
#include "algo/cnv/targetweightmatrix.h"

namespace {

// rng is taken by reference, so successive calls continue one sequence and reordering them changes
// the inputs of later cases.
std::vector<double> randomValues(size_t count, std::mt19937& rng)
{
    std::normal_distribution<double> g(0, 3);
    std::vector<double> v(count);
    for (double& x : v)
        x = g(rng);
    return v;
}

// Every shape crosses the tiles' edges: rows around the row tile, columns
// around one and two vectors of either width, sums continued from values
// already there.
TEST(PanelKernels, EveryVariantGivesThePlainLoopsBits)
{
    std::mt19937 rng(11);
    const size_t rowCounts[] = {1, 2, 3, 4, 5, 9};
    const size_t columnCounts[] = {1, 2, 7, 8, 9, 15, 16, 17, 23, 33};
    // A count of 0 adds no terms, so the sums must come back as they went in.
    const size_t counts[] = {0, 1, 3, 70};
    for (size_t rows : rowCounts)
        for (size_t n : columnCounts)
            for (size_t count : counts) {
                SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(n) + " over " + std::to_string(count));
                // a(r, k) strided as a column-major matrix's rows are.
                std::vector<double> a = randomValues(rows * count + 1, rng);
                std::vector<double> b = randomValues(count * n + 1, rng);
                // Each row of sums has three spare columns beyond n. The whole vector is compared
                // at the end, so a kernel that writes past column n - 1 is caught.
                std::vector<double> start = randomValues(rows * (n + 3), rng);
                std::vector<const double*> aRows(rows), bRows(count);
                // Stepping by rows walks along one row of a column-major matrix: with 4 rows,
                // element 2 of row 1 is a[1 + 2 * 4] = a[9].
                std::vector<size_t> aSteps(rows, rows);
                for (size_t r = 0; r < rows; ++r)
                    aRows[r] = a.data() + r;
                for (size_t k = 0; k < count; ++k)
                    bRows[k] = b.data() + k * n;
                std::vector<double> want = start;
                for (size_t r = 0; r < rows; ++r)
                    for (size_t j = 0; j < n; ++j)
                        for (size_t k = 0; k < count; ++k)
                            want[r * (n + 3) + j] += b[k * n + j] * a[r + k * rows];
                using Variant = void (*)(const ProductBlock&);
                std::vector<std::pair<const char*, Variant>> variants = {{"generic", accumulateProductGeneric},
                                                                         {"chosen", accumulateProduct}};
                // The variant is called directly, so the check has to come first; AVX-512
                // instructions fault on a processor without them.
                if (panelKernelsHaveAvx512())
                    variants.push_back({"avx512", accumulateProductAvx512});
                for (const auto& v : variants) {
                    std::vector<double> sums = start;
                    ProductBlock p;
                    p.sums = sums.data();
                    p.sumStride = n + 3;
                    p.rows = rows;
                    p.aRows = aRows.data();
                    p.aSteps = aSteps.data();
                    p.bRows = bRows.data();
                    p.count = count;
                    p.n = n;
                    v.second(p);
                    EXPECT_EQ(sums, want) << v.first;
                }
            }
}

// Both product paths (a few rows over a long inner dimension, read in
// slices; many rows in blocks) and the pseudo-inverse give the element-wise
// sums' bits.
TEST(PanelKernels, ProductsAndPseudoInverseKeepTheSumOrder)
{
    std::mt19937 rng(5);
    struct Shape {
        int m, k, n;
    } shapes[] = {{20, 1000, 37}, {3, 130, 200}, {300, 20, 41}, {129, 7, 16}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(std::to_string(s.m) + " x " + std::to_string(s.k) + " x " + std::to_string(s.n));
        ColumnMajorMatrix a(s.m, s.k);
        TargetWeightMatrix b(s.k, s.n);
        std::vector<double> av = randomValues(static_cast<size_t>(s.m) * s.k, rng);
        std::vector<double> bv = randomValues(static_cast<size_t>(s.k) * s.n, rng);
        for (int i = 0; i < s.m; ++i)
            for (int k = 0; k < s.k; ++k)
                a.set(i, k, av[static_cast<size_t>(i) * s.k + k]);
        for (int k = 0; k < s.k; ++k)
            for (int j = 0; j < s.n; ++j)
                b.set(k, j, bv[static_cast<size_t>(k) * s.n + j]);
        RowMajorMatrix out(s.m, s.n);
        a.multiply(b, out);
        for (int i = 0; i < s.m; ++i)
            for (int j = 0; j < s.n; ++j) {
                double sum = 0.0;
                for (int k = 0; k < s.k; ++k)
                    sum += b.get(k, j) * a.get(i, k);
                ASSERT_EQ(out.get(i, j), sum) << i << ", " << j;
            }
    }
    // U (m x p), S and VT (p x n) of any values: the pseudo-inverse's sums
    // over j ascending, a value below the cut-off counting as 0.
    const int m = 150, n = 19, p = 19;
    svdMatrix svd(m, n);
    std::vector<double> u = randomValues(static_cast<size_t>(m) * p, rng);
    std::vector<double> vt = randomValues(static_cast<size_t>(p) * n, rng);
    // The factors are filled in by hand rather than by a decomposition. U and VT are column-major:
    // U(i, j) is at i + j * m and VT(j, t) at j + t * p.
    svd.U.reset(new double[u.size()]);
    svd.VT.reset(new double[vt.size()]);
    svd.S.reset(new double[p]);
    std::copy(u.begin(), u.end(), svd.U.get());
    std::copy(vt.begin(), vt.end(), svd.VT.get());
    // The values fall as 40, 20, 13.3 and so on to 40 / 18; the last, 1e-30, is below the cut-off
    // and would otherwise contribute terms scaled by 1e30.
    for (int j = 0; j < p; ++j)
        svd.S[j] = j == p - 1 ? 1e-30 : 40.0 / (j + 1);
    ASSERT_TRUE(svd.pseudoInverse());
    for (int t = 0; t < n; ++t)
        for (int i = 0; i < m; ++i) {
            double sum = 0.0;
            // The division comes before the product with u, as another grouping could round
            // differently. The loop stops short of the last j, whose term is added below as 0
            // times u.
            for (int j = 0; j + 1 < p; ++j)
                sum += vt[j + static_cast<size_t>(t) * p] / svd.S[j] * u[i + static_cast<size_t>(j) * m];
            sum += 0.0 * u[i + static_cast<size_t>(p - 1) * m];
            ASSERT_EQ(svd.pinv[t + static_cast<size_t>(i) * n], sum) << t << ", " << i;
        }
}

}  // namespace
