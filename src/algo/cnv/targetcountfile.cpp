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

#include "algo/cnv/cnvfields.h"
#include "algo/cnv/targetweightmatrix.h"
#include "algo/cnv/textoutput.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "readdata/io/iohandle.h"

namespace {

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
    std::string path;
    TableValues kind = TableValues::ReadCounts;
    bool oneBasedStart = false;
    std::vector<std::string> names;
    std::vector<std::unique_ptr<double[]>> rows;
    std::shared_ptr<TargetRecordStore> store = std::make_shared<TargetRecordStore>();
    std::vector<const IntervalEntry*> targets;
    std::vector<int> lines;
    long line = 0;
};

const char* const kNoData = "Incorrect input target weights file.";
const char* const kReadCountTitle = "##title= Read counts per target and sample";
const char* const kIllConstructed = "Ill-constructed input data file.";

// The reader's text on its own line, then the file and line and what is
// wrong there on the next.
[[noreturn]] void refuseTableLine(const CountTable& table, const char* text, const std::string& problem)
{
    throw std::invalid_argument(std::string(text) + "\n" + redactSecrets(table.path) + " at line " +
                                std::to_string(table.line) + ": " + problem);
}

// The largest read count a table may hold: a double holds every whole
// number up to it exactly, and a sample's total over millions of targets
// still fits the 64-bit sum it is normalised by.
const double kMaxReadCount = 9007199254740992.0;  // 2^53
// No log2 ratio of two doubles reaches 2^11 in magnitude.
const double kMaxCopyRatio = 2048;

void takeHeaderLine(const std::vector<char*>& fields, CountTable& table)
{
    if (fields.size() < 5)
        refuseTableLine(table, "Incomplete header in the input file.",
                        "the header needs a sample column after contig, start, stop and name");
    // Names added after data lines would leave those rows short.
    if (!table.rows.empty())
        refuseTableLine(table, kIllConstructed, "a second header line after target rows");
    for (size_t j = 4; j < fields.size(); ++j) {
        // A column without a name is no sample a later run can name.
        if (fields[j][0] == '\0')
            refuseTableLine(table, kIllConstructed,
                            "column " + std::to_string(j + 1) + " of the header has no sample name");
        // Two columns of one name: which of them is the sample?
        for (const std::string& name : table.names)
            if (name == fields[j])
                refuseTableLine(table, kIllConstructed, "sample " + quotedField(fields[j]) + " names two columns");
        table.names.push_back(fields[j]);
    }
}

uint32_t tableLocus(const CountTable& table, const char* field, const char* what)
{
    uint64_t v = 0;
    if (!wholeDecimalPosition(field, UINT32_MAX, v))
        refuseTableLine(table, kIllConstructed,
                        std::string(what) + " " + quotedField(field) +
                            " is not a position (a whole decimal number below 2^32)");
    return static_cast<uint32_t>(v);
}

// Whether the decimal text `field` (as parseDecimal takes it: sign, digits
// with a point, exponent) is above the whole number `bound` (its digits).
// Read as a double, every text up to 2^53 + 1 is 2^53: only the text tells.
bool decimalTextAbove(const char* field, const std::string& bound)
{
    const char* p = field;
    if (*p == '-')
        return false;
    if (*p == '+')
        ++p;
    std::string digits;
    long point = -1;
    for (; isdigit(static_cast<unsigned char>(*p)) || *p == '.'; ++p) {
        if (*p == '.')
            point = static_cast<long>(digits.size());
        else
            digits += *p;
    }
    // The digits before the point once the exponent moved it.
    long whole = (point < 0 ? static_cast<long>(digits.size()) : point) +
                 (*p == 'e' || *p == 'E' ? strtol(p + 1, nullptr, 10) : 0);
    const size_t lead = digits.find_first_not_of('0');
    if (lead == std::string::npos)
        return false;
    digits.erase(0, lead);
    whole -= static_cast<long>(lead);
    if (whole != static_cast<long>(bound.size()))
        return whole > static_cast<long>(bound.size());
    std::string integer = digits.substr(0, bound.size());
    integer.resize(bound.size(), '0');
    const int c = integer.compare(bound);
    if (c != 0)
        return c > 0;
    return digits.find_first_not_of('0', bound.size()) != std::string::npos;
}

// A value of a sample: a finite number that is a read count (0 or more,
// whole numbers exact) or a log2 copy ratio.
double tableValue(const CountTable& table, const char* field, size_t sample)
{
    double v = 0;
    const std::string where = " of sample " + quotedField(table.names[sample].c_str());
    if (!wholeReal(field, v))
        refuseTableLine(table, kIllConstructed, "value " + quotedField(field) + where + " is not a finite number");
    if (table.kind == TableValues::ReadCounts && v < 0)
        refuseTableLine(table, kIllConstructed, "read count " + quotedField(field) + where + " is negative");
    if (table.kind == TableValues::ReadCounts && v >= kMaxReadCount &&
        (v > kMaxReadCount || decimalTextAbove(field, "9007199254740992")))
        refuseTableLine(table, kIllConstructed,
                        "read count " + quotedField(field) + where + " is above 2^53 (9007199254740992)");
    if (table.kind == TableValues::CopyRatios && std::fabs(v) >= kMaxCopyRatio)
        refuseTableLine(table, kIllConstructed,
                        "value " + quotedField(field) + where + " is no log2 copy ratio (its magnitude reaches 2048)");
    return v;
}

void takeDataLine(const std::vector<char*>& fields, CountTable& table)
{
    const size_t samples = table.names.size();
    if (samples == 0)
        refuseTableLine(table, kIllConstructed,
                        "a target row before the header line (contig, start, stop, name and "
                        "the sample names)");
    // A row short of a value or with one too many does not say which sample
    // a value belongs to.
    if (fields.size() != samples + 4)
        refuseTableLine(table, kIllConstructed,
                        std::to_string(fields.size()) + " fields, " + std::to_string(samples + 4) +
                            " expected (contig, start, stop, name and " + std::to_string(samples) + " values)");
    uint32_t start = tableLocus(table, fields[1], "start");
    const uint32_t end = tableLocus(table, fields[2], "stop");
    if (table.oneBasedStart) {
        if (start == 0)
            refuseTableLine(table, kIllConstructed, "start 0 in a table of 1-based starts");
        --start;
    }
    if (start >= end)
        refuseTableLine(table, kIllConstructed,
                        "the target " + quotedField(fields[3]) + " from " + fields[1] + " to " + fields[2] +
                            " holds no base");
    std::unique_ptr<double[]> values(new double[samples]);
    for (size_t j = 0; j < samples; ++j)
        values[j] = tableValue(table, fields[4 + j], j);
    table.targets.push_back(table.store->add(fields[0], start, end, fields[3]));
    table.rows.push_back(std::move(values));
    table.lines.push_back(static_cast<int>(table.line));
}

// A tangent-normalised table's rows, as CNV writes them, keep each contig's
// targets together in start order: a table sorted otherwise, or two tables
// pasted together, would hand the segments' rows other targets.
void checkCopyRatioOrder(const CountTable& table)
{
    if (table.targets.size() < 2)
        return;
    const IntervalEntry& last = *table.targets.back();
    const IntervalEntry& before = *table.targets[table.targets.size() - 2];
    if (strcmp(last.contig, before.contig) == 0) {
        if (last.start < before.start)
            refuseTableLine(table, kIllConstructed,
                            "target " + quotedField(last.name.c_str()) + " starts before the target on line " +
                                std::to_string(table.lines[table.lines.size() - 2]) +
                                " (rows of a contig in start order)");
        return;
    }
    for (size_t i = 0; i + 1 < table.targets.size(); ++i)
        if (strcmp(table.targets[i]->contig, last.contig) == 0)
            refuseTableLine(table, kIllConstructed,
                            "contig " + quotedField(last.contig) + " comes back after " + quotedField(before.contig) +
                                " (its rows stood at line " + std::to_string(table.lines[i]) +
                                "; each contig's rows together)");
}

}  // namespace

std::unique_ptr<TargetWeightMatrix> readTargetCountFile(const std::string& path, bool oneBasedStart, TableValues kind,
                                                        std::vector<int>* lines, TableSource source)
{
    CountTable table;
    table.path = path;
    table.kind = kind;
    table.oneBasedStart = oneBasedStart;
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), source == TableSource::Stream ? "s" : "r"));
    if (!in)
        throw std::invalid_argument(std::string(kNoData) + "\n" + redactSecrets(path) + ": " + errorText(errno));
    std::string line;
    std::vector<char*> fields;
    // The first of the blank lines since the last row, 0 for none.
    long blank = 0;
    for (;;) {
        ssize_t n = readLine(*in, line);
        if (n == 0)
            break;
        if (n < 0)
            throw std::invalid_argument(std::string(kNoData) + "\n" + redactSecrets(path) + ": " + in->strerror());
        ++table.line;
        if (line[0] == '#') {
            // The title CNV gives its read-count tables: TNcnv reads the
            // tangent-normalised table (OUTPUT.tn.tsv) instead.
            if (kind == TableValues::CopyRatios && line.compare(0, strlen(kReadCountTitle), kReadCountTitle) == 0)
                refuseTableLine(table, kIllConstructed,
                                "a read-count table (its title says so), not the tangent-normalised table CNV writes "
                                "beside its segments (OUTPUT.tn.tsv)");
            continue;
        }
        splitFields(line, fields);
        // Blank lines at the end are skipped. Inside a read-count table they
        // are too; between the rows of a tangent-normal table one stands
        // where a row of the segments' targets was.
        if (fields.size() == 1 && fields[0][0] == '\0') {
            if (blank == 0 && !table.rows.empty())
                blank = table.line;
            continue;
        }
        if (blank != 0 && kind == TableValues::CopyRatios) {
            const long next = table.line;
            table.line = blank;
            refuseTableLine(table, kIllConstructed,
                            "a blank line inside the table (its rows go on at line " + std::to_string(next) + ")");
        }
        blank = 0;
        if (strcmp(fields[0], "contig") == 0) {
            takeHeaderLine(fields, table);
            continue;
        }
        takeDataLine(fields, table);
        if (kind == TableValues::CopyRatios)
            checkCopyRatioOrder(table);
    }
    if (table.rows.empty())
        throw std::invalid_argument(std::string(kNoData) + "\n" + redactSecrets(path) + ": no target rows");
    if (table.rows.size() > static_cast<size_t>(INT32_MAX) || table.names.size() > static_cast<size_t>(INT32_MAX))
        throw std::invalid_argument(std::string(kNoData) + "\n" + redactSecrets(path) + ": too many rows or samples");
    int rows = static_cast<int>(table.rows.size());
    std::unique_ptr<TargetWeightMatrix> m(
        new TargetWeightMatrix(rows, static_cast<int>(table.names.size()), std::move(table.rows)));
    m->sampleNames = std::move(table.names);
    m->targets = std::move(table.targets);
    m->recordStore = std::move(table.store);
    if (lines)
        *lines = std::move(table.lines);
    return m;
}

void TargetWeightMatrix::writeTargetCountFile(const std::string& path) const
{
    if (targets.size() != static_cast<size_t>(rows))
        throw std::invalid_argument("Every row of a read-count table needs its target.");
    writeTextOutput(path, [this](FILE* f) {
        fprintf(f, "##fileFormat  = tsv\n%s\ncontig\tstart\tstop\tname", kReadCountTitle);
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
    writeTextOutput(path, [&](FILE* f) {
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
    writeTextOutput(path, [&](FILE* f) {
        for (const IntervalEntry* t : targets)
            fprintf(f, "%s\t%u\t%u\t%s\n", t->contig, t->start + 1, t->end, t->name.c_str());
    });
}

void writeValueList(const std::string& path, const double* values, int count)
{
    writeTextOutput(path, [&](FILE* f) {
        for (int i = 0; i < count; ++i)
            fprintf(f, "%g\n", values[i]);
    });
}
