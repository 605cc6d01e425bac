// The read-count table and the small text files of the copy-number code:
// target lists, matrix tables and value lists. Every writer stages its file
// so that a failed run leaves no half-written output.

#include <cctype>
#include <cmath>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/cnv/targetweightmatrix.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"

namespace {

// Opens `path` for writing, runs `write` on it, closes it and puts it in
// place; the file failure texts of the copy-number code otherwise.
template <class Write>
void writeTextFile(const std::string& path, Write write)
{
    FILE* f = openStagedFile(path);
    if (!f)
        THROW_ERROR(std::runtime_error, "%s: Failed to open file %s: %s\n", "CNV", redactSecrets(path).c_str(),
                    strerror(errno));
    try {
        write(f);
    } catch (...) {
        fclose(f);
        discardOutput(path);
        throw;
    }
    int failed = ferror(f);
    int err = errno;
    if (fclose(f) != 0) {
        failed = 1;
        err = errno;
    }
    if (failed) {
        discardOutput(path);
        THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", "CNV", redactSecrets(path).c_str(),
                    strerror(err ? err : EIO));
    }
    completeOutput(path);
}

// The fields of one line, cut in place at its tabs after leading and
// trailing white space is stripped.
void splitFields(std::string& line, std::vector<char*>& fields)
{
    fields.clear();
    size_t end = line.size();
    while (end > 0 && isspace(static_cast<unsigned char>(line[end - 1])))
        --end;
    size_t begin = 0;
    while (begin < end && isspace(static_cast<unsigned char>(line[begin])))
        ++begin;
    line.resize(end);
    char* p = &line[0] + begin;
    char* stop = &line[0] + end;
    fields.push_back(p);
    for (; p < stop; ++p)
        if (*p == '\t') {
            *p = '\0';
            fields.push_back(p + 1);
        }
}

// `v` as "%g" writes it. Read counts are whole numbers, which "%g" prints
// as plain integers below a million; those are written without printf.
void putG(FILE* f, double v)
{
    if (v >= -999999 && v <= 999999 && v == static_cast<double>(static_cast<int>(v)) && !(v == 0 && std::signbit(v))) {
        char digits[16];
        char* end = digits + sizeof(digits);
        char* p = end;
        int x = static_cast<int>(v);
        unsigned u = x < 0 ? static_cast<unsigned>(-x) : static_cast<unsigned>(x);
        do {
            *--p = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u);
        if (x < 0)
            *--p = '-';
        fwrite(p, 1, static_cast<size_t>(end - p), f);
        return;
    }
    fprintf(f, "%g", v);
}

struct CountTable {
    std::vector<std::string> names;
    std::vector<std::unique_ptr<double[]>> rows;
    std::shared_ptr<TargetRecordStore> store = std::make_shared<TargetRecordStore>();
    std::vector<const IntervalEntry*> targets;
};

void takeDataLine(const std::vector<char*>& fields, bool oneBasedStart, CountTable& table)
{
    size_t samples = table.names.size();
    if (fields.size() < samples + 4)
        return;
    uint32_t start = static_cast<uint32_t>(strtoul(fields[1], nullptr, 0));
    if (oneBasedStart)
        --start;
    uint32_t end = static_cast<uint32_t>(strtoul(fields[2], nullptr, 0));
    table.targets.push_back(table.store->add(fields[0], start, end, fields[3]));
    std::unique_ptr<double[]> values(new double[samples]);
    for (size_t j = 0; j < samples; ++j)
        values[j] = strtod(fields[4 + j], nullptr);
    table.rows.push_back(std::move(values));
}

}  // namespace

std::unique_ptr<TargetWeightMatrix> readTargetCountFile(const std::string& path, bool oneBasedStart)
{
    const char* const kNoData = "Incorrect input target weights file.";
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        throw std::invalid_argument(kNoData);
    CountTable table;
    std::string line;
    std::vector<char*> fields;
    for (;;) {
        ssize_t n = readLine(*in, line);
        if (n == 0)
            break;
        if (n < 0)
            throw std::invalid_argument(kNoData);
        if (line[0] == '#')
            continue;
        splitFields(line, fields);
        if (strcmp(fields[0], "contig") == 0) {
            if (fields.size() < 5)
                throw std::invalid_argument("Incomplete header in the input file.");
            // Names added after data lines would leave those rows short.
            if (!table.rows.empty())
                throw std::invalid_argument("Ill-constructed input data file.");
            table.names.insert(table.names.end(), fields.begin() + 4, fields.end());
            continue;
        }
        if (table.names.empty())
            throw std::invalid_argument("Ill-constructed input data file.");
        takeDataLine(fields, oneBasedStart, table);
    }
    if (table.rows.empty())
        throw std::invalid_argument(kNoData);
    if (table.rows.size() > static_cast<size_t>(INT32_MAX) || table.names.size() > static_cast<size_t>(INT32_MAX))
        throw std::invalid_argument(kNoData);
    int rows = static_cast<int>(table.rows.size());
    std::unique_ptr<TargetWeightMatrix> m(
        new TargetWeightMatrix(rows, static_cast<int>(table.names.size()), std::move(table.rows)));
    m->sampleNames = std::move(table.names);
    m->targets = std::move(table.targets);
    m->recordStore = std::move(table.store);
    return m;
}

void TargetWeightMatrix::writeTargetCountFile(const std::string& path) const
{
    if (targets.size() != static_cast<size_t>(rows))
        throw std::invalid_argument("Every row of a read-count table needs its target.");
    writeTextFile(path, [this](FILE* f) {
        fputs("##fileFormat  = tsv\n##title= Read counts per target and sample\ncontig\tstart\tstop\tname", f);
        for (const std::string& name : sampleNames)
            fprintf(f, "\t%s", name.c_str());
        fputc('\n', f);
        for (int i = 0; i < rows; ++i) {
            const IntervalEntry* t = targets[static_cast<size_t>(i)];
            fprintf(f, "%s\t%d\t%d\t%s\t", t->contig, static_cast<int32_t>(t->start), static_cast<int32_t>(t->end),
                    t->name.c_str());
            const double* r = row(i);
            for (int j = 0; j < cols; ++j) {
                if (j)
                    fputc('\t', f);
                putG(f, r[j]);
            }
            fputc('\n', f);
        }
    });
}

void Matrix::writeMatrixTable(const std::string& path, const std::string& header,
                              const std::vector<std::string>& rowLabels) const
{
    writeTextFile(path, [&](FILE* f) {
        if (!header.empty())
            fprintf(f, "%s\n", header.c_str());
        for (int i = 0; i < rows; ++i) {
            size_t at = static_cast<size_t>(i);
            if (at < rowLabels.size() && !rowLabels[at].empty())
                fprintf(f, "%s\t", rowLabels[at].c_str());
            for (int j = 0; j < cols; ++j)
                fprintf(f, j + 1 < cols ? "%g\t" : "%g", get(i, j));
            fputc('\n', f);
        }
    });
}

void writeTargetList(const std::string& path, const std::vector<const IntervalEntry*>& targets)
{
    writeTextFile(path, [&](FILE* f) {
        for (const IntervalEntry* t : targets)
            fprintf(f, "%s\t%u\t%u\t%s\n", t->contig, t->start + 1, t->end, t->name.c_str());
    });
}

void writeValueList(const std::string& path, const double* values, int count)
{
    writeTextFile(path, [&](FILE* f) {
        for (int i = 0; i < count; ++i)
            fprintf(f, "%g\n", values[i]);
    });
}
