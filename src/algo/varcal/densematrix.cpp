/*
 * Arithmetic, factorisation and inversion for small square matrices. The element-wise operations
 * and the Cholesky factorisation overwrite their matrix, while the inverse and the determinant
 * work on a copy. Both of those go through one LU routine, which leaves L, U and a list of row
 * exchanges; the inverse replays the exchanges and the determinant needs just their number.
 */
#include "algo/varcal/densematrix.h"

#include <cmath>
#include <utility>

void DenseMatrix::scale(double f)
{
    for (double& x : a)
        x *= f;
}

void DenseMatrix::divide(double f)
{
    for (double& x : a)
        x /= f;
}

void DenseMatrix::add(const DenseMatrix& other)
{
    for (size_t k = 0; k < a.size(); ++k)
        a[k] += other.a[k];
}

int choleskyLower(DenseMatrix& m)
{
    const int n = m.size();
    for (int j = 0; j < n; ++j) {
        double* rj = m.row(j);
        double d = rj[j];
        // Row j left of the diagonal is final by now, so the pivot is what remains of the diagonal
        // element. For rows (4, 2) and (2, 5) the factor's rows are (2) and (1, 2), since 5 - 1 *
        // 1 = 4.
        for (int k = 0; k < j; ++k)
            d -= rj[k] * rj[k];
        if (!(d > 0))  // also NaN
            return j + 1;
        d = std::sqrt(d);
        rj[j] = d;
        for (int i = j + 1; i < n; ++i) {
            double* ri = m.row(i);
            double s = ri[j];
            for (int k = 0; k < j; ++k)
                s -= ri[k] * rj[k];
            ri[j] = s / d;
        }
    }
    return 0;
}

namespace {

// LU with partial pivoting in place; `pivot[k]` is the row exchanged with
// row k at step k. The number of exchanges is returned.
int factorLU(DenseMatrix& lu, std::vector<int>& pivot)
{
    const int n = lu.size();
    pivot.assign(static_cast<size_t>(n), 0);
    int swaps = 0;
    for (int k = 0; k < n; ++k) {
        int p = k;
        double best = std::fabs(lu(k, k));
        for (int i = k + 1; i < n; ++i) {
            if (std::fabs(lu(i, k)) > best) {
                best = std::fabs(lu(i, k));
                p = i;
            }
        }
        pivot[static_cast<size_t>(k)] = p;
        if (p != k) {
            ++swaps;
            // Whole rows are exchanged, including the multipliers already stored left of column k.
            // That is what lets inverseByLU apply all the exchanges before it starts substituting.
            for (int j = 0; j < n; ++j)
                std::swap(lu(k, j), lu(p, j));
        }
        const double d = lu(k, k);
        // No entry below is larger, so there is nothing to eliminate and dividing would give 0 /
        // 0. The zero stays on U's diagonal.
        if (d == 0)
            continue;
        for (int i = k + 1; i < n; ++i) {
            const double f = lu(i, k) / d;
            lu(i, k) = f;
            for (int j = k + 1; j < n; ++j)
                lu(i, j) -= f * lu(k, j);
        }
    }
    return swaps;
}

}  // namespace

DenseMatrix inverseByLU(const DenseMatrix& m)
{
    const int n = m.size();
    DenseMatrix lu = m;
    std::vector<int> pivot;
    factorLU(lu, pivot);
    DenseMatrix inv(n);
    std::vector<double> x(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
        // Column c of the identity under the row exchanges, then L y = b
        // and U x = y.
        for (int i = 0; i < n; ++i)
            x[static_cast<size_t>(i)] = i == c ? 1.0 : 0.0;
        // The exchanges must be replayed in the order factorLU made them.
        for (int k = 0; k < n; ++k)
            std::swap(x[static_cast<size_t>(k)], x[static_cast<size_t>(pivot[static_cast<size_t>(k)])]);
        // L has an implied diagonal of ones, so this pass needs no division.
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < i; ++k)
                x[static_cast<size_t>(i)] -= lu(i, k) * x[static_cast<size_t>(k)];
        for (int i = n - 1; i >= 0; --i) {
            for (int k = i + 1; k < n; ++k)
                x[static_cast<size_t>(i)] -= lu(i, k) * x[static_cast<size_t>(k)];
            x[static_cast<size_t>(i)] /= lu(i, i);
        }
        for (int i = 0; i < n; ++i)
            inv(i, c) = x[static_cast<size_t>(i)];
    }
    return inv;
}

double determinantByLU(const DenseMatrix& m)
{
    DenseMatrix lu = m;
    std::vector<int> pivot;
    const int swaps = factorLU(lu, pivot);
    double det = 1;
    for (int k = 0; k < lu.size(); ++k)
        det *= lu(k, k);
    return swaps % 2 ? -det : det;
}
