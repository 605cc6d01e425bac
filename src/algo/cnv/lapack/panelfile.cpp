/*
 * Saves a panel of normals as an HDF5 file and reads it back, turning HDF5 failures into standard
 * exceptions. Saving writes the panel's fields to fixed dataset paths. Loading runs in a set
 * order: name lists and target tables first, then factors and variances checked against those
 * lists, then the target records, and last the matrices, whose expected shapes come mostly from
 * the lengths of the lists. Count matrices and the reduced panel are stored transposed, with one
 * column per target; the two inverses already have that orientation. Loaded targets are pointers
 * into one record store shared by the panel and its count matrices.
 */
#include "algo/cnv/lapack/panelfile.h"

#include <H5Cpp.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "algo/cnv/panelofnormals.h"
#include "base/errfmt.h"
#include "base/redact.h"

namespace {

const char* const kNumTargetCols = "/num_target_cols/values";

// True when every component of the absolute `path` exists.
bool pathExists(const H5::H5File& file, const std::string& path)
{
    // Tests "/a" before "/a/b", since H5Lexists reports an error rather than "no" when a group on
    // the way is missing. At the last component slash is npos, substr takes the whole path, and
    // the loop returns before npos + 1 is used.
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (H5Lexists(file.getId(), part.c_str(), H5P_DEFAULT) <= 0)
            return false;
        if (slash == std::string::npos)
            return true;
    }
}

// The dataset's group, made when missing; false when the dataset is there
// already (the first write wins).
bool prepare(H5::H5File& file, const std::string& dataset)
{
    // For "/version/values" the group is "/version". One createGroup call makes one level, which
    // is enough for the two-level paths used here; a deeper path would need its parents made
    // first.
    std::string group = dataset.substr(0, dataset.rfind('/'));
    if (!group.empty() && !pathExists(file, group))
        file.createGroup(group);
    return !pathExists(file, dataset);
}

void writeDoubleArray(H5::H5File& file, const std::string& dataset, const double* values, size_t count)
{
    // An empty array leaves no dataset behind, so a reader meets a missing path and not one of
    // length 0.
    if (!values || count == 0 || !prepare(file, dataset))
        return;
    hsize_t dims[1] = {count};
    H5::DataSpace space(1, dims);
    file.createDataSet(dataset, H5::PredType::NATIVE_DOUBLE, space).write(values, H5::PredType::NATIVE_DOUBLE);
}

// A rows x cols dataset of row-major `values`.
void writeMatrix(H5::H5File& file, const std::string& dataset, const double* values, int rows, int cols)
{
    if (!prepare(file, dataset))
        return;
    hsize_t dims[2] = {static_cast<hsize_t>(rows), static_cast<hsize_t>(cols)};
    H5::DataSpace space(2, dims);
    H5::DataSet set = file.createDataSet(dataset, H5::PredType::NATIVE_DOUBLE, space);
    // A matrix with a zero dimension still gets its dataset, without data, so that loading can
    // check its shape.
    if (rows > 0 && cols > 0)
        set.write(values, H5::PredType::NATIVE_DOUBLE);
}

void writeMatrixDataset(H5::H5File& file, const std::string& dataset, const Matrix& m)
{
    // The temporary array lives until the call returns, so the bare pointer stays valid during the
    // write.
    writeMatrix(file, dataset, m.toRowMajorArray().get(), m.rows, m.cols);
}

void writeTransposedDataset(H5::H5File& file, const std::string& dataset, const Matrix& m)
{
    // Column-major values read row by row are the transpose. The 2 x 3 matrix (1 2 3; 4 5 6) comes
    // out as 1 4 2 5 3 6 and is stored as the 3 x 2 rows (1 4), (2 5), (3 6).
    writeMatrix(file, dataset, m.toColumnMajorArray().get(), m.cols, m.rows);
}

void writeStringArray(H5::H5File& file, const std::string& dataset, const std::vector<std::string>& strings)
{
    if (strings.empty() || !prepare(file, dataset))
        return;
    // HDF5 takes variable-length strings as an array of char pointers. These point into `strings`,
    // which must stay unchanged until the write is done.
    std::vector<const char*> pointers;
    for (const std::string& s : strings)
        pointers.push_back(s.c_str());
    hsize_t dims[1] = {strings.size()};
    H5::DataSpace space(1, dims);
    H5::StrType type(H5::PredType::C_S1, H5T_VARIABLE);
    file.createDataSet(dataset, type, space).write(pointers.data(), type);
}

void writeTargetTable(H5::H5File& file, const std::string& dataset, const std::vector<const IntervalEntry*>& targets)
{
    if (targets.empty())
        return;
    // Each target table has three cells per target. Every non-empty table tries to write this
    // count, and prepare() lets only the first one through.
    double columns = 3.0;
    writeDoubleArray(file, kNumTargetCols, &columns, 1);
    std::vector<std::string> cells;
    for (const IntervalEntry* t : targets) {
        cells.push_back(t->contig);
        // Records are 0-based with an exclusive end, the file is 1-based and inclusive, so only
        // the start moves: 99 and 200 become "100" and "200". The sum is taken in 64 bits because
        // a start of UINT32_MAX would wrap to 0. buildTargets() undoes the shift.
        cells.push_back(std::to_string(static_cast<uint64_t>(t->start) + 1));
        cells.push_back(std::to_string(t->end));
    }
    writeStringArray(file, dataset, cells);
}

void writeTargetNames(H5::H5File& file, const std::string& dataset, const std::vector<const IntervalEntry*>& targets)
{
    std::vector<std::string> names;
    for (const IntervalEntry* t : targets)
        names.push_back(t->name);
    writeStringArray(file, dataset, names);
}

const std::vector<const IntervalEntry*>& targetsOf(const std::unique_ptr<TargetWeightMatrix>& m)
{
    // Static, so that the reference returned for a null matrix stays valid after the call.
    static const std::vector<const IntervalEntry*> none;
    return m ? m->targets : none;
}

// Writes the panel field by field. Both count matrices may be null and are then left out, but
// logNormalsPinv, reducedPanel and reducedPanelPinv are dereferenced without a test, so they must
// be set before a panel is saved.
void save(const PanelOfNormals& panel, H5::H5File& file)
{
    double version = 6.0;
    writeDoubleArray(file, "/version/values", &version, 1);
    writeTargetTable(file, "/targets/block0_values", targetsOf(panel.normalizedCounts));
    writeTargetTable(file, "/raw_targets/block0_values", panel.rawTargets);
    writeTargetTable(file, "/log_normals_targets/block0_values", targetsOf(panel.logNormals));
    writeDoubleArray(file, "/target_factors/values", panel.targetFactors.data(), panel.targetFactors.size());
    writeDoubleArray(file, "/target_variances/block0_values", panel.targetVariances.data(),
                     panel.targetVariances.size());
    if (panel.normalizedCounts)
        writeTransposedDataset(file, "/fnt_control_matrix/block0_values", *panel.normalizedCounts);
    if (panel.logNormals)
        writeTransposedDataset(file, "/log_normals/block0_values", *panel.logNormals);
    writeMatrixDataset(file, "/log_normals_pinv/block0_values", *panel.logNormalsPinv);
    writeTransposedDataset(file, "/reduced_pon/block0_values", *panel.reducedPanel);
    writeMatrixDataset(file, "/reduced_pon_pinv/block0_values", *panel.reducedPanelPinv);
    // These names label the control matrix's targets and, by position, the target factors. Loading
    // compares their number with the number of factors, so targets and targetFactors must have the
    // same length and order.
    writeTargetNames(file, "/target_factors/index", targetsOf(panel.normalizedCounts));
    writeTargetNames(file, "/raw_targets/index", panel.rawTargets);
    writeTargetNames(file, "/reduced_pon/axis1", targetsOf(panel.logNormals));
    if (panel.normalizedCounts)
        writeStringArray(file, "/fnt_control_matrix/axis0", panel.normalizedCounts->sampleNames);
    if (panel.logNormals)
        writeStringArray(file, "/log_normals/block0_items", panel.logNormals->sampleNames);
    // Singular values are optional: when they are left out, load() finds no dataset and sets
    // numSingularValues to -1.
    if (panel.numSingularValues > 0)
        writeDoubleArray(file, "/log_normals_singular_values/block0_values", panel.singularValues.data(),
                         panel.singularValues.size());
}

H5::H5File openPanelFile(const std::string& path, unsigned flags)
{
    // Stops HDF5 from printing its own error stack to stderr; failures are reported through
    // exceptions instead.
    H5::Exception::dontPrint();
    try {
        return H5::H5File(path, flags);
    } catch (const H5::FileIException&) {
        // std::invalid_argument is not an H5::Exception, so it passes the handlers of
        // savePanelFile() and loadPanelFile() with its text unchanged.
        throw std::invalid_argument("Failed to open Panel of Normals input file.");
    }
}

// One failure text of loading, with the file and the cause when one is
// known.
[[noreturn]] void failLoad(const char* what, const std::string& path, const std::string& cause = std::string())
{
    // Thrown as std::runtime_error, which the H5::Exception handler of loadPanelFile() does not
    // catch, so this text reaches the caller as it is.
    std::string text =
        std::string("Failed to load ") + what + " from Panel of Normals input file.\n" + redactSecrets(path);
    if (!cause.empty())
        text += ": " + cause;
    throw std::runtime_error(text + "\n");
}

std::string valueText(double v)
{
    // "%g" writes at most six significant digits and an exponent, which fits well within 32 bytes;
    // NaN and infinity come out as words.
    char text[32];
    snprintf(text, sizeof(text), "%g", v);
    return text;
}

// A panel whose names repeat cannot say which target a value belongs to:
// the first of two was taken silently.
void requireUniqueNames(const std::vector<std::string>& names, const char* what, const std::string& path)
{
    std::unordered_set<std::string> seen;
    for (const std::string& name : names)
        if (!seen.insert(name).second)
            failLoad(what, path, "target " + name + " is named twice");
}

// Every value of the panel is a finite number: a NaN in the reduced panel,
// or factors of 0, made every copy ratio NaN and the run still wrote its
// segments.
void requireFiniteMatrix(const RowMajorMatrix& m, const char* what, const std::string& dataset, const std::string& path)
{
    // Row and column are counted from 1 in the dataset as stored, not in the panel's own matrix:
    // for the count matrices the row is a sample and the column a target.
    for (int i = 0; i < m.rows; ++i)
        for (int j = 0; j < m.cols; ++j)
            if (!std::isfinite(m.get(i, j)))
                failLoad(what, path,
                         "the value at row " + std::to_string(i + 1) + ", column " + std::to_string(j + 1) + " of " +
                             dataset + " is " + valueText(m.get(i, j)));
}

// Target factors divide the sample's counts: each a finite positive number.
// Target variances are finite and not negative.
void requireTargetValues(const std::vector<double>& values, const std::vector<std::string>& names, bool factors,
                         const std::string& path)
{
    // Callers have already checked that both lists have the same length; the second bound only
    // keeps names[i] in range.
    for (size_t i = 0; i < values.size() && i < names.size(); ++i) {
        const double v = values[i];
        // Written as the negation of the good case, so that NaN is refused too. A factor of 0
        // fails here, while a variance of 0 passes the test below.
        if (factors && !(std::isfinite(v) && v > 0))
            failLoad("target factors (raw target count medians values)", path,
                     "the factor of target " + names[i] + " is " + valueText(v) + "; factors are finite and positive");
        if (!factors && !(std::isfinite(v) && v >= 0))
            failLoad("target variances", path,
                     "the variance of target " + names[i] + " is " + valueText(v) +
                         "; variances are finite and not negative");
    }
}

void notFound(const std::string& dataset)
{
    // Only reports the path; the reader that calls it then returns a failure, which its caller
    // turns into an exception.
    fprintf(stderr, "Dataset at %s is not found.\n", dataset.c_str());
}

// The dataset's dimensions; false when it is missing or not of `rank`.
bool shapeOf(const H5::H5File& file, const std::string& dataset, int rank, std::vector<hsize_t>& dims)
{
    if (!pathExists(file, dataset))
        return false;
    H5::DataSpace space = file.openDataSet(dataset).getSpace();
    // The rank has to match before the extents are read, because HDF5 fills as many entries as the
    // dataset has dimensions and `dims` holds only `rank` of them.
    if (space.getSimpleExtentNdims() != rank)
        return false;
    dims.assign(static_cast<size_t>(rank), 0);
    space.getSimpleExtentDims(dims.data());
    return true;
}

bool readStringArray(const H5::H5File& file, const std::string& dataset, std::vector<std::string>& out)
{
    out.clear();
    std::vector<hsize_t> dims;
    // Tested apart from shapeOf() so that a missing dataset is named on stderr; a wrong rank or
    // type returns false without a message.
    if (!pathExists(file, dataset)) {
        notFound(dataset);
        return false;
    }
    if (!shapeOf(file, dataset, 1, dims))
        return false;
    H5::DataSet set = file.openDataSet(dataset);
    if (set.getTypeClass() != H5T_STRING)
        return false;
    H5::StrType type = set.getStrType();
    size_t n = static_cast<size_t>(dims[0]);
    // Accepts both string layouts of HDF5: variable-length cells, as writeStringArray() makes
    // them, and fixed-width ones.
    if (type.isVariableStr()) {
        std::vector<char*> cells(n, nullptr);
        if (n)
            set.read(cells.data(), type);
        // A null cell becomes an empty string, which keeps later entries at their index.
        for (char* c : cells)
            out.push_back(c ? c : "");
        // The library allocated the cells' text during the read; it is given back once the copies
        // are made.
        if (n)
            H5::DataSet::vlenReclaim(cells.data(), type, set.getSpace());
    } else {
        size_t width = type.getSize();
        // Fixed-width cells lie back to back and a full one has no terminating NUL, so strnlen
        // stops at the width. With width 4, "chr1chrX" gives "chr1" and "chrX". The extra byte
        // keeps the buffer non-empty when there are no cells.
        std::vector<char> cells(n * width + 1, '\0');
        if (n)
            set.read(cells.data(), type);
        for (size_t i = 0; i < n; ++i)
            out.push_back(std::string(cells.data() + i * width, strnlen(cells.data() + i * width, width)));
    }
    return true;
}

bool readDoubleArray(const H5::H5File& file, const std::string& dataset, std::vector<double>& out)
{
    std::vector<hsize_t> dims;
    // shapeOf() goes first because it proves the dataset exists before it is opened.
    // Floating-point data of another width is converted to double by HDF5 on reading; integer data
    // is refused.
    if (!shapeOf(file, dataset, 1, dims) || file.openDataSet(dataset).getTypeClass() != H5T_FLOAT)
        return false;
    out.assign(static_cast<size_t>(dims[0]), 0.0);
    if (!out.empty())
        file.openDataSet(dataset).read(out.data(), H5::PredType::NATIVE_DOUBLE);
    return true;
}

// A rows x cols dataset, its shape checked first; null when missing or of
// another shape.
std::unique_ptr<RowMajorMatrix> readMatrixDataset(const H5::H5File& file, const std::string& dataset, size_t rows,
                                                  size_t cols)
{
    std::vector<hsize_t> dims;
    if (!pathExists(file, dataset)) {
        notFound(dataset);
        return nullptr;
    }
    // The int limits are checked here because RowMajorMatrix takes its dimensions as int; a larger
    // size would change in the casts below.
    if (!shapeOf(file, dataset, 2, dims) || dims[0] != rows || dims[1] != cols ||
        file.openDataSet(dataset).getTypeClass() != H5T_FLOAT || rows > INT32_MAX || cols > INT32_MAX)
        return nullptr;
    std::unique_ptr<RowMajorMatrix> m(new RowMajorMatrix(static_cast<int>(rows), static_cast<int>(cols)));
    if (rows && cols)
        file.openDataSet(dataset).read(m->data(), H5::PredType::NATIVE_DOUBLE);
    return m;
}

// Records from a target table (contig, 1-based start, end per target) and
// its names; false when the lengths disagree or a position is not a number.
bool buildTargets(const std::vector<std::string>& table, const std::vector<std::string>& names,
                  TargetRecordStore& store, std::vector<const IntervalEntry*>& out)
{
    // The table is flat, so target i has its contig, start and end at cells 3i, 3i + 1 and 3i + 2.
    if (table.size() != 3 * names.size())
        return false;
    for (size_t i = 0; i < names.size(); ++i) {
        char* end1 = nullptr;
        char* end2 = nullptr;
        unsigned long start = strtoul(table[3 * i + 1].c_str(), &end1, 10);
        unsigned long end = strtoul(table[3 * i + 2].c_str(), &end2, 10);
        // Start is 1-based, so 0 is refused and UINT32_MAX + 1 is still allowed: it fits 32 bits
        // once 1 is taken off. Cells "100" and "200" give the record 99 to 200. A nonzero byte at
        // end1 or end2 means text follows the number.
        if (*end1 || *end2 || table[3 * i + 1].empty() || start == 0 || start > UINT32_MAX + 1ul || end > UINT32_MAX)
            return false;
        // The result points to a record owned by the store, so whoever keeps `out` must keep the
        // store alive as well.
        out.push_back(store.add(table[3 * i], static_cast<uint32_t>(start - 1), static_cast<uint32_t>(end), names[i]));
    }
    return true;
}

// A targets x samples matrix from its transposed dataset.
std::unique_ptr<TargetWeightMatrix> countMatrix(const RowMajorMatrix& transposed, std::vector<std::string> names,
                                                const std::vector<const IntervalEntry*>& targets,
                                                const std::shared_ptr<TargetRecordStore>& store)
{
    std::unique_ptr<RowMajorMatrix> t = transposed.transpose();
    std::unique_ptr<TargetWeightMatrix> m(new TargetWeightMatrix(t->rows, t->cols, t->toRowArrays()));
    // Medians are computed only when the matrix has both rows and columns.
    if (m->rows > 0 && m->cols > 0)
        m->computeMedians("all");
    m->sampleNames = std::move(names);
    m->targets = targets;
    // The matrix holds the store too, since its targets point to records inside it.
    m->recordStore = store;
    return m;
}

// The names and target tables of a panel file, read and checked.
struct PanelNames {
    std::vector<std::string> factorNames, rawNames, panelNames, factorTable, rawTable, panelTable, samples,
        panelSamples;
};

// Reads the lists that fix what the rest of the file must look like: loadMatrices() and the factor
// and variance checks take their expected sizes from the lengths found here.
PanelNames loadNames(const H5::H5File& file, const std::string& path)
{
    // A panel whose control matrix has no targets has no target factors,
    // their names or their table.
    bool noControlTargets = !pathExists(file, "/target_factors/index") && !pathExists(file, "/targets/block0_values");
    PanelNames p;
    // The lists may be absent only together. When just one of the two datasets is missing,
    // noControlTargets is false and reading the missing one fails the load.
    if (!noControlTargets && !readStringArray(file, "/target_factors/index", p.factorNames))
        failLoad("target names", path);
    requireUniqueNames(p.factorNames, "target names", path);
    if (!readStringArray(file, "/raw_targets/index", p.rawNames))
        failLoad("raw target names", path);
    requireUniqueNames(p.rawNames, "raw target names", path);
    if (!readStringArray(file, "/reduced_pon/axis1", p.panelNames))
        failLoad("panel target names", path);
    requireUniqueNames(p.panelNames, "panel target names", path);
    if (!noControlTargets && !readStringArray(file, "/targets/block0_values", p.factorTable))
        failLoad("target list", path);
    if (!readStringArray(file, "/raw_targets/block0_values", p.rawTable))
        failLoad("raw target list", path);
    if (!readStringArray(file, "/log_normals_targets/block0_values", p.panelTable))
        failLoad("panel target list", path);
    if (!readStringArray(file, "/fnt_control_matrix/axis0", p.samples))
        failLoad("sample names", path);
    if (!readStringArray(file, "/log_normals/block0_items", p.panelSamples))
        failLoad("panel sample names", path);
    return p;
}

// A rows x cols dataset of finite values; fails with `what` otherwise.
std::unique_ptr<RowMajorMatrix> loadMatrix(const H5::H5File& file, const std::string& dataset, size_t rows, size_t cols,
                                           const char* what, const std::string& path)
{
    std::unique_ptr<RowMajorMatrix> m = readMatrixDataset(file, dataset, rows, cols);
    if (!m)
        failLoad(what, path);
    requireFiniteMatrix(*m, what, dataset, path);
    return m;
}

void loadMatrices(PanelOfNormals& panel, const H5::H5File& file, const std::string& path, const PanelNames& p,
                  const std::vector<const IntervalEntry*>& factorTargets,
                  const std::vector<const IntervalEntry*>& panelTargets)
{
    // m is the number of panel targets and n the number of panel samples; the datasets below must
    // match them exactly. panel.recordStore must be set before this call, as both count matrices
    // take it over.
    size_t m = p.panelNames.size(), n = p.panelSamples.size();
    std::unique_ptr<RowMajorMatrix> control = loadMatrix(file, "/fnt_control_matrix/block0_values", p.samples.size(),
                                                         p.factorNames.size(), "target normalized count", path);
    panel.normalizedCounts = countMatrix(*control, p.samples, factorTargets, panel.recordStore);
    // Each row-major copy is released once converted, so that it does not add to the memory held
    // while the next matrix is read.
    control.reset();
    std::unique_ptr<RowMajorMatrix> logNormals =
        loadMatrix(file, "/log_normals/block0_values", n, m, "target normalized count", path);
    panel.logNormals = countMatrix(*logNormals, p.panelSamples, panelTargets, panel.recordStore);
    logNormals.reset();

    std::unique_ptr<RowMajorMatrix> pinv =
        loadMatrix(file, "/log_normals_pinv/block0_values", n, m, "target count inverse matrix", path);
    panel.logNormalsPinv.reset(new ColumnMajorMatrix(*pinv));
    pinv.reset();
    std::vector<hsize_t> dims;
    // No name list gives k, so it comes from the dataset's own first dimension. A missing dataset
    // or a wrong rank gives 0 here and is then refused by loadMatrix().
    size_t k = shapeOf(file, "/reduced_pon/block0_values", 2, dims) ? static_cast<size_t>(dims[0]) : 0;
    std::unique_ptr<RowMajorMatrix> reduced =
        loadMatrix(file, "/reduced_pon/block0_values", k, m, "reduced target count matrix", path);
    // [k, m] row-major is the m x k panel in column-major order.
    panel.reducedPanel.reset(new ColumnMajorMatrix(static_cast<int>(m), static_cast<int>(k),
                                                   std::unique_ptr<double[]>(reduced->toRowMajorArray())));
    reduced.reset();
    // Must have the same k as the reduced panel. It is stored untransposed, so it is converted as
    // a k x m matrix.
    std::unique_ptr<RowMajorMatrix> reducedPinv =
        loadMatrix(file, "/reduced_pon_pinv/block0_values", k, m, "inverse of reduced target count matrix", path);
    panel.reducedPanelPinv.reset(new ColumnMajorMatrix(*reducedPinv));
    panel.numSamples = static_cast<int>(n);
    panel.numTargets = static_cast<int>(m);
    panel.numEigenSamples = static_cast<int>(k);
}

// Fills `panel` in place, step by step. An exception leaves the parts read so far in it, so a
// panel whose load failed is not usable.
void load(PanelOfNormals& panel, const H5::H5File& file, const std::string& path)
{
    std::vector<double> version;
    // The version is optional: without it the panel keeps the value it came with.
    if (readDoubleArray(file, "/version/values", version) && !version.empty())
        panel.version = version[0];
    const PanelNames p = loadNames(file, path);
    // With no factor names the dataset is not read, and the size test then requires targetFactors
    // to be empty already, as in a panel not filled before.
    if ((!p.factorNames.empty() && !readDoubleArray(file, "/target_factors/values", panel.targetFactors)) ||
        panel.targetFactors.size() != p.factorNames.size())
        failLoad("target factors (raw target count medians values)", path);
    requireTargetValues(panel.targetFactors, p.factorNames, true, path);
    if (!readDoubleArray(file, "/target_variances/block0_values", panel.targetVariances) ||
        panel.targetVariances.size() != p.panelNames.size())
        failLoad("target variances", path);
    requireTargetValues(panel.targetVariances, p.panelNames, false, path);
    panel.numTargets = static_cast<int>(panel.targetVariances.size());

    // One store takes the records of the three target tables.
    std::shared_ptr<TargetRecordStore> store = std::make_shared<TargetRecordStore>();
    std::vector<const IntervalEntry*> factorTargets, panelTargets;
    if (!buildTargets(p.factorTable, p.factorNames, *store, factorTargets))
        failLoad("target list", path);
    if (!buildTargets(p.rawTable, p.rawNames, *store, panel.rawTargets))
        failLoad("raw target list", path);
    if (!buildTargets(p.panelTable, p.panelNames, *store, panelTargets))
        failLoad("panel target list", path);
    // Has to come before loadMatrices(), which hands panel.recordStore to both count matrices.
    panel.recordStore = store;
    loadMatrices(panel, file, path, p, factorTargets, panelTargets);
    if (readDoubleArray(file, "/log_normals_singular_values/block0_values", panel.singularValues)) {
        panel.numSingularValues = static_cast<int>(panel.singularValues.size());
    } else {
        panel.singularValues.clear();
        // Marks the singular values as not recorded, as distinct from a count of 0; save() writes
        // none in either case.
        panel.numSingularValues = -1;
    }
}

}  // namespace

void savePanelFile(const PanelOfNormals& panel, const std::string& path)
{
    // Cleared so that a nonzero errno in the handler was set during this call and not left over
    // from earlier work.
    errno = 0;
    try {
        H5::H5File file = openPanelFile(path, H5F_ACC_TRUNC);
        save(panel, file);
        // Closed explicitly so that an error while the last data is flushed throws inside the try
        // block; a destructor could not report it to the caller.
        file.close();
    } catch (const H5::Exception& e) {
        // A system error such as a full disk is worded from errno; otherwise HDF5's own detail
        // text is the message.
        if (errno)
            THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", "CNV", redactSecrets(path).c_str(),
                        strerror(errno));
        throw std::runtime_error(e.getDetailMsg());
    }
}

// Mirrors savePanelFile() with a read-only open. Failures found by the loading checks are standard
// exceptions and pass through unchanged; only HDF5's own exceptions are reworded here.
void loadPanelFile(PanelOfNormals& panel, const std::string& path)
{
    errno = 0;
    try {
        H5::H5File file = openPanelFile(path, H5F_ACC_RDONLY);
        load(panel, file, path);
        file.close();
    } catch (const H5::Exception& e) {
        if (errno)
            THROW_ERROR(std::runtime_error, "%s: Failed to load file %s: %s\n", "CNV", redactSecrets(path).c_str(),
                        strerror(errno));
        throw std::runtime_error(e.getDetailMsg());
    }
}
