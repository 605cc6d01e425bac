/*
 * Writes the counts of a recalibration run as a finished text table or as a binary partial table,
 * and adds partial tables into one sum. Output goes through a staged file that is completed only
 * after a checked close and discarded otherwise. The text writer makes one pass over the quality
 * cells first, because the quantization map and the first two count tables use its results.
 * Reading goes the other way: arguments, cell layout, read groups, aliases and an optional run
 * record are taken in file order. The first partial file must be read with `first` set, as it
 * shapes the sum that later files are checked against.
 */
#include "algo/qualcal/recaltable.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "algo/qualcal/alignqualbase.h"
#include "base/endian.h"
#include "base/env.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/redact.h"

namespace {

const char* const kPrefix = "#:TARVESIM_QCAL_TABLE";

// The event offset of quality keys: indel keys are tag characters.
int keyOffset(int event)
{
    // Subtracting this from a key gives the quality: 78 - 33 = 45 for an indel key.
    return event == EVENT_MISMATCH ? 0 : kIndelKeyOffset;
}

// A staged output file whose every write is checked at the end.
class CheckedFile {
public:
    CheckedFile(const std::string& path, bool partial) : path(path)
    {
        file = openStagedFile(path, "w");
        if (!file) {
            std::string text = ERROR_TEXT("Failed to open file %s: %s\n", redactSecrets(path).c_str(), strerror(errno));
            // The exception type depends on the form: a partial table that cannot be opened is a
            // runtime error, a finished table an invalid argument.
            if (partial)
                throw std::runtime_error(text);
            throw std::invalid_argument(text);
        }
        setvbuf(file, nullptr, _IOFBF, 1 << 20);
    }
    // The file is still set here only when close() did not run, for example when an exception
    // ended the writing. The unfinished output is then discarded.
    ~CheckedFile()
    {
        if (file) {
            fclose(file);
            discardOutput(path);
        }
    }
    // The result of fwrite is not looked at here. The stream keeps its error flag, and close()
    // tests it once for the writes before it.
    void put(const char* data, size_t n) { fwrite(data, 1, n, file); }
    void put(const std::string& s) { put(s.data(), s.size()); }
    // Flushes, checks and closes; the output is complete only then.
    void close()
    {
        // errno is saved before fclose can change it. A failure of fclose itself counts too, since
        // the last data may be refused only then, but the first error is the one reported.
        int failed = fflush(file) != 0 || ferror(file);
        int err = errno;
        if (fclose(file) != 0 && !failed) {
            failed = 1;
            err = errno;
        }
        // The pointer is cleared before a throw or return, so the destructor does not close the
        // file or discard the output a second time.
        file = nullptr;
        if (failed) {
            discardOutput(path);
            THROW_ERROR(std::runtime_error, "Failed to write to file %s: %s\n", redactSecrets(path).c_str(),
                        strerror(err ? err : EIO));
        }
        completeOutput(path);
    }

    FILE* file;
    std::string path;
};

// ---- Text form ----

void sizeLine(std::string& out, int columns, int64_t rows)
{
    // Three columns and 94 rows give "#:TARVESIM_QCAL_TABLE:3:94".
    out += kPrefix;
    out += ':' + std::to_string(columns) + ':' + std::to_string(rows) + '\n';
}

void descriptionLine(std::string& out, const char* name, const char* description, const char* columns)
{
    // An empty description still leaves its colon, so the line for RecalTable0 ends in
    // "RecalTable0:".
    out += kPrefix;
    out += ':';
    out += name;
    out += ':';
    out += description;
    out += '\n';
    out += columns;
    out += '\n';
}

// Writes the text form. It keeps references to the tables and the file, so both must outlive it,
// and it takes the number of quality slots once, so the layout must not change while it is in use.
class TextWriter {
public:
    TextWriter(AlignQualBase& t, CheckedFile& out) : t(t), out(out), Q(t.qualitySlots()) {}

    void write()
    {
        const int R = static_cast<int>(t.readGroups.size());
        // names[rg] lists the names a read group's rows are written under. A group without cells
        // keeps an empty list and gets no rows.
        names.resize(static_cast<size_t>(R));
        for (int rg = 0; rg < R; ++rg)
            if (t.existingCells(rg))
                names[static_cast<size_t>(rg)] = t.rowNames(rg);
        if (envSet(kEnvQualCalPrintMaxError))
            printMaxError();
        // The 5 matches the five tables written below, and 2:17 the columns and rows of the
        // arguments. Both are fixed text and must follow when a table or an argument row is added.
        std::string head = std::string(kPrefix) + ".V1:5\n" + kPrefix + ":2:17;\n";
        descriptionLine(head, "Arguments", "Recalibration argument collection values used in this run",
                        "Argument\tValue");
        head += t.args.tableRows();
        head += '\n';
        out.put(head);
        // This pass has to come first: it fills the histogram for writeQuantized, the reported
        // qualities for writeTable0 and the empirical ones for writeTable1.
        qualityPass();
        writeQuantized();
        writeTable0();
        writeTable1();
        writeTable2();
    }

private:
    double errorsOf(const QCalCount& c) const { return static_cast<double>(c.errors) / kErrorScale; }
    // The position of a read group and event in the per-event vectors: group 2 and event 1 give 2
    // * 3 + 1 = 7.
    size_t slot(int rg, int e) const { return static_cast<size_t>(rg) * kRecalEvents + static_cast<size_t>(e); }

    void printMaxError()
    {
        int64_t most = 0;
        for (size_t rg = 0; rg < names.size(); ++rg) {
            const QCalCount* c = t.existingCells(static_cast<int>(rg));
            if (!c)
                continue;
            for (int64_t i = 0; i < t.readGroupCells(); ++i)
                most = std::max<int64_t>(most, static_cast<int64_t>(errorsOf(c[i])));
        }
        // The number of binary digits of the largest whole error count: 5 needs 3, and 0 gives 0.
        int bits = 0;
        for (uint64_t v = static_cast<uint64_t>(most); v; v >>= 1)
            ++bits;
        fprintf(stderr, "maxError = %ld, %d bits\n", static_cast<long>(most), bits);
    }

    // Empirical qualities of the quality cells, the histogram of their
    // observations, and the reported quality of each read group and event.
    void qualityPass()
    {
        histogram.assign(static_cast<size_t>(Q), 0);
        qualityEmpirical.assign(names.size() * kRecalEvents * static_cast<size_t>(Q), 0);
        // NaN marks a read group and event without observed quality cells. The estimate accepts it
        // as a prior.
        reported.assign(names.size() * kRecalEvents, std::numeric_limits<double>::quiet_NaN());
        for (size_t rg = 0; rg < names.size(); ++rg) {
            const QCalCount* c = t.existingCells(static_cast<int>(rg));
            if (!c)
                continue;
            for (int e = 0; e < kRecalEvents; ++e) {
                double sumN = 0, sumP = 0;
                for (int q = 0; q < Q; ++q) {
                    const QCalCount& cell = c[t.qualityCell(e, q)];
                    // Cells without observations are skipped and keep an empirical quality of 0.
                    // writeTable1 skips the same cells, so that 0 is not printed.
                    if (!cell.observations)
                        continue;
                    // The prior is the quality the key itself states, without the indel offset.
                    double emp = estimateEmpiricalQuality(cell.observations, t.args.maxQuality, q - keyOffset(e),
                                                          errorsOf(cell));
                    qualityEmpirical[slot(static_cast<int>(rg), e) * static_cast<size_t>(Q) + static_cast<size_t>(q)] =
                        emp;
                    // Observations are counted under the empirical quality, not the reported one,
                    // because that is the scale the quantization map is built for. Indels and
                    // mismatches share this histogram.
                    histogram[static_cast<size_t>(std::lround(emp))] += cell.observations;
                    sumN += static_cast<double>(cell.observations);
                    // Observations times error probability are the errors the reported qualities
                    // predict, and their sum gives the average. With 300 observations at quality
                    // 10 and 100 at 20 that is (30 + 1) / 400 = 0.0775, or about 11.1.
                    sumP += static_cast<double>(cell.observations) * phredErrorProbability(q - keyOffset(e));
                }
                if (sumN > 0)
                    reported[slot(static_cast<int>(rg), e)] = -10.0 * std::log10(sumP / sumN);
            }
        }
    }

    void writeQuantized()
    {
        std::vector<uint8_t> q =
            quantizeHistogram(histogram, t.args.quantizing_levels, AlignQualBase::kMinUsableQuality);
        std::string s;
        sizeLine(s, 3, Q);
        descriptionLine(s, "Quantized", "Quality quantization map", "QualityScore\tCount\tQuantizedScore");
        char buf[96];
        // Each quality gets a row, even with a count of 0, so the row count in the size line is
        // simply Q.
        for (int i = 0; i < Q; ++i) {
            snprintf(buf, sizeof(buf), "%d\t%ld\t%d\n", i, static_cast<long>(histogram[static_cast<size_t>(i)]),
                     q[static_cast<size_t>(i)]);
            s += buf;
        }
        s += '\n';
        out.put(s);
    }

    // Writes `rest` (the row after its read-group field) once per name.
    void row(int rg, const char* rest, int n)
    {
        // The names share one set of counts, so each gets the same row. This is why the row totals
        // in the size lines are multiplied by aliasCount.
        for (const std::string& name : names[static_cast<size_t>(rg)]) {
            out.put(name);
            out.put("\t", 1);
            out.put(rest, static_cast<size_t>(n));
        }
    }
    int64_t aliasCount(int rg) const { return static_cast<int64_t>(names[static_cast<size_t>(rg)].size()); }

    template <typename F>
    void eachReadGroup(F f)
    {
        // Groups are visited by rising index and those without cells are left out. The counting
        // and writing passes both use this, which keeps them in step.
        for (size_t rg = 0; rg < names.size(); ++rg) {
            QCalCount* c = t.existingCells(static_cast<int>(rg));
            if (c)
                f(static_cast<int>(rg), c);
        }
    }

    void writeTable0()
    {
        // The size line comes before the rows, so they are counted first. The test here must stay
        // the same as in the writing loop, or the stated number would be wrong. The next two
        // tables work the same way.
        int64_t rows = 0;
        eachReadGroup([&](int rg, QCalCount* c) {
            for (int e = 0; e < kRecalEvents; ++e)
                if (c[t.blockOffset(e)].observations)
                    rows += aliasCount(rg);
        });
        std::string s;
        sizeLine(s, 6, rows);
        descriptionLine(s, "RecalTable0", "",
                        "ReadGroup\tEventType\tEmpiricalQuality\tEstimatedQReported\tObservations\tErrors");
        out.put(s);
        char buf[256];
        eachReadGroup([&](int rg, QCalCount* c) {
            for (int e = 0; e < kRecalEvents; ++e) {
                const QCalCount& cell = c[t.blockOffset(e)];
                if (!cell.observations)
                    continue;
                // The average reported quality of the event serves both as the prior and as the
                // printed column, so the estimate moves away from it only as far as the counts
                // support.
                double prior = reported[slot(rg, e)];
                double emp = estimateEmpiricalQuality(cell.observations, t.args.maxQuality, prior, errorsOf(cell));
                int n = snprintf(buf, sizeof(buf), "%c\t%.4f\t%.4f\t%ld\t%.2f\n", kEventLetters[e], emp, prior,
                                 static_cast<long>(cell.observations), errorsOf(cell));
                row(rg, buf, n);
            }
        });
        out.put("\n", 1);
    }

    void writeTable1()
    {
        int64_t rows = 0;
        eachReadGroup([&](int rg, QCalCount* c) {
            for (int e = 0; e < kRecalEvents; ++e)
                for (int q = 0; q < Q; ++q)
                    if (c[t.qualityCell(e, q)].observations)
                        rows += aliasCount(rg);
        });
        std::string s;
        sizeLine(s, 6, rows);
        descriptionLine(s, "RecalTable1", "",
                        "ReadGroup\tQualityScore\tEventType\tEmpiricalQuality\tObservations\tErrors");
        out.put(s);
        char buf[256];
        eachReadGroup([&](int rg, QCalCount* c) {
            for (int e = 0; e < kRecalEvents; ++e)
                for (int q = 0; q < Q; ++q) {
                    const QCalCount& cell = c[t.qualityCell(e, q)];
                    if (!cell.observations)
                        continue;
                    // Taken from qualityPass rather than computed again, so this table and the
                    // histogram agree.
                    double emp = qualityEmpirical[slot(rg, e) * static_cast<size_t>(Q) + static_cast<size_t>(q)];
                    // The printed quality is the key without the indel offset, so rows of the
                    // three events can be compared.
                    int n = snprintf(buf, sizeof(buf), "%d\t%c\t%.2f\t%ld\t%.2f\n", q - keyOffset(e), kEventLetters[e],
                                     emp, static_cast<long>(cell.observations), errorsOf(cell));
                    row(rg, buf, n);
                }
        });
        out.put("\n", 1);
    }

    void writeTable2()
    {
        // For a maximum cycle of 500 this gives 1001 keys.
        const int cycles = 2 * t.maxCycle() + 1;  // the out-of-range key is never written
        int64_t rows = 0;
        eachReadGroup([&](int rg, QCalCount* c) {
            int64_t n = 0;
            for (int e = 0; e < kRecalEvents; ++e)
                for (int q = 0; q < Q; ++q) {
                    // The last context key of each event is left out, both here and in the writing
                    // loop.
                    for (int k = 0; k + 1 < t.contextKeys(e); ++k)
                        n += c[t.contextCell(e, q, k)].observations != 0;
                    for (int k = 0; k < cycles; ++k)
                        n += c[t.cycleCell(e, q, k)].observations != 0;
                }
            rows += n * aliasCount(rg);
        });
        std::string s;
        sizeLine(s, 8, rows);
        descriptionLine(s, "RecalTable2", "",
                        "ReadGroup\tQualityScore\tCovariateValue\tCovariateName\tEventType\tEmpiricalQuality\t"
                        "Observations\tErrors");
        out.put(s);
        char buf[256];
        eachReadGroup([&](int rg, QCalCount* c) {
            for (int e = 0; e < kRecalEvents; ++e) {
                // Context length differs between mismatches and indels, and contextString needs
                // the right one to give back the letters of a key.
                const int k = e == EVENT_MISMATCH ? t.args.mismatches_context_size : t.args.indels_context_size;
                for (int q = 0; q < Q; ++q)
                    for (int key = 0; key + 1 < t.contextKeys(e); ++key) {
                        const QCalCount& cell = c[t.contextCell(e, q, key)];
                        if (!cell.observations)
                            continue;
                        std::string context = contextString(key, k);
                        int n = snprintf(buf, sizeof(buf), "%d\t%s\tContext\t%c\t%.2f\t%ld\t%.2f\n", q - keyOffset(e),
                                         context.c_str(), kEventLetters[e], cellEmpirical(cell, q - keyOffset(e)),
                                         static_cast<long>(cell.observations), errorsOf(cell));
                        row(rg, buf, n);
                    }
            }
        });
        // A second walk over the read groups puts the cycle rows of every group after the context
        // rows of every group.
        eachReadGroup([&](int rg, QCalCount* c) {
            for (int e = 0; e < kRecalEvents; ++e)
                for (int q = 0; q < Q; ++q)
                    for (int key = 0; key < cycles; ++key) {
                        const QCalCount& cell = c[t.cycleCell(e, q, key)];
                        if (!cell.observations)
                            continue;
                        // A cycle key counts from 0, and adding minCycle() gives back the cycle
                        // number.
                        int n = snprintf(buf, sizeof(buf), "%d\t%d\tCycle\t%c\t%.2f\t%ld\t%.2f\n", q - keyOffset(e),
                                         key + t.minCycle(), kEventLetters[e], cellEmpirical(cell, q - keyOffset(e)),
                                         static_cast<long>(cell.observations), errorsOf(cell));
                        row(rg, buf, n);
                    }
        });
        out.put("\n", 1);
    }

    double cellEmpirical(const QCalCount& cell, int prior) const
    {
        // The prior is the quality printed in the same row, so these estimates do not depend on
        // the results of qualityPass.
        return estimateEmpiricalQuality(cell.observations, t.args.maxQuality, prior, errorsOf(cell));
    }

    AlignQualBase& t;
    CheckedFile& out;
    const int Q;
    std::vector<std::vector<std::string>> names;
    std::vector<int64_t> histogram;
    // Indexed by slot(rg, e) * Q + q, one value for each quality key of each read group and event.
    std::vector<double> qualityEmpirical;
    std::vector<double> reported;
};

// ---- Partial form ----

// Fields 21 to 27 of the partial form, as the arguments imply them.
struct PartialLayout {
    int32_t f[9];
    // The array holds only int32 values without padding, so a byte comparison is exact.
    bool operator==(const PartialLayout& o) const { return !memcmp(f, o.f, sizeof(f)); }
};

bool layoutOf(const AlignQualBase& t, PartialLayout& l)
{
    // The values are held in 64 bits, and the context products are widened before multiplying. A
    // layout too large for the file's int32 fields is therefore noticed here rather than wrapped.
    int64_t v[9] = {t.qualitySlots(),
                    t.blockCells(0),
                    t.blockCells(1),
                    t.blockCells(2),
                    AlignQualBase::kMinUsableQuality,
                    static_cast<int64_t>(t.contextKeys(EVENT_MISMATCH)) * t.qualitySlots(),
                    static_cast<int64_t>(t.contextKeys(EVENT_INSERTION)) * t.qualitySlots(),
                    t.minCycle(),
                    t.maxCycle()};
    for (int i = 0; i < 9; ++i) {
        if (v[i] > std::numeric_limits<int32_t>::max())
            return false;
        l.f[i] = static_cast<int32_t>(v[i]);
    }
    // The cell count is tested as well, because writePartial stores it as an int32 before each
    // group's cells.
    return t.readGroupCells() <= std::numeric_limits<int32_t>::max();
}

// Marks the run record after the alias records of a partial table.
const char kRunMark[] = "TarvesimRun";

void writePartial(AlignQualBase& t, CheckedFile& out, const PartialTableRun& run)
{
    PartialLayout layout;
    // The layout is tested before the first byte is put, and the exception makes the destructor of
    // `out` discard the file.
    if (!layoutOf(t, layout))
        THROW_ERROR(std::runtime_error, "Failed to write to file %s: %s\n", redactSecrets(out.path).c_str(),
                    "too many cells per read group");
    // The order from here on is the file format: arguments, nine layout values, read-group count,
    // the groups, the aliases and the run record. readPartialTable takes them in the same order.
    std::string s;
    t.args.writeBinary(s);
    for (int32_t v : layout.f)
        appendInt32(s, v);
    appendInt32(s, static_cast<int32_t>(t.readGroups.size()));
    out.put(s);
    std::string cells;
    for (size_t rg = 0; rg < t.readGroups.size(); ++rg) {
        s.clear();
        const QCalCount* c = t.existingCells(static_cast<int>(rg));
        // A group without cells is written as a count of 0 and nothing more, not even its key. It
        // still takes its place, so later groups keep their index.
        if (!c) {
            appendInt32(s, 0);
            out.put(s);
            continue;
        }
        appendInt32(s, static_cast<int32_t>(t.readGroupCells()));
        appendString(s, t.readGroups[rg].key);
        out.put(s);
        // Raw cells: no reported or empirical quality yet.
        const int64_t chunk = 4096;
        // Cells are converted in blocks of 4096 * 32 = 131072 bytes, so memory use does not grow
        // with the size of the layout.
        cells.resize(static_cast<size_t>(chunk) * 32);
        for (int64_t i = 0; i < t.readGroupCells(); i += chunk) {
            int64_t n = std::min(chunk, t.readGroupCells() - i);
            char* p = &cells[0];
            for (int64_t j = i; j < i + n; ++j, p += 32) {
                // The four values follow the field order of QCalDataUnit. Eight zero bytes are the
                // double 0.0 of the reported quality.
                storeLE64(p, 0);
                storeLEDouble(p + 8, -1.0);
                storeLE64(p + 16, static_cast<uint64_t>(c[j].observations));
                storeLE64(p + 24, static_cast<uint64_t>(c[j].errors));
            }
            out.put(cells.data(), static_cast<size_t>(n) * 32);
        }
    }
    s.clear();
    appendInt32(s, static_cast<int32_t>(t.aliases.size()));
    for (const auto& a : t.aliases) {
        appendString(s, a.first);
        appendInt32(s, static_cast<int32_t>(a.second.size()));
        for (const std::string& id : a.second)
            appendString(s, id);
    }
    // The run record is optional and has no flag. The reader knows it is there because bytes
    // remain after the aliases.
    if (!run.commandLine.empty()) {
        appendString(s, kRunMark);
        appendString(s, run.commandLine);
        appendInt32(s, static_cast<int32_t>(run.contigs.size()));
        for (const auto& c : run.contigs) {
            appendString(s, c.first);
            appendInt32(s, static_cast<int32_t>(c.second));
        }
    }
    out.put(s);
}

// Reads a partial file; every length is checked against the bytes left.
class PartialReader {
public:
    explicit PartialReader(const std::string& path) : path(path)
    {
        file = fopen(path.c_str(), "rb");
        struct stat st;
        // A regular file is required because its size is the budget for every later length check.
        // When fstat succeeds on something else, errno may be 0, and EINVAL is reported instead.
        if (!file || fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) {
            int err = file ? (errno ? errno : EINVAL) : errno;
            THROW_ERROR(std::invalid_argument, "Failed to open file %s: %s\n", redactSecrets(path).c_str(),
                        strerror(err));
        }
        left = st.st_size;
        setvbuf(file, nullptr, _IOFBF, 1 << 20);
        // A finished table given in place of the partial ones reads as a cut
        // partial table: say what it is after that message.
        char head[32] = {};
        const size_t prefix = strlen(kPrefix);
        // A file shorter than the prefix fails this test and goes on, to be reported as cut by the
        // first read that runs out.
        if (fread(head, 1, prefix, file) == prefix && !memcmp(head, kPrefix, prefix))
            THROW_ERROR(std::invalid_argument,
                        "File %s terminated unexpectedly\nQualCal: %s is a finished recalibration table, not the "
                        "partial table of a --shard run: --merge adds up the partial tables the QualCal --shard runs "
                        "wrote\n",
                        redactSecrets(path).c_str(), redactSecrets(path).c_str());
        // The look at the prefix did not reduce `left`, so going back to the start keeps the
        // position and the remaining size in agreement.
        rewind(file);
    }
    ~PartialReader()
    {
        if (file)
            fclose(file);
    }

    [[noreturn]] void cut() const
    {
        THROW_ERROR(std::invalid_argument, "File %s terminated unexpectedly\n", redactSecrets(path).c_str());
    }
    [[noreturn]] void bad(const char* what) const
    {
        THROW_ERROR(std::invalid_argument, "File %s is not a usable partial table: %s\n", redactSecrets(path).c_str(),
                    what);
    }
    void bytes(void* to, int64_t n)
    {
        // The budget is tested before the read. fread can still come up short, for example if the
        // file shrank after it was opened, and that is reported the same way.
        if (n > left || fread(to, 1, static_cast<size_t>(n), file) != static_cast<size_t>(n))
            cut();
        left -= n;
    }
    uint8_t u8()
    {
        uint8_t v;
        bytes(&v, 1);
        return v;
    }
    int32_t i32()
    {
        uint8_t b[4];
        bytes(b, 4);
        return static_cast<int32_t>(loadLE32(b));
    }
    // A count of items of at least `itemBytes` bytes each that the file can still hold.
    int32_t count(int64_t itemBytes)
    {
        int32_t n = i32();
        if (n < 0)
            bad("negative count");
        // The product is taken in 64 bits so that it cannot wrap. A damaged count is thus refused
        // before a caller allocates memory for it: 1000 items of 32 bytes need 32000 bytes left.
        if (static_cast<int64_t>(n) * itemBytes > left)
            cut();
        return n;
    }
    double f64()
    {
        uint8_t b[8];
        bytes(b, 8);
        return loadLEDouble(b);
    }
    std::string str()
    {
        // count(1) tests the length against the file before the string is allocated.
        std::string s(static_cast<size_t>(count(1)), '\0');
        bytes(&s[0], static_cast<int64_t>(s.size()));
        return s;
    }

    std::string path;
    FILE* file;
    int64_t left = 0;
};

void readArgs(PartialReader& in, QualCalArgs& a)
{
    // The order and widths mirror QualCalArgs::writeBinary, and the two must change together.
    // There are no field names, so a mismatch would shift each later value.
    a.maxQuality = in.i32();
    a.binary_tag_name = in.str();
    a.covariate.clear();
    // Each covariate takes at least the four bytes of its length, which limits the count.
    for (int32_t n = in.count(4); n > 0; --n)
        a.covariate.push_back(in.str());
    a.default_platform = in.str();
    a.deletions_default_quality = in.u8();
    a.force_platform = in.str();
    a.indels_context_size = in.i32();
    a.insertions_default_quality = in.u8();
    a.low_quality_tail = in.u8();
    a.maximum_cycle_value = in.i32();
    a.mismatches_context_size = in.i32();
    a.mismatches_default_quality = in.u8();
    a.no_standard_covs = in.u8() != 0;
    a.quantizing_levels = in.i32();
    a.prior = in.f64();
    a.run_without_dbsnp = in.u8() != 0;
    a.min_qual = in.i32();
    a.useTableQuantization = in.i32();
    a.tailThreshold = in.u8();
}

}  // namespace

void writeRecalTable(AlignQualBase& tables, const std::string& path, bool partial, const PartialTableRun& run)
{
    // An empty path means that no table is wanted, and nothing is opened.
    if (path.empty())
        return;
    CheckedFile out(path, partial);
    if (partial) {
        writePartial(tables, out, run);
    } else {
        TextWriter writer(tables, out);
        writer.write();
    }
    // Reached only when the writing did not throw. Without this call the destructor would discard
    // the output.
    out.close();
}

void readPartialTable(AlignQualBase& sum, const std::string& path, bool first, PartialTableRun* run)
{
    // Counts are added while the file is being read and are not taken back on an error. After an
    // exception the sum may hold part of this file and should not be used.
    PartialReader in(path);
    auto refuse = [&](const char* what) {
        THROW_ERROR(std::invalid_argument, "File %s does not match the partial tables before it: %s\n",
                    redactSecrets(path).c_str(), what);
    };
    // This object carries just the arguments and the layout derived from them. No cells are
    // requested from it.
    AlignQualBase head;
    readArgs(in, head.args);
    // The layout must be the one the arguments imply: the cells are read
    // and written by it.
    if (head.args.maxQuality != 93)
        in.bad("maximum quality is not 93");
    if (head.args.mismatches_context_size < 0 || head.args.mismatches_context_size > 12 ||
        head.args.indels_context_size < 0 || head.args.indels_context_size > 12)
        in.bad("context size out of range");
    if (head.args.maximum_cycle_value < 1 || head.args.maximum_cycle_value > 100000000)
        in.bad("maximum cycle out of range");
    // The layout is computed only after the sizes it depends on have passed their range checks,
    // and layoutOf needs it to be up to date.
    head.updateLayout();
    PartialLayout expected, got;
    bool fits = layoutOf(head, expected);
    for (int32_t& v : got.f)
        v = in.i32();
    if (!fits || !(expected == got))
        in.bad("cell layout does not match its arguments");
    // Each read group has at least its four-byte cell count, even when it is empty.
    const int32_t R = in.count(4);
    if (first) {
        // The first file replaces whatever the sum held: arguments, layout, groups, counts and
        // aliases. The empty keys mark groups whose name is not known yet.
        sum.args = head.args;
        sum.updateLayout();
        sum.readGroups.assign(static_cast<size_t>(R), AlignQualBase::ReadGroup{-1, std::string()});
        sum.counts.clear();
        sum.counts.resize(static_cast<size_t>(R));
        sum.aliases.clear();
    } else if (!(sum.args == head.args)) {
        refuse("other arguments");
    } else if (static_cast<size_t>(R) != sum.readGroups.size()) {
        refuse("another read-group count");
    }
    const int32_t chunk = 4096;
    std::vector<uint8_t> buf(static_cast<size_t>(chunk) * 32);
    for (int32_t rg = 0; rg < R; ++rg) {
        int32_t c = in.count(32);
        // An empty group has no key or cells in the file, so there is nothing to compare or add.
        if (c == 0)
            continue;
        if (c != sum.readGroupCells())
            in.bad("cell count of a read group does not match its layout");
        std::string key = in.str();
        std::string& have = sum.readGroups[static_cast<size_t>(rg)].key;
        // The key comes from the first file with cells for this group, which may be a later one.
        // From then on the same index must carry the same key, or counts of different groups would
        // be added together.
        if (have.empty())
            have = key;
        else if (have != key)
            refuse("another read group at the same index");
        // The count was tested before the key was read. The key has used up some bytes, so the
        // cells are tested again before memory for them is requested.
        if (static_cast<int64_t>(c) * 32 > in.left)
            in.cut();
        // Counts go straight into the sum: no array per file and read group.
        QCalCount* to = sum.cells(rg);
        for (int32_t i = 0; i < c; i += chunk) {
            int32_t n = std::min(chunk, c - i);
            in.bytes(buf.data(), static_cast<int64_t>(n) * 32);
            const uint8_t* p = buf.data();
            // Zero cells are left alone: their pages of the sum stay unbacked.
            for (QCalCount* cell = to + i; cell != to + i + n; ++cell, p += 32) {
                // The two qualities in the first 16 bytes of a record are skipped, since they mean
                // nothing for a sum of counts.
                const uint64_t observations = loadLE64(p + 16), errors = loadLE64(p + 24);
                if (!(observations | errors))
                    continue;
                cell->observations += static_cast<int64_t>(observations);
                cell->errors += static_cast<int64_t>(errors);
            }
        }
    }
    // An alias entry takes at least 8 bytes, the length of its key and the number of its names.
    for (int32_t a = in.count(8); a > 0; --a) {
        std::string key = in.str();
        // When an earlier file had the same key, its list is replaced by this one, not extended,
        // so names do not repeat with each file.
        std::vector<std::string>& ids = sum.aliases[key];
        int32_t n = in.count(4);
        ids.resize(static_cast<size_t>(n));
        for (int32_t i = 0; i < n; ++i)
            ids[static_cast<size_t>(i)] = in.str();
    }
    if (in.left != 0) {
        if (in.str() != kRunMark)
            in.bad("bytes after the alias records");
        // The record is read to its end and checked even when the caller passes no `run`, and it
        // is handed over only once it is complete.
        PartialTableRun told;
        told.commandLine = in.str();
        for (int32_t c = in.count(8); c > 0; --c) {
            std::string contig = in.str();
            told.contigs.emplace_back(contig, static_cast<long>(in.i32()));
        }
        if (in.left != 0)
            in.bad("bytes after the run record");
        if (run)
            *run = told;
    }
}
