#ifndef ALGO_CNV_PANELKERNELBODY_H
#define ALGO_CNV_PANELKERNELBODY_H

// The body of accumulateProduct (panelkernels.h), over a vector type of the
// compiler's vector extension: each variant's unit includes it under its own
// instruction-set flags. Only those units include this header.

#include <cstring>

#include "algo/cnv/panelkernels.h"

namespace panelkernel {

template <typename V>
inline V load(const double* p)
{
    V v;
    memcpy(&v, p, sizeof v);
    return v;
}

template <typename V>
inline void store(double* p, const V& v)
{
    memcpy(p, &v, sizeof v);
}

// Rows [r0, r0 + R) and columns [j0, j0 + C lanes): the R x C tile of sums
// stays in registers while k runs.
template <typename V, int R, int C>
inline void tile(const ProductBlock& p, size_t r0, size_t j0)
{
    constexpr size_t W = sizeof(V) / sizeof(double);
    V acc[R][C];
    const double* a[R];
    size_t step[R];
    for (int r = 0; r < R; ++r) {
        a[r] = p.aRows[r0 + r];
        step[r] = p.aSteps[r0 + r];
        for (int c = 0; c < C; ++c)
            acc[r][c] = load<V>(p.sums + (r0 + r) * p.sumStride + j0 + c * W);
    }
    for (size_t k = 0; k < p.count; ++k) {
        const double* b = p.bRows[k] + j0;
        V bv[C];
        for (int c = 0; c < C; ++c)
            bv[c] = load<V>(b + c * W);
        for (int r = 0; r < R; ++r) {
            double f = a[r][k * step[r]];
            for (int c = 0; c < C; ++c)
                acc[r][c] += bv[c] * f;
        }
    }
    for (int r = 0; r < R; ++r)
        for (int c = 0; c < C; ++c)
            store<V>(p.sums + (r0 + r) * p.sumStride + j0 + c * W, acc[r][c]);
}

// Rows [r0, r0 + R) over every column: tiles of C vectors, then single
// vectors, then the columns left one by one.
template <typename V, int R, int C>
inline void rowsOf(const ProductBlock& p, size_t r0)
{
    constexpr size_t W = sizeof(V) / sizeof(double);
    size_t wide = p.n - p.n % (C * W), narrow = p.n - p.n % W;
    for (size_t j0 = 0; j0 < wide; j0 += C * W)
        tile<V, R, C>(p, r0, j0);
    for (size_t j0 = wide; j0 < narrow; j0 += W)
        tile<V, R, 1>(p, r0, j0);
    for (int r = 0; r < R; ++r) {
        double* sums = p.sums + (r0 + r) * p.sumStride;
        const double* a = p.aRows[r0 + r];
        size_t step = p.aSteps[r0 + r];
        for (size_t k = 0; k < p.count; ++k) {
            double f = a[k * step];
            for (size_t j = narrow; j < p.n; ++j)
                sums[j] += p.bRows[k][j] * f;
        }
    }
}

template <typename V, int R, int C>
inline void accumulate(const ProductBlock& p)
{
    size_t r0 = 0;
    for (; r0 + R <= p.rows; r0 += R)
        rowsOf<V, R, C>(p, r0);
    for (; r0 < p.rows; ++r0)
        rowsOf<V, 1, C>(p, r0);
}

}  // namespace panelkernel

#endif
