/*
 * Loads a text recalibration table into per-read-group units, which buildLookupTables later
 * condenses into byte tables. init calls loadTextTable, lays the filter's own settings over the
 * table's, then builds the lookup tables at once or leaves them to delayed_init. loadTextTable
 * pulls lines through readTableLine and hands each row to the parser for that table's position.
 * The order of tables matters: the arguments set limits for later rows, and RecalTable0 creates
 * the read groups that the two count tables need. A row parser returns false to stop the load,
 * while a row whose quality or cycle is too large is dropped with a warning.
 */
#include "algo/qualcal/readqualcal.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/errfmt.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/io/iohandle.h"

namespace {

const char kTableVersion[] = "TARVESIM_QCAL_TABLE.V1";
// Indexed by the table's position in the file, in parallel with kTableColumns; a new order must be
// carried into both and into the parser choice in loadTextTable.
const char* const kTableNames[5] = {"Arguments", "Quantized", "RecalTable0", "RecalTable1", "RecalTable2"};
const int kTableColumns[5] = {2, 3, 6, 6, 8};
// The longest table line read, line feed not counted; a longer one is an error.
constexpr size_t kLongestTableLine = 4093;
// Qualities are bytes: a longer quantization map cannot be indexed.
constexpr long kMaxQuantizedRows = 256;

// The fields are views into line and hold only while its buffer is unchanged. Empty fields are
// kept: "a::b" split at ":" gives "a", "" and "b". An empty separator yields the whole line as one
// field, since find would otherwise match at start each time and the loop would never end.
void splitAt(std::string_view line, const std::string& sep, std::vector<std::string_view>& out)
{
    out.clear();
    size_t start = 0;
    for (;;) {
        size_t at = sep.empty() ? std::string_view::npos : line.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(line.substr(start));
            return;
        }
        out.push_back(line.substr(start, at - start));
        start = at + sep.size();
    }
}

// Header numbers are read like atol: digits after optional blanks and sign.
long headerNumber(std::string_view field)
{
    // strtol needs a terminated string, which a view into a line need not be. Text that does not
    // start with a number gives 0.
    std::string s(field);
    return strtol(s.c_str(), nullptr, 10);
}

// format must hold exactly one %.*s, because the row is passed as a length and a pointer.
void printRowMessage(const char* format, std::string_view row)
{
    fprintf(stderr, format, static_cast<int>(row.size()), row.data());
}

}  // namespace

ReadQualCal::ReadQualCal(const std::string& path, bool plotOnly)
    : path_(path), plotOnly_(plotOnly), pending_(false), pool_(nullptr)
{}

ReadQualCal::~ReadQualCal() {}

std::string ReadQualCal::displayName() const
{
    return redactSecrets(path_);
}

void ReadQualCal::init(bool pending)
{
    static NamedTimer* const timer = findNamedTimer("ReadQualCal::init");
    TimerScope scope(timer);
    pending_ = pending;
    if (!loadTextTable(path_, ":", plotOnly_))
        throw std::invalid_argument("Error: QualCal failed to load table file " + redactSecrets(path_));
    // The read filter's settings, where given, over the table's.
    if (prior != -1)
        args.prior = prior;
    // A negative minQual means not given, as -1 does for prior. Both settings go into args before
    // the build, because buildReadGroup reads args.prior.
    if (minQual >= 0)
        args.min_qual = minQual;
    // A plot-only load keeps its parsed units, which buildLookupTables would clear.
    if (!pending_ && !plotOnly_)
        buildLookupTables(nullptr);
}

void ReadQualCal::delayed_init(thread_coop* pool)
{
    static NamedTimer* const timer = findNamedTimer("ReadQualCal::delayed_init");
    TimerScope scope(timer);
    pool_ = pool;
    if (plotOnly_ || !pending_)
        return;
    buildLookupTables(pool);
    // Cleared only after the build has returned. Until then, and also when a build task threw,
    // recalibrateRead leaves reads unchanged.
    pending_ = false;
}

// ---- Reading the text table ----

const char* ReadQualCal::readTableLine(IOHandle* in, std::string& buf)
{
    const ssize_t n = readLine(*in, buf, kLongestTableLine);
    // Counted before the checks, so that a message names the line just read, starting from 1.
    ++lineNumber_;
    if (n == kLineTooLong)
        throw std::runtime_error(ERROR_TEXT("Recal table line is too long\n") + shownPath_ + ", line " +
                                 std::to_string(lineNumber_) + ": a line of a recalibration table holds at most " +
                                 std::to_string(kLongestTableLine) + " bytes and its line feed\n");
    if (n <= 0)
        return nullptr;
    buf.resize(lineText(buf).size());
    // Points into buf, so the text is gone after the next call with the same buffer.
    return buf.c_str();
}

ReadQualCal::ReadGroupUnits* ReadQualCal::unitsOf(std::string_view name, std::string_view row)
{
    // The map compares with std::less<>, so the view is looked up without building a string. The
    // pointer returned stays valid while groups are added, since std::map does not move its
    // elements.
    auto it = units.find(name);
    if (it != units.end())
        return &it->second;
    // The writer lists every read group in RecalTable0 first: a row
    // without it has no reported quality to be applied with.
    printRowMessage(ERROR_FORMAT("read group not in RecalTable0 in this line: %.*s\n"), row);
    return nullptr;
}

int ReadQualCal::qualityKey(std::string_view field, int event, std::string_view row)
{
    int64_t q;
    // A score that is no number, or whose key would be negative, fails the load; one that is too
    // large only loses its row.
    if (!parseDecimalField(field, q) || q + (event == EVENT_MISMATCH ? 0 : kIndelKeyOffset) < 0) {
        printRowMessage(ERROR_FORMAT("invalid value in this line: %.*s\n"), row);
        return -2;
    }
    // Indel keys are raised by kIndelKeyOffset, and the limit applies to the raised value. Keys
    // must also fit the uint8_t map keys, hence 255. With maxQuality 93, a mismatch score of 93 is
    // kept and 94 is skipped.
    int64_t key = q + (event == EVENT_MISMATCH ? 0 : kIndelKeyOffset);
    if (key > args.maxQuality || key > 255) {
        fprintf(stderr, "Warning: skip this large score %.*s in this line: %.*s\n", static_cast<int>(field.size()),
                field.data(), static_cast<int>(row.size()), row.data());
        return -1;
    }
    return static_cast<int>(key);
}

void ReadQualCal::refuseRow(const char* what, std::string_view row) const
{
    fprintf(stderr, ERROR_FORMAT("%s at line %ld of table file %s: %.*s\n"), what, lineNumber_, shownPath_.c_str(),
            static_cast<int>(row.size()), row.data());
}

bool ReadQualCal::soundCounts(std::string_view observations, std::string_view errors, std::string_view row)
{
    // Fields that are no numbers at all get the reader's usual message.
    int64_t n = 0;
    // Errors may be fractional: 2.5 errors in 3 observations pass, 3.5 are refused.
    double e = 0;
    if (!parseDecimalField(observations, n) || !parseRealField(errors, e))
        return true;
    if (n < 0 || e < 0) {
        refuseRow("negative count", row);
        return false;
    }
    // Each observation is at most one error; more errors than observations
    // gives qualities no counting could give.
    if (e > static_cast<double>(n)) {
        refuseRow("errors above observations", row);
        return false;
    }
    return true;
}

bool ReadQualCal::parseRecalTable0Row(std::string_view row)
{
    if (!hasFieldCount(row, '\t', 6, fields_))
        return false;
    int event = parseEventType(fields_[1]);
    // The event indexes arrays with one entry for each of the three events, so a larger value must
    // stop here.
    if (event > 2)
        return false;
    if (!soundCounts(fields_[4], fields_[5], row))
        return false;
    QCalDataUnit u;
    if (!u.parse(fields_[3], fields_[4], fields_[5])) {
        printRowMessage(ERROR_FORMAT("invalid value in this line: %.*s\n"), row);
        return false;
    }
    auto it = units.find(fields_[0]);
    if (it == units.end())
        it = units.emplace(std::string(fields_[0]), ReadGroupUnits()).first;
    // A repeated row for the same group and event replaces the earlier one. hasUnit is what makes
    // buildReadGroup produce a table for the event.
    it->second.unit[event] = u;
    it->second.hasUnit[event] = true;
    return true;
}

// The shared start of a RecalTable1 or RecalTable2 row: its fields, event,
// quality key (widening the read group's range) and unit. 1 to go on, 0 to
// skip the row, -1 to fail it.
int ReadQualCal::parseCountRow(std::string_view row, size_t fields, size_t eventField, size_t countField,
                               ReadGroupUnits*& rg, int& event, int& key, QCalDataUnit& unit)
{
    if (!hasFieldCount(row, '\t', fields, fields_))
        return -1;
    event = parseEventType(fields_[eventField]);
    if (event > 2)
        return -1;
    key = qualityKey(fields_[1], event, row);
    if (key == -1)
        return 0;
    // For -2 qualityKey has already printed its message, so the lookup, which could print a second
    // one, is bypassed.
    rg = key < 0 ? nullptr : unitsOf(fields_[0], row);
    if (!rg)
        return -1;
    if (!soundCounts(fields_[countField], fields_[countField + 1], row))
        return -1;
    if (!unit.parse(fields_[1], fields_[countField], fields_[countField + 1])) {
        printRowMessage(ERROR_FORMAT("invalid value in this line: %.*s\n"), row);
        return -1;
    }
    // Widened only once the row has passed the checks above. The initial 255 to 0 is an empty
    // range: a first key of 30 makes it 30 to 30, and a later 12 makes it 12 to 30.
    DimensionIndex& r = rg->range[event];
    r.min = std::min<uint8_t>(r.min, static_cast<uint8_t>(key));
    r.max = std::max<uint8_t>(r.max, static_cast<uint8_t>(key));
    return 1;
}

bool ReadQualCal::parseRecalTable1Row(std::string_view row)
{
    ReadGroupUnits* rg = nullptr;
    int event = 0, key = 0;
    QCalDataUnit u;
    int go = parseCountRow(row, 6, 2, 4, rg, event, key, u);
    if (go > 0)
        rg->quality[event][static_cast<uint8_t>(key)] = u;
    // A skipped row (0) counts as success; only -1 stops the load.
    return go >= 0;
}

bool ReadQualCal::parseRecalTable2Row(std::string_view row)
{
    ReadGroupUnits* rg = nullptr;
    int event = 0, key = 0;
    QCalDataUnit u;
    // The covariate value and name in fields 2 and 3 push the event to field 4 and the counts to 6
    // and 7.
    int go = parseCountRow(row, 8, 4, 6, rg, event, key, u);
    if (go <= 0)
        return go == 0;
    std::string_view value = fields_[2], name = fields_[3];
    std::map<uint8_t, CovariateUnits>* to = &rg->cycle[event];
    if (name == "Cycle") {
        int64_t cycle;
        if (!parseDecimalField(value, cycle)) {
            printRowMessage(ERROR_FORMAT("invalid value in this line: %.*s\n"), row);
            return false;
        }
        // Both signs are bounded: with a maximum of 500, cycle -500 is kept and -501 is dropped.
        if (cycle > args.maximum_cycle_value || cycle < -static_cast<int64_t>(args.maximum_cycle_value)) {
            fprintf(stderr, "Warning: skip this large cycle %ld in this line: %.*s\n", static_cast<long>(cycle),
                    static_cast<int>(row.size()), row.data());
            return true;
        }
        // One cycle range serves all read groups and events, because their lookup tables share
        // cycleSlots_.
        cycleMin = std::min(cycleMin, static_cast<int32_t>(cycle));
        cycleMax = std::max(cycleMax, static_cast<int32_t>(cycle));
    } else if (name == "Context") {
        size_t k =
            static_cast<size_t>(event == EVENT_MISMATCH ? args.mismatches_context_size : args.indels_context_size);
        // The lookup tables have places for contexts of exactly k letters, so another length
        // cannot be stored.
        if (value.size() != k) {
            fprintf(stderr, ERROR_FORMAT("length of context %.*s does not meet the requirement in this line: %.*s\n"),
                    static_cast<int>(value.size()), value.data(), static_cast<int>(row.size()), row.data());
            return false;
        }
        to = &rg->context[event];
    } else {
        // Only these two are ever counted; rows of another covariate were
        // taken for cycles and changed the qualities of those cycles.
        refuseRow("unknown covariate name", row);
        return false;
    }
    CovariateUnits& byValue = (*to)[static_cast<uint8_t>(key)];
    // A later row with the same covariate value replaces the earlier one.
    auto it = byValue.find(value);
    if (it == byValue.end())
        byValue.emplace(std::string(value), u);
    else
        it->second = u;
    return true;
}

bool ReadQualCal::loadTextTable(const std::string& path, const std::string& separator, bool plotOnly)
{
    const std::string shown = redactSecrets(path);
    shownPath_ = shown;
    lineNumber_ = 0;
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in) {
        fprintf(stderr, ERROR_FORMAT("Failed to open file %s: %s\n"), shown.c_str(), strerror(errno));
        return false;
    }
    std::string buf;
    std::vector<std::string_view> f;
    auto failedToRead = [&]() {
        fprintf(stderr, ERROR_FORMAT("failed to read table file %s\n"), shown.c_str());
        return false;
    };
    auto wrongFormat = []() {
        fprintf(stderr, ERROR_FORMAT("wrong format for quality table\n"));
        return false;
    };
    const char* line = readTableLine(in.get(), buf);
    if (!line)
        return failedToRead();
    splitAt(line, separator, f);
    if (f.size() < 3)
        return wrongFormat();
    // Another version lays its tables out otherwise: read as this one, its
    // rows would give other qualities.
    if (f[0] != "#" || f[1] != kTableVersion) {
        refuseRow("unknown table version", line);
        return false;
    }
    const long tables = headerNumber(f[2]);
    for (long i = 0; i < tables; ++i) {
        if (!(line = readTableLine(in.get(), buf)))
            return failedToRead();
        splitAt(line, separator, f);
        if (f.size() < 4)
            return wrongFormat();
        // Both numbers are taken now because the next readTableLine overwrites buf, into which the
        // fields of f point. The table name is copied below for the same reason.
        const long columns = headerNumber(f[2]);
        const long rows = headerNumber(f[3]);
        if (!(line = readTableLine(in.get(), buf)))
            return failedToRead();
        splitAt(line, separator, f);
        if (f.size() < 3)
            return wrongFormat();
        const std::string name(f[2]);
        // This check must come before kTableNames and kTableColumns are indexed with i.
        if (i >= 5) {
            fprintf(stderr, ERROR_FORMAT("unsupported table %s\n"), name.c_str());
            return false;
        }
        if (name != kTableNames[i]) {
            fprintf(stderr, ERROR_FORMAT("expecting %ld-th table %s but got %s\n"), i, kTableNames[i], name.c_str());
            return false;
        }
        // Steps over the line between the table's name and its first row; its text is not
        // examined.
        if (!readTableLine(in.get(), buf))
            return failedToRead();
        if (columns != kTableColumns[i]) {
            fprintf(stderr, ERROR_FORMAT("there should be %d columns but got %ld in this table: %s\n"),
                    kTableColumns[i], columns, name.c_str());
            return false;
        }
        if (rows < 0 || (i == 1 && rows > kMaxQuantizedRows))
            return wrongFormat();
        if (i == 1)
            quantization.resize(static_cast<size_t>(rows));
        for (long r = 0; r < rows; ++r) {
            if (!(line = readTableLine(in.get(), buf))) {
                fprintf(stderr, ERROR_FORMAT("table file terminates prematurely: %s\n"), shown.c_str());
                return false;
            }
            std::string_view row(line);
            bool ok = i == 0   ? args.parseTableRow(row)
                      : i == 1 ? quantization.parseTableRow(row)
                      : i == 2 ? parseRecalTable0Row(row)
                      : i == 3 ? parseRecalTable1Row(row)
                               : parseRecalTable2Row(row);
            if (!ok)
                return false;
        }
        // One more line must follow the rows, after the last table too; input that ends at the
        // last row fails the load.
        if (!readTableLine(in.get(), buf))
            return failedToRead();
    }
    if (!plotOnly) {
        // units is sorted by name and buildLookupTables walks it in the same order, so these
        // numbers match the table positions: groups A and B get 0 and 1, and B's tables sit at 3,
        // 4 and 5. They are recorded here because the build clears units.
        readGroupIndex.clear();
        int next = 0;
        for (const auto& rg : units)
            readGroupIndex[rg.first] = next++;
    }
    in->close();
    return true;
}
