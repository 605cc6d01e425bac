/*
 * Runs one matrix through decompose and then, in either order, pseudoInverse and reduce, which
 * both read the factors left in S, U and VT. A factor that was not asked for, or was moved out by
 * the caller, is a null pointer, and the steps that need it return false. The member matrices are
 * column-major, so a row of U or VT is read with a stride.
 */
#include "algo/cnv/svdmatrix.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <vector>

#include "algo/cnv/cnvnative.h"
#include "algo/cnv/matrix.h"
#include "algo/cnv/panelkernels.h"

svdMatrix::svdMatrix(int m, int n) : m(m), n(n), p(std::min(m, n))
{
    matrixElementCount(m, n);
}

bool svdMatrix::decompose(double* a, char jobU, char jobVT, bool copyInput)
{
    if ((jobU != 'S' && jobU != 'N') || (jobVT != 'S' && jobVT != 'N'))
        return false;
    const CnvNative& native = cnvNative();
    S.reset(new double[static_cast<size_t>(p)]);
    U = jobU == 'S' ? newMatrixArray(matrixElementCount(m, p)) : nullptr;
    VT.reset(jobVT == 'S' ? new double[matrixElementCount(p, n)] : nullptr);
    // An empty matrix never reaches LAPACK: the result is false while info keeps its earlier
    // value.
    if (p == 0)
        return false;
    std::unique_ptr<double[]> copy;
    if (copyInput) {
        size_t count = matrixElementCount(m, n);
        copy = newMatrixArray(count);
        memcpy(copy.get(), a, count * sizeof(double));
        a = copy.get();
    }
    info = native.gesvd(jobU, jobVT, m, n, a, S.get(), U.get(), VT.get());
    return info == 0;
}

bool svdMatrix::pseudoInverse()
{
    if (!U || !VT || !S)
        return false;
    // A second call reuses the buffer, which fits as long as m and n are unchanged.
    if (!pinv)
        pinv = newMatrixArray(matrixElementCount(n, m));
    // 1/s for the singular values above the rank cut-off, 0 for the rest.
    size_t np = static_cast<size_t>(p), nm = static_cast<size_t>(m), nn = static_cast<size_t>(n);
    // S[0] is the largest value, so the cut-off scales with the matrix: 1000 x 50 gives about
    // 2.2e-13 times S[0]. When all values are 0 the strict comparison below yields 0 instead of
    // dividing by 0.
    double cutoff = std::max(m, n) * DBL_EPSILON * (p > 0 ? S[0] : 0);
    // Row j of `weights` holds VT(j, t) / S[j] over t, the terms' factors.
    std::vector<double> weights(np * nn);
    std::vector<const double*> weightRows(np);
    for (size_t j = 0; j < np; ++j) {
        weightRows[j] = weights.data() + j * nn;
        for (size_t t = 0; t < nn; ++t)
            weights[j * nn + t] = S[j] > cutoff ? VT[j + t * np] / S[j] : 0.0;
    }
    // pinv(t, i) = sum over j ascending of weights(j, t) x U(i, j). The n
    // values of one i lie together in pinv's storage: a row of the product
    // kernel, with U's row i as its factors.
    const size_t block = 64;
    std::vector<const double*> uRows(block);
    std::vector<size_t> uSteps(block, nm);
    ProductBlock product;
    product.sumStride = nn;
    product.aRows = uRows.data();
    product.aSteps = uSteps.data();
    product.bRows = weightRows.data();
    product.count = np;
    product.n = nn;
    for (size_t i0 = 0; i0 < nm; i0 += block) {
        // The last block may be shorter: m = 100 gives 64 rows, then 36.
        product.rows = std::min(block, nm - i0);
        product.sums = pinv.get() + i0 * nn;
        std::fill(product.sums, product.sums + product.rows * nn, 0.0);
        // Row i of U starts at element i, and its next factor lies m elements on, the step held in
        // uSteps.
        for (size_t r = 0; r < product.rows; ++r)
            uRows[r] = U.get() + i0 + r;
        accumulateProduct(product);
    }
    return true;
}

bool svdMatrix::reduce(int requested)
{
    if (!U || !S)
        return false;
    if (requested >= 1) {
        k = std::min(requested, p);
    } else {
        double sum = 0;
        for (int j = 0; j < p; ++j)
            sum += S[j];
        // The values decrease, so counting can stop at the first one not above the threshold: 10,
        // 4, 1 have mean 5 and threshold 3.5, giving k = 2.
        double threshold = 0.7 * (sum / p);
        k = 0;
        while (k < p && S[k] > threshold)
            ++k;
    }
    size_t nm = static_cast<size_t>(m);
    reduced.reset(new double[matrixElementCount(m, k)]);
    for (size_t c = 0; c < static_cast<size_t>(k); ++c)
        for (size_t i = 0; i < nm; ++i)
            reduced[i + c * nm] = U[i + c * nm] * S[c];
    return true;
}

void svdMatrix::release()
{
    S.reset();
    U.reset();
    VT.reset();
    pinv.reset();
    reduced.reset();
}
