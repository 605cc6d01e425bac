/*
 * Stores a panel of normals as an HDF5 file and rebuilds it from one. Saving truncates the file
 * and writes each part through small helpers that create the group and then the dataset; loading
 * reads the name lists first, because their lengths fix the shapes every later matrix is checked
 * against. Count matrices are targets x samples in memory and samples x targets on disk, so both
 * directions transpose. Target records go into one store, which the panel and its two count
 * matrices share. HDF5 errors are turned into std::runtime_error at the two public entry points.
 */
#include "algo/cnv/native/panelfile.h"

#include <H5Cpp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "algo/cnv/panelofnormals.h"
#include "base/errfmt.h"
#include "base/redact.h"

namespace {

// One dataset serves all the target tables: writeTargetTable offers it each time and prepare lets
// only the first write through.
const char* const kNumTargetCols = "/num_target_cols/values";

// True when every component of the absolute `path` exists.
bool pathExists(const H5::H5File& file, const std::string& path)
{
    // H5Lexists fails when a group in the middle of the path is missing, so each prefix is tested
    // in turn: "/a/b" is checked as "/a", then "/a/b". The search starts at 1 to pass over the
    // leading slash, and an error (negative) counts as missing.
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
    // For "/version/values" the group is "/version". createGroup makes just the last component,
    // which is enough because the paths used here are one group deep; a dataset directly under the
    // root gives an empty group and needs none.
    std::string group = dataset.substr(0, dataset.rfind('/'));
    if (!group.empty() && !pathExists(file, group))
        file.createGroup(group);
    return !pathExists(file, dataset);
}

void writeDoubleArray(H5::H5File& file, const std::string& dataset, const double* values, size_t count)
{
    // Nothing to write means no dataset at all, not an empty one. load relies on that to recognise
    // a panel without control targets.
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
    // Unlike the array writers, an empty matrix still gets its dataset, so that a samples x 0
    // control matrix keeps a shape readMatrixDataset can check; only the data transfer is skipped.
    hsize_t dims[2] = {static_cast<hsize_t>(rows), static_cast<hsize_t>(cols)};
    H5::DataSpace space(2, dims);
    H5::DataSet set = file.createDataSet(dataset, H5::PredType::NATIVE_DOUBLE, space);
    if (rows > 0 && cols > 0)
        set.write(values, H5::PredType::NATIVE_DOUBLE);
}

void writeMatrixDataset(H5::H5File& file, const std::string& dataset, const Matrix& m)
{
    writeMatrix(file, dataset, m.toRowMajorArray().get(), m.rows, m.cols);
}

void writeTransposedDataset(H5::H5File& file, const std::string& dataset, const Matrix& m)
{
    // The column-major order of a matrix is the row-major order of its transpose, so swapping the
    // dimensions is all it takes: rows 1 2 3 and 4 5 6 go out as 1 4 2 5 3 6 with shape 3 x 2.
    writeMatrix(file, dataset, m.toColumnMajorArray().get(), m.cols, m.rows);
}

void writeStringArray(H5::H5File& file, const std::string& dataset, const std::vector<std::string>& strings)
{
    if (strings.empty() || !prepare(file, dataset))
        return;
    // HDF5 takes variable-length strings as an array of char pointers. These point into `strings`,
    // which must stay unchanged until the write returns.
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
    double columns = 3.0;
    writeDoubleArray(file, kNumTargetCols, &columns, 1);
    std::vector<std::string> cells;
    for (const IntervalEntry* t : targets) {
        cells.push_back(t->contig);
        // The file counts starts from 1 and memory from 0, while the end is the same number in
        // both: start 99, end 200 is written as "100", "200". Widening to 64 bits before adding 1
        // keeps the largest 32-bit start from wrapping to 0. buildTargets undoes the shift.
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
    // The function returns a reference, so the empty list for a null matrix has to outlive the
    // call. The table and name writers then skip their datasets.
    static const std::vector<const IntervalEntry*> none;
    return m ? m->targets : none;
}

void save(const PanelOfNormals& panel, H5::H5File& file)
{
    // The constant goes out whatever panel.version holds; a panel loaded from another version is
    // saved as 6.0.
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
    // The two inverses and the reduced panel are required and must not be null here, while the
    // count matrices above may be. The inverses are stored as they stand, the reduced panel
    // transposed.
    writeMatrixDataset(file, "/log_normals_pinv/block0_values", *panel.logNormalsPinv);
    writeTransposedDataset(file, "/reduced_pon/block0_values", *panel.reducedPanel);
    writeMatrixDataset(file, "/reduced_pon_pinv/block0_values", *panel.reducedPanelPinv);
    // Names are written in the order of the matching table, since buildTargets pairs name i with
    // table cells 3i to 3i + 2.
    writeTargetNames(file, "/target_factors/index", targetsOf(panel.normalizedCounts));
    writeTargetNames(file, "/raw_targets/index", panel.rawTargets);
    writeTargetNames(file, "/reduced_pon/axis1", targetsOf(panel.logNormals));
    if (panel.normalizedCounts)
        writeStringArray(file, "/fnt_control_matrix/axis0", panel.normalizedCounts->sampleNames);
    if (panel.logNormals)
        writeStringArray(file, "/log_normals/block0_items", panel.logNormals->sampleNames);
    if (panel.numSingularValues > 0)
        writeDoubleArray(file, "/log_normals_singular_values/block0_values", panel.singularValues.data(),
                         panel.singularValues.size());
}

H5::H5File openPanelFile(const std::string& path, unsigned flags)
{
    // Stops HDF5 from printing its own error stack to stderr; failures are then seen only as
    // exceptions. The setting stays in force after the call.
    H5::Exception::dontPrint();
    try {
        return H5::H5File(path, flags);
    } catch (const H5::FileIException&) {
        // std::invalid_argument is not an H5::Exception, so it passes the handlers of
        // savePanelFile and loadPanelFile unchanged, as failLoad's std::runtime_error does.
        throw std::invalid_argument("Failed to open Panel of Normals input file.");
    }
}

// One failure text of loading.
[[noreturn]] void failLoad(const char* what)
{
    throw std::runtime_error(std::string("Failed to load ") + what + " from Panel of Normals input file.\n");
}

void notFound(const std::string& dataset)
{
    fprintf(stderr, "Dataset at %s is not found.\n", dataset.c_str());
}

// The dataset's dimensions; false when it is missing or not of `rank`.
bool shapeOf(const H5::H5File& file, const std::string& dataset, int rank, std::vector<hsize_t>& dims)
{
    if (!pathExists(file, dataset))
        return false;
    H5::DataSpace space = file.openDataSet(dataset).getSpace();
    // The rank is compared before the dimensions are fetched, because getSimpleExtentDims writes
    // one entry per dimension into a buffer sized for `rank`. On false, `dims` is left as it was.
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
    // Only a missing dataset is reported on stderr; a wrong rank or a type other than string just
    // returns false. Either way `out` is left empty.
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
    if (type.isVariableStr()) {
        // HDF5 allocates each string itself and fills in the pointers. They are copied into `out`
        // first and handed back by vlenReclaim afterwards; a null pointer becomes an empty string.
        std::vector<char*> cells(n, nullptr);
        if (n)
            set.read(cells.data(), type);
        for (char* c : cells)
            out.push_back(c ? c : "");
        if (n)
            H5::DataSet::vlenReclaim(cells.data(), type, set.getSpace());
    } else {
        // Fixed-width cells lie back to back and a full one has no terminator, so strnlen stops at
        // the width: with width 4, the bytes "ab", two zeros, "abcd" give "ab" and "abcd".
        size_t width = type.getSize();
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
    // The rank test runs first, so the dataset is opened only when it exists. Integer data is
    // refused, while floats of another width are converted to double by HDF5. On false, `out`
    // keeps its old contents.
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
    // shapeOf has to come first, since dims[0] and dims[1] exist only after it succeeds. The
    // INT32_MAX limits protect the casts to int below.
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
    if (table.size() != 3 * names.size())
        return false;
    for (size_t i = 0; i < names.size(); ++i) {
        char* end1 = nullptr;
        char* end2 = nullptr;
        unsigned long start = strtoul(table[3 * i + 1].c_str(), &end1, 10);
        unsigned long end = strtoul(table[3 * i + 2].c_str(), &end2, 10);
        // Text left after the digits makes *end1 or *end2 non-zero. A start of 0 is refused
        // because subtracting 1 would wrap, and a start may be one above UINT32_MAX because it is
        // stored one lower.
        if (*end1 || *end2 || table[3 * i + 1].empty() || start == 0 || start > UINT32_MAX + 1ul || end > UINT32_MAX)
            return false;
        out.push_back(store.add(table[3 * i], static_cast<uint32_t>(start - 1), static_cast<uint32_t>(end), names[i]));
    }
    return true;
}

// A targets x samples matrix from its transposed dataset.
std::unique_ptr<TargetWeightMatrix> countMatrix(const RowMajorMatrix& transposed, std::vector<std::string> names,
                                                const std::vector<const IntervalEntry*>& targets,
                                                const std::shared_ptr<TargetRecordStore>& store)
{
    // Turns samples x targets from the file back into targets x samples. Medians are computed only
    // when there is at least one row and one column.
    std::unique_ptr<RowMajorMatrix> t = transposed.transpose();
    std::unique_ptr<TargetWeightMatrix> m(new TargetWeightMatrix(t->rows, t->cols, t->toRowArrays()));
    if (m->rows > 0 && m->cols > 0)
        m->computeMedians("all");
    m->sampleNames = std::move(names);
    m->targets = targets;
    m->recordStore = store;
    return m;
}

void load(PanelOfNormals& panel, const H5::H5File& file)
{
    std::vector<double> version;
    // The version is optional: without it panel.version keeps the value it came in with.
    if (readDoubleArray(file, "/version/values", version) && !version.empty())
        panel.version = version[0];
    // A panel whose control matrix has no targets has no target factors,
    // their names or their table.
    bool noControlTargets = !pathExists(file, "/target_factors/index") && !pathExists(file, "/targets/block0_values");
    std::vector<std::string> factorNames, rawNames, panelNames, factorTable, rawTable, panelTable, samples,
        panelSamples;
    // Target names and table are skipped only when both are absent. If just one is there, the read
    // of the other fails and loading stops.
    if (!noControlTargets && !readStringArray(file, "/target_factors/index", factorNames))
        failLoad("target names");
    if (!readStringArray(file, "/raw_targets/index", rawNames))
        failLoad("raw target names");
    if (!readStringArray(file, "/reduced_pon/axis1", panelNames))
        failLoad("panel target names");
    if (!noControlTargets && !readStringArray(file, "/targets/block0_values", factorTable))
        failLoad("target list");
    if (!readStringArray(file, "/raw_targets/block0_values", rawTable))
        failLoad("raw target list");
    if (!readStringArray(file, "/log_normals_targets/block0_values", panelTable))
        failLoad("panel target list");
    if (!readStringArray(file, "/fnt_control_matrix/axis0", samples))
        failLoad("sample names");
    if (!readStringArray(file, "/log_normals/block0_items", panelSamples))
        failLoad("panel sample names");
    // Without control targets nothing is read here, so targetFactors must already be empty to
    // match the empty name list. With buildTargets appending to rawTargets, this means load
    // expects a freshly made panel.
    if ((!noControlTargets && !readDoubleArray(file, "/target_factors/values", panel.targetFactors)) ||
        panel.targetFactors.size() != factorNames.size())
        failLoad("target factors (raw target count medians values)");
    if (!readDoubleArray(file, "/target_variances/block0_values", panel.targetVariances) ||
        panel.targetVariances.size() != panelNames.size())
        failLoad("target variances");
    panel.numTargets = static_cast<int>(panel.targetVariances.size());

    // One store takes the records of all three target lists. The lists hold plain pointers
    // obtained from it, so the panel and both count matrices each keep a share of it.
    std::shared_ptr<TargetRecordStore> store = std::make_shared<TargetRecordStore>();
    std::vector<const IntervalEntry*> factorTargets, panelTargets;
    if (!buildTargets(factorTable, factorNames, *store, factorTargets))
        failLoad("target list");
    if (!buildTargets(rawTable, rawNames, *store, panel.rawTargets))
        failLoad("raw target list");
    if (!buildTargets(panelTable, panelNames, *store, panelTargets))
        failLoad("panel target list");
    panel.recordStore = store;

    size_t m = panelNames.size(), n = panelSamples.size();
    std::unique_ptr<RowMajorMatrix> control =
        readMatrixDataset(file, "/fnt_control_matrix/block0_values", samples.size(), factorNames.size());
    if (!control)
        failLoad("target normalized count");
    panel.normalizedCounts = countMatrix(*control, samples, factorTargets, store);
    // The matrix as read is no longer needed once transposed; releasing it before the next read
    // keeps peak memory down. The resets below do the same.
    control.reset();
    std::unique_ptr<RowMajorMatrix> logNormals = readMatrixDataset(file, "/log_normals/block0_values", n, m);
    if (!logNormals)
        failLoad("target normalized count");
    panel.logNormals = countMatrix(*logNormals, panelSamples, panelTargets, store);
    logNormals.reset();

    std::unique_ptr<RowMajorMatrix> pinv = readMatrixDataset(file, "/log_normals_pinv/block0_values", n, m);
    if (!pinv)
        failLoad("target count inverse matrix");
    panel.logNormalsPinv.reset(new ColumnMajorMatrix(*pinv));
    pinv.reset();
    std::vector<hsize_t> dims;
    // No name list gives the number of rows of the reduced panel, so it is taken from the dataset
    // itself. A missing dataset yields 0, and readMatrixDataset then returns null and loading
    // fails. The inverse further down must have the same k rows.
    size_t k = shapeOf(file, "/reduced_pon/block0_values", 2, dims) ? static_cast<size_t>(dims[0]) : 0;
    std::unique_ptr<RowMajorMatrix> reduced = readMatrixDataset(file, "/reduced_pon/block0_values", k, m);
    if (!reduced)
        failLoad("reduced target count matrix");
    // [k, m] row-major is the m x k panel in column-major order.
    panel.reducedPanel.reset(new ColumnMajorMatrix(static_cast<int>(m), static_cast<int>(k),
                                                   std::unique_ptr<double[]>(reduced->toRowMajorArray())));
    reduced.reset();
    std::unique_ptr<RowMajorMatrix> reducedPinv = readMatrixDataset(file, "/reduced_pon_pinv/block0_values", k, m);
    if (!reducedPinv)
        failLoad("inverse of reduced target count matrix");
    panel.reducedPanelPinv.reset(new ColumnMajorMatrix(*reducedPinv));
    panel.numSamples = static_cast<int>(n);
    panel.numTargets = static_cast<int>(m);
    panel.numEigenSamples = static_cast<int>(k);
    // Singular values are optional, and -1 marks a panel without them. save writes them only for a
    // positive count, so a panel saved with -1 loads as -1 again.
    if (readDoubleArray(file, "/log_normals_singular_values/block0_values", panel.singularValues)) {
        panel.numSingularValues = static_cast<int>(panel.singularValues.size());
    } else {
        panel.singularValues.clear();
        panel.numSingularValues = -1;
    }
}

}  // namespace

void savePanelFile(const PanelOfNormals& panel, const std::string& path)
{
    // Cleared so that a non-zero errno in the handler stems from this call and not from earlier
    // work. It decides the message: the system's error text with the path, or else HDF5's own
    // detail.
    errno = 0;
    try {
        // H5F_ACC_TRUNC empties an existing file on opening, so the rule that the first write wins
        // applies within a single save, never against older contents.
        H5::H5File file = openPanelFile(path, H5F_ACC_TRUNC);
        save(panel, file);
        // Closing inside the try lets a failure at this point reach the handler as an exception,
        // which a destructor could not pass on.
        file.close();
    } catch (const H5::Exception& e) {
        if (errno)
            THROW_ERROR(std::runtime_error, "%s: Failed to write to file %s: %s\n", "CNV", redactSecrets(path).c_str(),
                        strerror(errno));
        throw std::runtime_error(e.getDetailMsg());
    }
}

// Fields are assigned as they are read, so after an exception the panel may be partly filled and
// should be discarded.
void loadPanelFile(PanelOfNormals& panel, const std::string& path)
{
    errno = 0;
    try {
        H5::H5File file = openPanelFile(path, H5F_ACC_RDONLY);
        load(panel, file);
        file.close();
    } catch (const H5::Exception& e) {
        if (errno)
            THROW_ERROR(std::runtime_error, "%s: Failed to load file %s: %s\n", "CNV", redactSecrets(path).c_str(),
                        strerror(errno));
        throw std::runtime_error(e.getDetailMsg());
    }
}
