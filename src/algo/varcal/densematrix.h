#ifndef ALGO_VARCAL_DENSEMATRIX_H
#define ALGO_VARCAL_DENSEMATRIX_H

// The small square matrices of the recalibration's Gaussians (one row and
// column per annotation, so a handful): row-major storage and the three
// factorisations they need, written out here because the dimension is too
// small for a linear-algebra library to pay for loading it. Every matrix
// factorised is symmetric, so the storage order does not matter to the
// results.

#include <cstddef>
#include <vector>

class DenseMatrix {
public:
    DenseMatrix() : n(0) {}
    explicit DenseMatrix(int size) : n(size), a(static_cast<size_t>(size) * static_cast<size_t>(size), 0.0) {}

    int size() const { return n; }
    double& operator()(int i, int j)
    {
        return a[static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)];
    }
    double operator()(int i, int j) const
    {
        return a[static_cast<size_t>(i) * static_cast<size_t>(n) + static_cast<size_t>(j)];
    }
    double* row(int i) { return a.data() + static_cast<size_t>(i) * static_cast<size_t>(n); }
    const double* row(int i) const { return a.data() + static_cast<size_t>(i) * static_cast<size_t>(n); }
    void setZero() { a.assign(a.size(), 0.0); }
    // Every element times `f`.
    void scale(double f);
    // Every element divided by `f` (not times 1/f: the last bit differs).
    void divide(double f);
    // Element-wise `this += other` (same size).
    void add(const DenseMatrix& other);

private:
    int n;
    std::vector<double> a;
};

// Cholesky factorisation in place, lower triangle (A = L Lᵀ); the upper
// triangle is left as it was. 0 on success, else k > 0 when the leading
// minor of order k is not positive definite (its pivot is not above 0 or
// is NaN), the factor then complete up to column k - 2.
int choleskyLower(DenseMatrix& m);

// The inverse of `m` by LU factorisation with partial pivoting (the
// largest pivot of each column, the first of equal ones). A singular
// matrix gives infinities or NaNs, never a failure.
DenseMatrix inverseByLU(const DenseMatrix& m);

// det(m) from the same LU factorisation: the product of the pivots, its
// sign turned once per row exchange; 1 for an empty matrix.
double determinantByLU(const DenseMatrix& m);

#endif
