#ifndef ALGO_CNV_MATRIX_H
#define ALGO_CNV_MATRIX_H

// Dense matrices of doubles for the copy-number code. `Matrix` gives
// checked element access and three array conversions; `RowMajorMatrix` and
// `ColumnMajorMatrix` keep every element in one owned contiguous array, in
// the two storage orders (the column-major one is LAPACK's layout);
// `TargetWeightMatrix` (targetweightmatrix.h) keeps one array per row.
//
// Algorithms that mix kinds go through the virtual `get`/`set`, so any two
// kinds combine. When the operands keep their values in arrays (every kind
// here does), `multiply` and `subtract` run a direct kernel instead; each
// element of a product is still one sum from 0.0 over k ascending, so both
// paths give the same bits.
//
// Arrays handed out by the conversions belong to the caller; a matrix made
// over an array adopts it.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class Matrix {
public:
    Matrix(int rows, int cols);
    virtual ~Matrix() {}
    Matrix(const Matrix&) = delete;
    Matrix& operator=(const Matrix&) = delete;

    virtual double get(int row, int col) const = 0;
    virtual void set(int row, int col, double value) = 0;
    virtual std::vector<std::unique_ptr<double[]>> toRowArrays() const = 0;
    // Element (i, j) at i * cols + j.
    virtual std::unique_ptr<double[]> toRowMajorArray() const = 0;
    // Element (i, j) at j * rows + i.
    virtual std::unique_ptr<double[]> toColumnMajorArray() const = 0;

    // out = this x right. Throws std::invalid_argument "Invalid matrix
    // dimension." before writing anything when the shapes disagree. `out`
    // may be an operand: the product is then made aside first.
    void multiply(const Matrix& right, Matrix& out) const;
    // out = this - right, element by element; out may be right (or this).
    void subtract(const Matrix& right, Matrix& out) const;
    // A new array of `rows` values: column j.
    std::unique_ptr<double[]> column(int j) const;

    // A table of the values, "%g" joined by tabs, one row per line; the
    // header line when `header` is not empty; a row's label and a tab in
    // front when `rowLabels` gives it a non-empty one. Throws
    // std::runtime_error when the file cannot be written.
    void writeMatrixTable(const std::string& path, const std::string& header,
                          const std::vector<std::string>& rowLabels) const;

    // Row i as a contiguous array of `cols` values when the matrix keeps it
    // so (row-major and row-array kinds), else null. For the product and
    // difference kernels; writes go through `set`.
    virtual const double* rowArray(int) const { return nullptr; }

    int rows;
    int cols;

protected:
    // Throws "Row/Column index exceeds the matrix dimension." for an index
    // outside the matrix.
    void checkIndex(int row, int col) const;
};

// rows * cols, refused before any allocation when negative or too large to
// hold (the count is made in 64 bits, never wrapped).
size_t matrixElementCount(int rows, int cols);

// A new uninitialised array of `count` doubles. A large one is backed by
// huge pages where the system offers them on request: a panel's matrices
// are hundreds of megabytes, and faulting them in page by page took longer
// than the products that fill them.
std::unique_ptr<double[]> newMatrixArray(size_t count);

// A matrix kept in one array; the base of the two storage orders.
class DenseMatrix : public Matrix {
public:
    // Adopts `data` when given, else allocates rows x cols values (left
    // uninitialised).
    DenseMatrix(int rows, int cols, std::unique_ptr<double[]> data);
    double* data() { return values.get(); }
    const double* data() const { return values.get(); }
    virtual bool isRowMajor() const = 0;

protected:
    std::unique_ptr<double[]> values;
};

class RowMajorMatrix : public DenseMatrix {
public:
    RowMajorMatrix(int rows, int cols, std::unique_ptr<double[]> data = nullptr);
    double get(int row, int col) const override;
    void set(int row, int col, double value) override;
    std::vector<std::unique_ptr<double[]>> toRowArrays() const override;
    std::unique_ptr<double[]> toRowMajorArray() const override;
    std::unique_ptr<double[]> toColumnMajorArray() const override;
    bool isRowMajor() const override { return true; }
    const double* rowArray(int i) const override
    {
        return values.get() + static_cast<size_t>(i) * static_cast<size_t>(cols);
    }

    // A new matrix of cols rows and rows columns.
    std::unique_ptr<RowMajorMatrix> transpose() const;
    // Per row, the sample standard deviation of its values, or its square
    // (the variance) when `standardDeviation` is false.
    std::unique_ptr<double[]> rowDeviations(bool standardDeviation) const;
};

class ColumnMajorMatrix : public DenseMatrix {
public:
    ColumnMajorMatrix(int rows, int cols, std::unique_ptr<double[]> data = nullptr);
    // Same shape; every element copied through the source's `get`.
    explicit ColumnMajorMatrix(const Matrix& source);
    double get(int row, int col) const override;
    void set(int row, int col, double value) override;
    std::vector<std::unique_ptr<double[]>> toRowArrays() const override;
    std::unique_ptr<double[]> toRowMajorArray() const override;
    std::unique_ptr<double[]> toColumnMajorArray() const override;
    bool isRowMajor() const override { return false; }
};

#endif
