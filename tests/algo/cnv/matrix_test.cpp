/*
 * Checks the matrix kinds against numpy, hand-worked arrays and error cases. Operands come from
 * randomMatrix with a fixed seed, results go into matrices from emptyLike, and flat reads them
 * back row by row through get, so that different layouts compare as plain vectors. The algebra
 * test first collects its operands, asks numpyModel once for the whole batch, and then runs the
 * C++ operations in the same order. The other tests need no numpy: they check array layouts, bad
 * indexes, mismatched shapes and element counts.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>

#include "algo/cnv/matrix.h"
#include "algo/cnv/targetweightmatrix.h"
#include "cnvtestkit.h"

namespace {

// A matrix of one of the three kinds (0 row-major, 1 column-major, 2 rows
// of their own) with random values.
std::unique_ptr<Matrix> randomMatrix(int kind, int rows, int cols, std::mt19937& rng)
{
    std::unique_ptr<Matrix> m;
    if (kind == 0)
        m.reset(new RowMajorMatrix(rows, cols));
    else if (kind == 1)
        m.reset(new ColumnMajorMatrix(rows, cols));
    else
        m.reset(new TargetWeightMatrix(rows, cols));
    std::normal_distribution<double> g(0, 3);
    // Filling row by row through set gives the same logical matrix for each kind when the
    // generator starts in the same state, whatever the storage order.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            m->set(i, j, g(rng));
    return m;
}

std::unique_ptr<Matrix> emptyLike(int kind, int rows, int cols)
{
    if (kind == 0)
        return std::unique_ptr<Matrix>(new RowMajorMatrix(rows, cols));
    if (kind == 1)
        return std::unique_ptr<Matrix>(new ColumnMajorMatrix(rows, cols));
    return std::unique_ptr<Matrix>(new TargetWeightMatrix(rows, cols));
}

std::vector<double> flat(const Matrix& m)
{
    std::vector<double> v;
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j)
            v.push_back(m.get(i, j));
    return v;
}

// Products and differences of every pairing of kinds against numpy; the
// direct kernel and the element-wise path give the same bits.
TEST(Matrix, AlgebraAgreesWithNumpy)
{
    std::mt19937 rng(3);
    // The operands are m x k and k x n. For {2, 0, 3} the product is 2 x 3 but sums nothing, so
    // its six values must be 0.
    struct Shape {
        int m, k, n;
    } shapes[] = {{0, 3, 2}, {2, 0, 3}, {3, 4, 0}, {1, 1, 1}, {2, 3, 4}, {7, 5, 3}, {16, 9, 17}};
    nlohmann::json pairs = nlohmann::json::array();
    struct Trial {
        std::unique_ptr<Matrix> a, b, sameShape;
    };
    std::vector<Trial> trials;
    for (const Shape& s : shapes)
        for (int ka = 0; ka < 3; ++ka)
            for (int kb = 0; kb < 3; ++kb) {
                // Braces evaluate their entries from left to right, so the draws reach the three
                // matrices in a fixed order and trials repeat from run to run.
                Trial t{randomMatrix(ka, s.m, s.k, rng), randomMatrix(kb, s.k, s.n, rng),
                        randomMatrix(kb, s.m, s.k, rng)};
                // Two requests per trial: the product lands at index 2t and the difference at 2t +
                // 1. Trial 5 reads results 10 and 11, so these pushes and the lookups below must
                // change together.
                pairs.push_back({{"a", matrixJson(*t.a)}, {"b", matrixJson(*t.b)}});
                pairs.push_back({{"a", matrixJson(*t.a)}, {"b", matrixJson(*t.sameShape)}});
                trials.push_back(std::move(t));
            }
    nlohmann::json want = numpyModel("algebra", pairs)["result"];
    for (size_t t = 0; t < trials.size(); ++t) {
        const Trial& tr = trials[t];
        SCOPED_TRACE("trial " + std::to_string(t));
        std::vector<double> reference;
        for (int ko = 0; ko < 3; ++ko) {
            std::unique_ptr<Matrix> out = emptyLike(ko, tr.a->rows, tr.b->cols);
            tr.a->multiply(*tr.b, *out);
            std::vector<double> got = flat(*out);
            std::vector<double> expected = want[2 * t]["product"].get<std::vector<double>>();
            ASSERT_EQ(got.size(), expected.size());
            for (size_t e = 0; e < got.size(); ++e)
                EXPECT_TRUE(closeTo(got[e], expected[e], 1e-12)) << got[e] << " vs " << expected[e];
            if (ko == 0)
                reference = got;
            else
                EXPECT_EQ(got, reference) << "output kind " << ko << " changed the bits";
        }
        std::vector<double> difference = want[2 * t + 1]["difference"].get<std::vector<double>>();
        std::unique_ptr<Matrix> out = emptyLike(2, tr.a->rows, tr.a->cols);
        tr.a->subtract(*tr.sameShape, *out);
        // Equality is exact because one IEEE subtraction per element has a single rounded result,
        // while a product's sum depends on the order of adding.
        EXPECT_EQ(flat(*out), difference);
        // Output and right operand are the same object here. This comes last because it overwrites
        // sameShape, which the call above still needs.
        tr.a->subtract(*tr.sameShape, *tr.sameShape);
        EXPECT_EQ(flat(*tr.sameShape), difference) << "subtract(right, right)";
    }
}

TEST(Matrix, ConversionsAndTranspose)
{
    std::unique_ptr<double[]> values(new double[6]{1, 2, 3, 4, 5, 6});
    RowMajorMatrix m(2, 3, std::move(values));
    std::unique_ptr<RowMajorMatrix> t = m.transpose();
    EXPECT_EQ(t->rows, 3);
    EXPECT_EQ(flat(*t), (std::vector<double>{1, 4, 2, 5, 3, 6}));
    std::unique_ptr<double[]> cm = m.toColumnMajorArray(), rm = m.toRowMajorArray();
    EXPECT_EQ(std::vector<double>(cm.get(), cm.get() + 6), (std::vector<double>{1, 4, 2, 5, 3, 6}));
    EXPECT_EQ(std::vector<double>(rm.get(), rm.get() + 6), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    ColumnMajorMatrix adopted(3, 2, std::unique_ptr<double[]>(new double[6]{0, 1, 2, 3, 4, 5}));
    // Column-major order with 3 rows puts (1, 1) at 1 * 3 + 1 = 4, and each stored value equals
    // its offset.
    EXPECT_EQ(adopted.get(1, 1), 4);
    ColumnMajorMatrix copy(m);
    // Every kind converts to the same arrays.
    std::mt19937 rng(5);
    for (int kind = 0; kind < 3; ++kind)
        for (auto shape : {std::make_pair(0, 3), std::make_pair(3, 0), std::make_pair(4, 5)}) {
            std::unique_ptr<Matrix> x = randomMatrix(kind, shape.first, shape.second, rng);
            std::vector<double> byRow = flat(*x);
            std::unique_ptr<double[]> r = x->toRowMajorArray(), c = x->toColumnMajorArray();
            auto rowArrays = x->toRowArrays();
            // A 3 x 0 matrix must still give three row arrays, and a 0 x 3 matrix none.
            ASSERT_EQ(rowArrays.size(), static_cast<size_t>(x->rows));
            for (int i = 0; i < x->rows; ++i)
                for (int j = 0; j < x->cols; ++j) {
                    double v = x->get(i, j);
                    // In the 4 x 5 case, (1, 2) sits at 1 * 5 + 2 = 7 by rows and at 2 * 4 + 1 = 9
                    // by columns.
                    EXPECT_EQ(r[static_cast<size_t>(i * x->cols + j)], v);
                    EXPECT_EQ(c[static_cast<size_t>(j * x->rows + i)], v);
                    EXPECT_EQ(rowArrays[static_cast<size_t>(i)][j], v);
                }
            ColumnMajorMatrix same(*x);
            EXPECT_EQ(flat(same), byRow);
            if (x->cols > 0) {
                std::unique_ptr<double[]> col = x->column(x->cols - 1);
                for (int i = 0; i < x->rows; ++i)
                    EXPECT_EQ(col[static_cast<size_t>(i)], x->get(i, x->cols - 1));
            }
        }
}

TEST(Matrix, RefusesBadIndexesAndShapes)
{
    RowMajorMatrix r(2, 3);
    ColumnMajorMatrix c(2, 3);
    // Row and column need separate checks: (0, 3) in a 2 x 3 row-major array has offset 3, a valid
    // slot that belongs to (1, 0).
    for (Matrix* m : std::vector<Matrix*>{&r, &c})
        for (auto at : {std::make_pair(2, 0), std::make_pair(0, 3), std::make_pair(-1, 0), std::make_pair(0, -1)}) {
            try {
                m->get(at.first, at.second);
                ADD_FAILURE() << "get did not throw";
            } catch (const std::invalid_argument& e) {
                EXPECT_STREQ(e.what(), "Row/Column index exceeds the matrix dimension.");
            }
            EXPECT_THROW(m->set(at.first, at.second, 1), std::invalid_argument);
        }
    RowMajorMatrix a(2, 3), b(2, 3), out(2, 3);
    // The value 42 marks out, so a call that writes before it has checked the shapes is caught
    // below.
    for (int i = 0; i < 6; ++i)
        out.data()[i] = 42;
    a.data()[0] = b.data()[0] = 1;
    RowMajorMatrix wrongOut(3, 3);
    std::vector<std::function<void()>> bad = {
        [&] { a.multiply(b, out); },
        [&] { a.subtract(b, wrongOut); },
        [&] { a.subtract(wrongOut, out); },
    };
    for (auto& call : bad) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid matrix dimension.");
        }
        EXPECT_EQ(flat(out), std::vector<double>(6, 42)) << "out was written";
    }
}

// Shapes whose element count does not fit are refused before allocating,
// not wrapped to a small allocation.
TEST(Matrix, RefusesSizesThatDoNotFit)
{
    EXPECT_THROW(RowMajorMatrix(-1, 2), std::invalid_argument);
    // The count, just under 2^62, fits in 64 bits, but at 8 bytes per double the size in bytes
    // does not.
    EXPECT_THROW(ColumnMajorMatrix(2147483647, 2147483647), std::length_error);
    // 32-bit arithmetic would wrap this to 65536.
    EXPECT_EQ(matrixElementCount(65536, 65537), static_cast<size_t>(65536) * 65537);
    EXPECT_EQ(matrixElementCount(65536, 65536), static_cast<size_t>(1) << 32);
}

}  // namespace
