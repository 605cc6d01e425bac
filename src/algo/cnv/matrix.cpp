#include "algo/cnv/matrix.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <sys/mman.h>

#include "algo/cnv/orderstats.h"
#include "algo/cnv/panelkernels.h"

namespace {

const char* const kIndexText = "Row/Column index exceeds the matrix dimension.";
const char* const kShapeText = "Invalid matrix dimension.";

// Read access without virtual calls: element (i, j) at base[i * rowStride +
// j * colStride] for a contiguous matrix, or rowArray(i)[j] for one kept in
// row arrays.
struct ArrayView {
    const Matrix* m = nullptr;
    const double* base = nullptr;
    size_t rowStride = 0;
    size_t colStride = 0;
    bool rowArrays = false;

    // False when the matrix has neither form.
    bool of(const Matrix& x)
    {
        m = &x;
        if (const DenseMatrix* d = dynamic_cast<const DenseMatrix*>(&x)) {
            base = d->data();
            rowStride = d->isRowMajor() ? static_cast<size_t>(x.cols) : 1;
            colStride = d->isRowMajor() ? 1 : static_cast<size_t>(x.rows);
            return true;
        }
        rowArrays = x.rows == 0 || x.rowArray(0) != nullptr;
        return rowArrays;
    }
    // Row i's first element, and the step between its elements in `step`.
    const double* row(size_t i, size_t& step) const
    {
        if (rowArrays) {
            step = 1;
            return m->rowArray(static_cast<int>(i));
        }
        step = colStride;
        return base + i * rowStride;
    }
};

// Stores row i of the product.
void storeRow(Matrix& out, DenseMatrix* dense, size_t i, const double* sums, size_t n)
{
    if (dense && dense->isRowMajor()) {
        std::copy(sums, sums + n, dense->data() + i * n);
    } else if (dense) {
        for (size_t j = 0; j < n; ++j)
            dense->data()[i + j * static_cast<size_t>(out.rows)] = sums[j];
    } else {
        for (size_t j = 0; j < n; ++j)
            out.set(static_cast<int>(i), static_cast<int>(j), sums[j]);
    }
}

// sums[j] += b[j * step] * factor over a row: the loop the compiler
// vectorises (the sums are independent).
inline void addScaledRow(double* __restrict sums, const double* __restrict b, size_t step, double factor, size_t n)
{
    if (step == 1) {
        for (size_t j = 0; j < n; ++j)
            sums[j] += b[j] * factor;
    } else {
        for (size_t j = 0; j < n; ++j)
            sums[j] += b[j * step] * factor;
    }
}

// out = a x b when the rows of b are strided (a column-major b). Every
// element is one sum from 0.0 over k ascending, as in the element-wise
// loop, so the bits are the same; the loops are ordered for the memory
// instead. A small product (few rows of a, say the
// coefficients of tangent normalisation) is kept whole while b is read
// once, row after row; otherwise row i of the product is gathered while
// the rows of b it needs are read.
void stridedProduct(const ArrayView& a, const ArrayView& b, Matrix& out)
{
    size_t rows = static_cast<size_t>(a.m->rows), n = static_cast<size_t>(b.m->cols);
    size_t inner = static_cast<size_t>(a.m->cols);
    DenseMatrix* dense = dynamic_cast<DenseMatrix*>(&out);
    const size_t kWholeProduct = 1 << 14;
    if (rows * n <= kWholeProduct && rows > 1) {
        std::vector<double> sums(rows * n, 0.0);
        std::vector<const double*> aRows(rows);
        std::vector<size_t> aSteps(rows);
        for (size_t i = 0; i < rows; ++i)
            aRows[i] = a.row(i, aSteps[i]);
        for (size_t k = 0; k < inner; ++k) {
            size_t bStep;
            const double* bk = b.row(k, bStep);
            for (size_t i = 0; i < rows; ++i)
                addScaledRow(sums.data() + i * n, bk, bStep, aRows[i][k * aSteps[i]], n);
        }
        for (size_t i = 0; i < rows; ++i)
            storeRow(out, dense, i, sums.data() + i * n, n);
        return;
    }
    std::vector<double> sums(n);
    for (size_t i = 0; i < rows; ++i) {
        std::fill(sums.begin(), sums.end(), 0.0);
        size_t aStep;
        const double* ai = a.row(i, aStep);
        for (size_t k = 0; k < inner; ++k) {
            size_t bStep;
            const double* bk = b.row(k, bStep);
            addScaledRow(sums.data(), bk, bStep, ai[k * aStep], n);
        }
        storeRow(out, dense, i, sums.data(), n);
    }
}

// out = a x b through the tiled kernel (panelkernels.h) when every row of b
// is contiguous, else through stridedProduct; the same sums in the same
// order either way. A small product (few rows of a, say the coefficients of
// tangent normalisation, over a long inner dimension) is kept whole while b
// is read in slices of rows that stay in cache; otherwise blocks of rows of
// the product are gathered, all of b's rows (few, then) staying in cache.
void viewProduct(const ArrayView& a, const ArrayView& b, Matrix& out)
{
    size_t rows = static_cast<size_t>(a.m->rows), n = static_cast<size_t>(b.m->cols);
    size_t inner = static_cast<size_t>(a.m->cols);
    std::vector<const double*> bRows(inner);
    for (size_t k = 0; k < inner; ++k) {
        size_t step;
        bRows[k] = b.row(k, step);
        if (step != 1 && n > 1)
            return stridedProduct(a, b, out);
    }
    DenseMatrix* dense = dynamic_cast<DenseMatrix*>(&out);
    ProductBlock p;
    p.n = n;
    p.sumStride = n;
    const size_t kWholeProduct = 1 << 14;
    if (rows * n <= kWholeProduct && rows > 1) {
        std::vector<double> sums(rows * n, 0.0);
        std::vector<const double*> aRows(rows), aSlice(rows);
        std::vector<size_t> aSteps(rows);
        for (size_t i = 0; i < rows; ++i)
            aRows[i] = a.row(i, aSteps[i]);
        const size_t slice = 64;
        p.sums = sums.data();
        p.rows = rows;
        p.aRows = aSlice.data();
        p.aSteps = aSteps.data();
        for (size_t k0 = 0; k0 < inner; k0 += slice) {
            for (size_t i = 0; i < rows; ++i)
                aSlice[i] = aRows[i] + k0 * aSteps[i];
            p.bRows = bRows.data() + k0;
            p.count = std::min(slice, inner - k0);
            accumulateProduct(p);
        }
        for (size_t i = 0; i < rows; ++i)
            storeRow(out, dense, i, sums.data() + i * n, n);
        return;
    }
    const size_t block = 64;
    std::vector<double> sums(block * n);
    std::vector<const double*> aRows(block);
    std::vector<size_t> aSteps(block);
    p.sums = sums.data();
    p.aRows = aRows.data();
    p.aSteps = aSteps.data();
    p.bRows = bRows.data();
    p.count = inner;
    for (size_t i0 = 0; i0 < rows; i0 += block) {
        p.rows = std::min(block, rows - i0);
        std::fill(sums.begin(), sums.begin() + p.rows * n, 0.0);
        for (size_t r = 0; r < p.rows; ++r)
            aRows[r] = a.row(i0 + r, aSteps[r]);
        accumulateProduct(p);
        for (size_t r = 0; r < p.rows; ++r)
            storeRow(out, dense, i0 + r, sums.data() + r * n, n);
    }
}

}  // namespace

std::unique_ptr<double[]> newMatrixArray(size_t count)
{
    std::unique_ptr<double[]> values(new double[count]);
    const uintptr_t huge = 2 << 20;
    size_t bytes = count * sizeof(double);
    if (bytes >= 4 * huge) {
        // The whole huge pages inside the array; advice only, so a refusal
        // changes nothing.
        uintptr_t begin = (reinterpret_cast<uintptr_t>(values.get()) + huge - 1) & ~(huge - 1);
        uintptr_t end = (reinterpret_cast<uintptr_t>(values.get()) + bytes) & ~(huge - 1);
        if (end > begin)
            madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
    return values;
}

size_t matrixElementCount(int rows, int cols)
{
    if (rows < 0 || cols < 0)
        throw std::invalid_argument(kShapeText);
    uint64_t n = static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
    if (n > PTRDIFF_MAX / sizeof(double))
        throw std::length_error("A matrix of " + std::to_string(rows) + " x " + std::to_string(cols) +
                                " values is too large to hold.");
    return static_cast<size_t>(n);
}

Matrix::Matrix(int rows, int cols) : rows(rows), cols(cols)
{
    if (rows < 0 || cols < 0)
        throw std::invalid_argument(kShapeText);
}

void Matrix::checkIndex(int row, int col) const
{
    if (row < 0 || row >= rows || col < 0 || col >= cols)
        throw std::invalid_argument(kIndexText);
}

void Matrix::multiply(const Matrix& right, Matrix& out) const
{
    if (rows != out.rows || right.rows != cols || right.cols != out.cols)
        throw std::invalid_argument(kShapeText);
    if (&out == this || &out == &right) {
        RowMajorMatrix aside(out.rows, out.cols);
        multiply(right, aside);
        for (int i = 0; i < out.rows; ++i)
            for (int j = 0; j < out.cols; ++j)
                out.set(i, j, aside.get(i, j));
        return;
    }
    ArrayView a, b;
    if (a.of(*this) && b.of(right)) {
        viewProduct(a, b, out);
        return;
    }
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < right.cols; ++j) {
            double sum = 0.0;
            for (int k = 0; k < cols; ++k)
                sum += right.get(k, j) * get(i, k);
            out.set(i, j, sum);
        }
}

void Matrix::subtract(const Matrix& right, Matrix& out) const
{
    if (rows != right.rows || cols != right.cols || rows != out.rows || cols != out.cols)
        throw std::invalid_argument(kShapeText);
    const DenseMatrix* a = dynamic_cast<const DenseMatrix*>(this);
    const DenseMatrix* b = dynamic_cast<const DenseMatrix*>(&right);
    DenseMatrix* o = dynamic_cast<DenseMatrix*>(&out);
    if (o && o->isRowMajor() && rows > 0 && rowArray(0) && right.rowArray(0)) {
        // Row by row over row arrays (the tangent normalisation's pre minus
        // its projection).
        size_t c = static_cast<size_t>(cols);
        for (int i = 0; i < rows; ++i) {
            const double* pa = rowArray(i);
            const double* pb = right.rowArray(i);
            double* po = o->data() + static_cast<size_t>(i) * c;
            for (size_t j = 0; j < c; ++j)
                po[j] = pa[j] - pb[j];
        }
        return;
    }
    if (a && b && o && a->isRowMajor() == b->isRowMajor() && a->isRowMajor() == o->isRowMajor()) {
        // One storage order: element-wise over the arrays, each element of
        // right read before the same element of out is written.
        size_t n = matrixElementCount(rows, cols);
        const double* pa = a->data();
        const double* pb = b->data();
        double* po = o->data();
        for (size_t e = 0; e < n; ++e)
            po[e] = pa[e] - pb[e];
        return;
    }
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            out.set(i, j, get(i, j) - right.get(i, j));
}

std::unique_ptr<double[]> Matrix::column(int j) const
{
    std::unique_ptr<double[]> c(new double[static_cast<size_t>(rows)]);
    for (int i = 0; i < rows; ++i)
        c[static_cast<size_t>(i)] = get(i, j);
    return c;
}

DenseMatrix::DenseMatrix(int rows, int cols, std::unique_ptr<double[]> data)
    : Matrix(rows, cols), values(std::move(data))
{
    size_t n = matrixElementCount(rows, cols);
    if (!values)
        values = newMatrixArray(n);
}

RowMajorMatrix::RowMajorMatrix(int rows, int cols, std::unique_ptr<double[]> data)
    : DenseMatrix(rows, cols, std::move(data))
{}

double RowMajorMatrix::get(int row, int col) const
{
    checkIndex(row, col);
    return values[static_cast<size_t>(row) * static_cast<size_t>(cols) + static_cast<size_t>(col)];
}

void RowMajorMatrix::set(int row, int col, double value)
{
    checkIndex(row, col);
    values[static_cast<size_t>(row) * static_cast<size_t>(cols) + static_cast<size_t>(col)] = value;
}

std::vector<std::unique_ptr<double[]>> RowMajorMatrix::toRowArrays() const
{
    std::vector<std::unique_ptr<double[]>> out;
    size_t n = static_cast<size_t>(cols);
    for (size_t i = 0; i < static_cast<size_t>(rows); ++i) {
        out.emplace_back(new double[n]);
        if (n)
            memcpy(out.back().get(), values.get() + i * n, n * sizeof(double));
    }
    return out;
}

std::unique_ptr<double[]> RowMajorMatrix::toRowMajorArray() const
{
    size_t n = matrixElementCount(rows, cols);
    std::unique_ptr<double[]> out = newMatrixArray(n);
    if (n)
        memcpy(out.get(), values.get(), n * sizeof(double));
    return out;
}

std::unique_ptr<double[]> RowMajorMatrix::toColumnMajorArray() const
{
    size_t n = matrixElementCount(rows, cols);
    std::unique_ptr<double[]> out = newMatrixArray(n);
    size_t r = static_cast<size_t>(rows), c = static_cast<size_t>(cols);
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < c; ++j)
            out[j * r + i] = values[i * c + j];
    return out;
}

std::unique_ptr<RowMajorMatrix> RowMajorMatrix::transpose() const
{
    return std::unique_ptr<RowMajorMatrix>(new RowMajorMatrix(cols, rows, toColumnMajorArray()));
}

std::unique_ptr<double[]> RowMajorMatrix::rowDeviations(bool standardDeviation) const
{
    std::unique_ptr<double[]> out(new double[static_cast<size_t>(rows)]);
    for (size_t i = 0; i < static_cast<size_t>(rows); ++i) {
        double sd = ::standardDeviation(values.get() + i * static_cast<size_t>(cols), cols);
        out[i] = standardDeviation ? sd : sd * sd;
    }
    return out;
}

ColumnMajorMatrix::ColumnMajorMatrix(int rows, int cols, std::unique_ptr<double[]> data)
    : DenseMatrix(rows, cols, std::move(data))
{}

ColumnMajorMatrix::ColumnMajorMatrix(const Matrix& source) : DenseMatrix(source.rows, source.cols, nullptr)
{
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j)
            values[static_cast<size_t>(i) + static_cast<size_t>(j) * static_cast<size_t>(rows)] = source.get(i, j);
}

double ColumnMajorMatrix::get(int row, int col) const
{
    checkIndex(row, col);
    return values[static_cast<size_t>(row) + static_cast<size_t>(col) * static_cast<size_t>(rows)];
}

void ColumnMajorMatrix::set(int row, int col, double value)
{
    checkIndex(row, col);
    values[static_cast<size_t>(row) + static_cast<size_t>(col) * static_cast<size_t>(rows)] = value;
}

std::vector<std::unique_ptr<double[]>> ColumnMajorMatrix::toRowArrays() const
{
    std::vector<std::unique_ptr<double[]>> out;
    size_t r = static_cast<size_t>(rows), c = static_cast<size_t>(cols);
    for (size_t i = 0; i < r; ++i) {
        out.emplace_back(new double[c]);
        for (size_t j = 0; j < c; ++j)
            out.back()[j] = values[i + j * r];
    }
    return out;
}

std::unique_ptr<double[]> ColumnMajorMatrix::toRowMajorArray() const
{
    size_t n = matrixElementCount(rows, cols);
    std::unique_ptr<double[]> out = newMatrixArray(n);
    size_t r = static_cast<size_t>(rows), c = static_cast<size_t>(cols);
    for (size_t j = 0; j < c; ++j)
        for (size_t i = 0; i < r; ++i)
            out[i * c + j] = values[i + j * r];
    return out;
}

std::unique_ptr<double[]> ColumnMajorMatrix::toColumnMajorArray() const
{
    size_t n = matrixElementCount(rows, cols);
    std::unique_ptr<double[]> out = newMatrixArray(n);
    if (n)
        memcpy(out.get(), values.get(), n * sizeof(double));
    return out;
}
