#ifndef ALGO_CNV_TARGETWEIGHTMATRIX_H
#define ALGO_CNV_TARGETWEIGHTMATRIX_H

// The coverage matrix of the copy-number code: one row per target, one
// column per sample, each element a read count or a value made from it.
// Besides the numbers it carries each row's target record and each column's
// sample name, and caches the median of every row and of every column: the
// panel-of-normals filters ask for them again and again while they delete
// rows and columns, and a deletion keeps the medians of the other rows (or
// columns) valid.
//
// Rows are arrays of their own, so removing a row moves no values. Target
// records are borrowed: `targets` points at records owned by whoever made
// them (the read-count reader's records live in `recordStore`, shared by
// every clone). Index arguments of get, set and the remove calls are not
// tested; callers keep them within the matrix.
//
// The read-count table (one line per target, one column per sample) is
// written by writeTargetCountFile and read by readTargetCountFile.

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/matrix.h"
#include "readdata/reference/intervalset.h"

class PanelOfNormals;

// Target records made here (by the reader), with the contig names their
// `contig` pointers borrow.
struct TargetRecordStore {
    std::deque<std::string> contigs;
    std::deque<IntervalEntry> records;
    const IntervalEntry* add(const std::string& contig, uint32_t start, uint32_t end, const std::string& name);
};

class TargetWeightMatrix : public Matrix {
public:
    // Every element 0.0; both caches valid (zeros).
    TargetWeightMatrix(int rows, int cols);
    // Adopts the row arrays (each of `cols` values); caches invalid.
    TargetWeightMatrix(int rows, int cols, std::vector<std::unique_ptr<double[]>> rowArrays);
    // The source's values, then every median computed.
    explicit TargetWeightMatrix(const RowMajorMatrix& source);

    double get(int row, int col) const override { return rowData[static_cast<size_t>(row)][col]; }
    void set(int row, int col, double value) override;
    std::vector<std::unique_ptr<double[]>> toRowArrays() const override;
    std::unique_ptr<double[]> toRowMajorArray() const override;
    std::unique_ptr<double[]> toColumnMajorArray() const override;

    const double* rowArray(int i) const override { return rowData[static_cast<size_t>(i)].get(); }
    // Writing through row() leaves the median caches as they were: call
    // invalidateCaches() after.
    double* row(int i) { return rowData[static_cast<size_t>(i)].get(); }
    const double* row(int i) const { return rowData[static_cast<size_t>(i)].get(); }

    // Copies of the rows; a cache copied only when valid; the same names
    // and records.
    std::unique_ptr<TargetWeightMatrix> clone() const;
    void removeRow(int i);
    void removeColumn(int j);
    // removeColumn of the first column named `name`; nothing when none is.
    void removeSample(const std::string& name);
    // `indices` strictly increasing.
    void removeRows(const std::vector<int>& indices);
    // Rows reordered and subset to `list`, matched by target name; a name
    // not in the matrix (or listed a second time) gets a row of zeros.
    void selectTargets(const std::vector<const IntervalEntry*>& list);
    // Appends other's columns; other has the same targets in the same order.
    void appendSamples(const TargetWeightMatrix& other);
    // Same targets as `list`: record by record (byPosition), or each of
    // list's found by name with the same contig, start and end.
    bool sameTargets(const std::vector<const IntervalEntry*>& list, bool byPosition) const;
    std::vector<double> columnMeans() const;
    // "all", "row" or "column"; a valid cache is never recomputed.
    void computeMedians(const std::string& which);
    std::vector<double> rowMedians();
    std::vector<double> columnMedians();

    // The read-count table at `path`; every row needs a target record.
    // Throws std::runtime_error when the file cannot be written.
    void writeTargetCountFile(const std::string& path) const;

    std::vector<std::string> sampleNames;
    std::vector<const IntervalEntry*> targets;
    // Keeps the records `targets` may point into alive.
    std::shared_ptr<TargetRecordStore> recordStore;

    // How many row and column medians have been computed, for telling a
    // kept cache from a recomputed one.
    long rowMedianComputations = 0;
    long columnMedianComputations = 0;

    void invalidateCaches();
    // removeColumn of every listed column (strictly increasing) in one pass.
    void removeColumns(const std::vector<int>& indices);

    // What the removing steps of preprocessForPanel kept: samples and
    // targets before them, and after each step that ran (-1: not run).
    struct PanelCleaning {
        int samples = 0, targets = 0;
        int samplesAfterZeros = -1, targetsAfterZeros = -1, samplesAfterMedians = -1;
    };

    // The five cleaning steps that turn normalised counts of normals into
    // the log2 matrix a panel is decomposed from (percentages), with their
    // progress lines on standard error. A step that leaves no sample or no
    // target ends the cleaning there, for the caller to say which.
    PanelCleaning preprocessForPanel(double sampleZeroPct, double targetZeroPct, double extremeMedianPct,
                                     double truncatePct);

    // The panel of normals of this log-normalised matrix: a decomposition,
    // its pseudo-inverse, the reduced panel of `requested` eigen-samples
    // (automatic below 1) and its own pseudo-inverse. Throws
    // std::runtime_error with the step that failed.
    std::unique_ptr<PanelOfNormals> createPanelOfNormals(int requested) const;

private:
    std::vector<std::unique_ptr<double[]>> rowData;
    std::vector<double> rowMedianCache;
    std::vector<double> columnMedianCache;
    bool rowMediansValid = false;
    bool columnMediansValid = false;
};

// What the values of a read-count table are: read counts (CNV's tables:
// finite, 0 or more, at most 2^53) or tangent-normalised log2 copy ratios
// (TNcnv's input: finite, magnitude below 2048).
enum class TableValues {
    ReadCounts,
    CopyRatios
};

// Reads a read-count table: "#" lines are comments, blank lines are
// skipped (in a table of copy ratios only at its end: one between rows is
// refused), a line whose first field is "contig" names the samples from its
// fifth field on, every other line is a target (contig, start, stop, name,
// one value per sample; starts and stops whole numbers in C's automatic
// base, values whole decimal numbers). `oneBasedStart` takes one from every
// start. Throws std::invalid_argument with "Incomplete header in the input
// file.", "Ill-constructed input data file." or "Incorrect input target
// weights file." followed by the file, the line and the problem: a file
// that cannot be read, no target rows, a sample column without a name or
// two of one name, a row without exactly one value per sample, a field that
// is no number, a target holding no base, a value outside its kind's range
// (a count above 2^53 by its text, not by the double it reads as). A table
// of copy ratios must keep each contig's rows together in start order, and
// must not carry the read-count tables' title. `lines`, when given,
// receives each row's line number.
// A table read from a stream (TableSource::Stream) may come through a pipe.
enum class TableSource {
    File,
    Stream
};
std::unique_ptr<TargetWeightMatrix> readTargetCountFile(const std::string& path, bool oneBasedStart,
                                                        TableValues values = TableValues::ReadCounts,
                                                        std::vector<int>* lines = nullptr,
                                                        TableSource source = TableSource::File);

// "%s\t%u\t%u\t%s\n" per record: contig, start + 1, end, name.
void writeTargetList(const std::string& path, const std::vector<const IntervalEntry*>& targets);

// "%g\n" per value.
void writeValueList(const std::string& path, const double* values, int count);

#endif
