/*
 * Holds the target-by-sample values as one heap array per row and keeps row and column medians
 * cached beside them. An edit has to keep the row arrays, the caches, the target records, the
 * sample names and the inherited dimensions in step, and it drops the medians it may have changed.
 * The median getters go through computeMedians, which refills a dropped cache and leaves a valid
 * one alone. Conversions and clones copy the values out, so they share no element storage with the
 * matrix.
 */
#include "algo/cnv/targetweightmatrix.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <unordered_map>

#include "algo/cnv/orderstats.h"

const IntervalEntry* TargetRecordStore::add(const std::string& contig, uint32_t start, uint32_t end,
                                            const std::string& name)
{
    // Consecutive records on one contig share one stored name: adding chr1, chr1, chr2 stores two
    // strings. Only the last name is compared, so a contig that comes back later is stored again.
    // The deques matter, because push_back leaves existing elements in place, so the c_str()
    // pointers and record addresses already handed out stay good while the store lives.
    if (contigs.empty() || contigs.back() != contig)
        contigs.push_back(contig);
    records.push_back(IntervalEntry{contigs.back().c_str(), start, end, 0, name});
    return &records.back();
}

TargetWeightMatrix::TargetWeightMatrix(int rows, int cols) : Matrix(rows, cols)
{
    matrixElementCount(rows, cols);
    for (int i = 0; i < rows; ++i)
        rowData.emplace_back(new double[static_cast<size_t>(cols)]());
    rowMedianCache.assign(static_cast<size_t>(rows), 0.0);
    columnMedianCache.assign(static_cast<size_t>(cols), 0.0);
    // Rows and columns of zeros have zero medians, so the zero-filled caches already count as
    // computed.
    rowMediansValid = columnMediansValid = true;
}

TargetWeightMatrix::TargetWeightMatrix(int rows, int cols, std::vector<std::unique_ptr<double[]>> rowArrays)
    : Matrix(rows, cols), rowData(std::move(rowArrays))
{
    // Only the number of arrays can be tested, since a bare double[] does not carry its length.
    // The caches are merely sized below; their flags stay false until computeMedians runs.
    if (rowData.size() != static_cast<size_t>(rows))
        throw std::invalid_argument("Invalid matrix dimension.");
    rowMedianCache.assign(static_cast<size_t>(rows), 0.0);
    columnMedianCache.assign(static_cast<size_t>(cols), 0.0);
}

TargetWeightMatrix::TargetWeightMatrix(const RowMajorMatrix& source) : TargetWeightMatrix(source.rows, source.cols)
{
    size_t c = static_cast<size_t>(cols);
    for (int i = 0; i < rows; ++i)
        if (c)
            memcpy(row(i), source.data() + static_cast<size_t>(i) * c, c * sizeof(double));
    // The delegated constructor marked its zero medians valid, and copying through row() leaves
    // the flags alone. Without this call computeMedians would skip both caches and report zeros
    // for real data.
    invalidateCaches();
    computeMedians("all");
}

void TargetWeightMatrix::invalidateCaches()
{
    rowMediansValid = columnMediansValid = false;
}

void TargetWeightMatrix::set(int row, int col, double value)
{
    // Each call drops both caches, even when the value is unchanged, so alternating set with
    // median requests recomputes everything each time.
    rowData[static_cast<size_t>(row)][col] = value;
    invalidateCaches();
}

std::vector<std::unique_ptr<double[]>> TargetWeightMatrix::toRowArrays() const
{
    std::vector<std::unique_ptr<double[]>> out;
    size_t c = static_cast<size_t>(cols);
    for (const auto& r : rowData) {
        out.emplace_back(new double[c]);
        if (c)
            memcpy(out.back().get(), r.get(), c * sizeof(double));
    }
    return out;
}

std::unique_ptr<double[]> TargetWeightMatrix::toRowMajorArray() const
{
    size_t c = static_cast<size_t>(cols);
    std::unique_ptr<double[]> out = newMatrixArray(matrixElementCount(rows, cols));
    for (size_t i = 0; i < rowData.size(); ++i)
        if (c)
            memcpy(out.get() + i * c, rowData[i].get(), c * sizeof(double));
    return out;
}

std::unique_ptr<double[]> TargetWeightMatrix::toColumnMajorArray() const
{
    size_t r = static_cast<size_t>(rows), c = static_cast<size_t>(cols);
    std::unique_ptr<double[]> out = newMatrixArray(matrixElementCount(rows, cols));
    // Element (i, j) goes to j * r + i: in a 2 by 3 matrix, (1, 2) lands at 2 * 2 + 1 = 5, the
    // last slot.
    for (size_t i = 0; i < r; ++i)
        for (size_t j = 0; j < c; ++j)
            out[j * r + i] = rowData[i][j];
    return out;
}

std::unique_ptr<TargetWeightMatrix> TargetWeightMatrix::clone() const
{
    std::unique_ptr<TargetWeightMatrix> copy(new TargetWeightMatrix(rows, cols, toRowArrays()));
    // The new matrix starts with both flags false, so a cache that is stale here stays marked
    // stale there. The computation counters are not copied and start at 0.
    if (rowMediansValid) {
        copy->rowMedianCache = rowMedianCache;
        copy->rowMediansValid = true;
    }
    if (columnMediansValid) {
        copy->columnMedianCache = columnMedianCache;
        copy->columnMediansValid = true;
    }
    copy->sampleNames = sampleNames;
    copy->targets = targets;
    copy->recordStore = recordStore;
    return copy;
}

void TargetWeightMatrix::removeRow(int i)
{
    size_t at = static_cast<size_t>(i);
    rowData.erase(rowData.begin() + static_cast<ptrdiff_t>(at));
    rowMedianCache.erase(rowMedianCache.begin() + static_cast<ptrdiff_t>(at));
    if (!targets.empty())
        targets.erase(targets.begin() + static_cast<ptrdiff_t>(at));
    // Every column has lost a value, while the remaining rows are unchanged, so the row flag is
    // left as it was.
    columnMediansValid = false;
    --rows;
}

void TargetWeightMatrix::removeColumn(int j)
{
    // Values right of j shift left inside each array, which keeps its old allocation: with cols 4
    // and j 1, elements 2 and 3 move to 1 and 2. The copy needs the old width, so cols is lowered
    // last.
    for (auto& r : rowData)
        std::copy(r.get() + j + 1, r.get() + cols, r.get() + j);
    columnMedianCache.erase(columnMedianCache.begin() + j);
    if (!sampleNames.empty())
        sampleNames.erase(sampleNames.begin() + j);
    rowMediansValid = false;
    --cols;
}

void TargetWeightMatrix::removeSample(const std::string& name)
{
    for (size_t j = 0; j < sampleNames.size(); ++j)
        if (sampleNames[j] == name) {
            removeColumn(static_cast<int>(j));
            return;
        }
}

void TargetWeightMatrix::removeRows(const std::vector<int>& indices)
{
    // One pass: keep every row not listed, in order.
    size_t next = 0, kept = 0;
    // Here next walks indices while kept is the slot for the next surviving row. With five rows
    // and indices {1, 3}, rows 0, 2 and 4 end in slots 0, 1 and 2. An index out of order or
    // repeated is never matched and blocks those after it.
    for (size_t i = 0; i < rowData.size(); ++i) {
        if (next < indices.size() && static_cast<size_t>(indices[next]) == i) {
            ++next;
            continue;
        }
        if (kept != i) {
            rowData[kept] = std::move(rowData[i]);
            rowMedianCache[kept] = rowMedianCache[i];
            if (!targets.empty())
                targets[kept] = targets[i];
        }
        ++kept;
    }
    rowData.resize(kept);
    rowMedianCache.resize(kept);
    if (!targets.empty())
        targets.resize(kept);
    rows = static_cast<int>(kept);
    columnMediansValid = false;
}

void TargetWeightMatrix::selectTargets(const std::vector<const IntervalEntry*>& list)
{
    std::unordered_map<std::string, size_t> byName;
    // emplace keeps the first entry for a name, so of several rows sharing one only the first can
    // be selected.
    for (size_t i = 0; i < targets.size(); ++i)
        byName.emplace(targets[i]->name, i);
    // The size checks come before any row is moved out, so a throw from them leaves the matrix
    // unchanged.
    if (list.size() > static_cast<size_t>(INT32_MAX))
        throw std::length_error("Too many targets for a matrix.");
    matrixElementCount(static_cast<int>(list.size()), cols);
    std::vector<std::unique_ptr<double[]>> chosen;
    chosen.reserve(list.size());
    for (const IntervalEntry* t : list) {
        auto found = byName.find(t->name);
        if (found != byName.end()) {
            chosen.push_back(std::move(rowData[found->second]));
            // This row's array has just been moved away. Forgetting the name sends a repeated
            // request to the zero-row branch instead of handing out a null array.
            byName.erase(found);
        } else {
            chosen.emplace_back(new double[static_cast<size_t>(cols)]());
        }
    }
    rowData = std::move(chosen);
    // The pointers are borrowed from the caller and recordStore is not updated, so the listed
    // records must outlive their use here.
    targets = list;
    rows = static_cast<int>(list.size());
    rowMedianCache.assign(static_cast<size_t>(rows), 0.0);
    invalidateCaches();
}

void TargetWeightMatrix::appendSamples(const TargetWeightMatrix& other)
{
    // Rows are paired by index alone, without comparing targets. Extra rows in other are ignored;
    // fewer would make the loop below read past its end.
    if (other.rows < rows)
        throw std::invalid_argument("Invalid matrix dimension.");
    int total = cols + other.cols;
    matrixElementCount(rows, total);
    size_t c = static_cast<size_t>(cols), oc = static_cast<size_t>(other.cols);
    for (size_t i = 0; i < rowData.size(); ++i) {
        std::unique_ptr<double[]> wider(new double[c + oc]);
        std::copy(rowData[i].get(), rowData[i].get() + c, wider.get());
        std::copy(other.rowData[i].get(), other.rowData[i].get() + oc, wider.get() + c);
        rowData[i] = std::move(wider);
    }
    sampleNames.insert(sampleNames.end(), other.sampleNames.begin(), other.sampleNames.end());
    cols = total;
    columnMedianCache.resize(static_cast<size_t>(cols), 0.0);
    invalidateCaches();
}

bool TargetWeightMatrix::sameTargets(const std::vector<const IntervalEntry*>& list, bool byPosition) const
{
    if (list.size() != targets.size())
        return false;
    // Contigs are compared as text because equal names may sit at different addresses, for
    // instance in two record stores.
    auto sameLocus = [](const IntervalEntry* a, const IntervalEntry* b) {
        return strcmp(a->contig, b->contig) == 0 && a->start == b->start && a->end == b->end;
    };
    if (byPosition) {
        for (size_t i = 0; i < list.size(); ++i)
            if (!sameLocus(list[i], targets[i]) || list[i]->name != targets[i]->name)
                return false;
        return true;
    }
    std::unordered_map<std::string, const IntervalEntry*> byName;
    for (const IntervalEntry* t : targets)
        byName.emplace(t->name, t);
    for (const IntervalEntry* t : list) {
        auto found = byName.find(t->name);
        if (found == byName.end() || !sameLocus(t, found->second))
            return false;
    }
    return true;
}

std::vector<double> TargetWeightMatrix::columnMeans() const
{
    std::vector<double> means(static_cast<size_t>(cols), 0.0);
    for (const auto& r : rowData)
        for (size_t j = 0; j < means.size(); ++j)
            means[j] += r[j];
    // With no rows this divides 0.0 by 0, so each mean becomes NaN.
    for (double& m : means)
        m /= rows;
    return means;
}

void TargetWeightMatrix::computeMedians(const std::string& which)
{
    bool all = which == "all";
    if ((all || which == "row") && !rowMediansValid) {
        std::vector<double> scratch(static_cast<size_t>(cols));
        for (size_t i = 0; i < rowData.size(); ++i) {
            // The median is taken from a copy, so the matrix keeps its order whatever medianOf
            // does to its buffer.
            std::copy(rowData[i].get(), rowData[i].get() + cols, scratch.begin());
            rowMedianCache[i] = medianOf(scratch.data(), cols, true);
            ++rowMedianComputations;
        }
        // Set only after the whole loop, so an exception partway leaves the cache marked invalid.
        rowMediansValid = true;
    }
    if ((all || which == "column") && !columnMediansValid) {
        // Columns are gathered a few at a time: one pass over the row arrays
        // fills several scratch columns from the same cache lines.
        const size_t block = 8;
        size_t r = static_cast<size_t>(rows);
        // Each gathered column occupies r adjacent values, ready to pass to medianOf: with 3 rows,
        // row 1 of the block's column 2 sits at 2 * 3 + 1 = 7.
        std::vector<double> scratch(block * r);
        for (size_t j0 = 0; j0 < static_cast<size_t>(cols); j0 += block) {
            // The last block may be narrower: 10 columns give widths 8 and 2.
            size_t width = std::min(block, static_cast<size_t>(cols) - j0);
            for (size_t i = 0; i < r; ++i)
                for (size_t b = 0; b < width; ++b)
                    scratch[b * r + i] = rowData[i][j0 + b];
            for (size_t b = 0; b < width; ++b) {
                columnMedianCache[j0 + b] = medianOf(scratch.data() + b * r, rows, true);
                ++columnMedianComputations;
            }
        }
        columnMediansValid = true;
    }
}

std::vector<double> TargetWeightMatrix::rowMedians()
{
    computeMedians("row");
    return rowMedianCache;
}

std::vector<double> TargetWeightMatrix::columnMedians()
{
    computeMedians("column");
    return columnMedianCache;
}
