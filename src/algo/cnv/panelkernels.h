#ifndef ALGO_CNV_PANELKERNELS_H
#define ALGO_CNV_PANELKERNELS_H

// The multiply-add kernel behind the panel's large products (the
// pseudo-inverse, the coefficients and the projection of tangent
// normalisation). One block of output rows gathers, for each of its elements,
// one sum over k in increasing order, carried on from the values already in
// `sums`; the kernel vectorises across the independent sums of a row and keeps
// a small tile of them in registers while k runs, so every element gets the
// same bits as the plain element-wise loop. Variants per instruction set live
// in their own units (panelkernels_generic.cpp, panelkernels_avx512.cpp),
// compiled without contracting a multiply and an add into one rounding;
// `accumulateProduct` picks one by what the processor allows.

#include <cstddef>

// sums(r, j) += b(k, j) * a(r, k) for r < rows, j < n and k < count, k
// ascending, where sums(r, j) = sums[r * sumStride + j], a(r, k) =
// aRows[r][k * aSteps[r]] and b(k, j) = bRows[k][j].
struct ProductBlock {
    double* sums = nullptr;
    size_t sumStride = 0;
    size_t rows = 0;
    const double* const* aRows = nullptr;
    const size_t* aSteps = nullptr;
    const double* const* bRows = nullptr;
    size_t count = 0;
    size_t n = 0;
};

void accumulateProduct(const ProductBlock& block);

// The variants, for accumulateProduct and the tests that compare them.
void accumulateProductGeneric(const ProductBlock& block);
void accumulateProductAvx512(const ProductBlock& block);
// Whether the AVX-512 variant may run here.
bool panelKernelsHaveAvx512();

#endif
