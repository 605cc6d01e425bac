#include "algo/cnv/matrix.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/orderstats.h"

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

// out = a x b. Row i of the product is gathered in `sums`: for k ascending
// every sum of the row takes its term k, so each element is added up in the
// same order as the element-wise loop (and the independent sums of one row
// vectorise).
void viewProduct(const ArrayView& a, const ArrayView& b, Matrix& out)
{
    size_t n = static_cast<size_t>(b.m->cols), inner = static_cast<size_t>(a.m->cols);
    std::vector<double> sums(n);
    DenseMatrix* dense = dynamic_cast<DenseMatrix*>(&out);
    for (size_t i = 0; i < static_cast<size_t>(a.m->rows); ++i) {
        std::fill(sums.begin(), sums.end(), 0.0);
        size_t aStep;
        const double* ai = a.row(i, aStep);
        for (size_t k = 0; k < inner; ++k) {
            double aik = ai[k * aStep];
            size_t bStep;
            const double* bk = b.row(k, bStep);
            if (bStep == 1) {
                for (size_t j = 0; j < n; ++j)
                    sums[j] += bk[j] * aik;
            } else {
                for (size_t j = 0; j < n; ++j)
                    sums[j] += bk[j * bStep] * aik;
            }
        }
        if (dense && dense->isRowMajor()) {
            std::copy(sums.begin(), sums.end(), dense->data() + i * n);
        } else if (dense) {
            for (size_t j = 0; j < n; ++j)
                dense->data()[i + j * static_cast<size_t>(out.rows)] = sums[j];
        } else {
            for (size_t j = 0; j < n; ++j)
                out.set(static_cast<int>(i), static_cast<int>(j), sums[j]);
        }
    }
}

}  // namespace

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
        values.reset(new double[n]);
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
    std::unique_ptr<double[]> out(new double[n]);
    if (n)
        memcpy(out.get(), values.get(), n * sizeof(double));
    return out;
}

std::unique_ptr<double[]> RowMajorMatrix::toColumnMajorArray() const
{
    size_t n = matrixElementCount(rows, cols);
    std::unique_ptr<double[]> out(new double[n]);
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
    std::unique_ptr<double[]> out(new double[n]);
    size_t r = static_cast<size_t>(rows), c = static_cast<size_t>(cols);
    for (size_t j = 0; j < c; ++j)
        for (size_t i = 0; i < r; ++i)
            out[i * c + j] = values[i + j * r];
    return out;
}

std::unique_ptr<double[]> ColumnMajorMatrix::toColumnMajorArray() const
{
    size_t n = matrixElementCount(rows, cols);
    std::unique_ptr<double[]> out(new double[n]);
    if (n)
        memcpy(out.get(), values.get(), n * sizeof(double));
    return out;
}
