/*
 * Joins VCF records with the lines of a recalibration file and turns the resulting VQSLOD into a
 * FILTER value. A model is set up by parse and then load; after that, fetch indexes the recal
 * lines of a window and apply edits one record at a time, keeping the pairing state of the current
 * POS until closeSite checks it. EditedLine carries the record through this: its parse splits
 * FILTER and INFO into views, the model adds to them, and print writes the line. Entries joined
 * from a recal line point into that line's text, so a record has to be printed before the next
 * fetch.
 */
#include "algo/varcal/vqsrmodel.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include "algo/varcal/variantdatum.h"
#include "base/errfmt.h"
#include "base/parsers.h"
#include "base/redact.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"

// ---- EditedLine ----

// Splits `text` at `sep` as splitString does: empty pieces kept, an empty
// last piece dropped, so an empty text gives none.
namespace {

// Calls `f` with the offset and length of each piece, so the caller chooses between keeping
// offsets and cutting views. "a;;b;" gives (0,1), (2,0) and (3,1).
template <class F>
void forEachFieldPiece(std::string_view text, char sep, F&& f)
{
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos)
            end = text.size();
        f(start, end - start);
        start = end + 1;
        if (end == text.size())
            break;
    }
}

// Compares keys alone. Entries with one key thus count as equal, which lets the stable sort keep
// their order in the line and lets a search pass an entry with no value.
bool editedEntryLess(const EditedLine::Entry& a, const EditedLine::Entry& b)
{
    return a.key < b.key;
}

}  // namespace

void EditedLine::parse(const VCFLine* l)
{
    line = l;
    int count = 0;
    classBits = classifyAlleles(l->getRef(), l->getAlt(), count);
    filters.clear();
    added.clear();
    forEachFieldPiece(l->getFilter(), ';', [&](size_t offset, size_t length) {
        // Offsets are stored instead of views because `added` may move its bytes as it grows;
        // false marks the offset as one into the line's own FILTER column.
        filters.push_back(Filter{false, static_cast<uint32_t>(offset), static_cast<uint32_t>(length)});
    });
    info.clear();
    const std::string_view text = l->getInfo();
    // A lone "." stands for no INFO. Left to the split below, it would become an entry with the
    // key "." and be printed beside entries joined later.
    if (text == ".")
        return;
    forEachFieldPiece(text, ';', [&](size_t offset, size_t length) {
        const std::string_view piece = text.substr(offset, length);
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            info.push_back(Entry{piece, std::string_view()});
        else
            info.push_back(Entry{piece.substr(0, eq), piece.substr(eq + 1)});
    });
    // In key order, the last of equal keys kept: a stable sort, then each
    // run of one key leaves its last entry.
    std::stable_sort(info.begin(), info.end(), editedEntryLess);
    // Compacts in place: `kept` does not pass `k`, so no unread entry is overwritten.
    // DP=3;AC=1;DP=5 sorts to AC=1, DP=3, DP=5; DP=3 is skipped because its successor has the same
    // key, and two entries stay.
    size_t kept = 0;
    for (size_t k = 0; k < info.size(); ++k) {
        if (k + 1 < info.size() && info[k + 1].key == info[k].key)
            continue;
        info[kept++] = info[k];
    }
    info.resize(kept);
}

// Binary search, which depends on `info` being sorted by key. The pointer is into the vector, so
// an insertion or another parse can invalidate it.
const EditedLine::Entry* EditedLine::find(std::string_view key) const
{
    auto it = std::lower_bound(info.begin(), info.end(), Entry{key, std::string_view()}, editedEntryLess);
    return it != info.end() && it->key == key ? &*it : nullptr;
}

// Inserts at the lower bound, which keeps the order that find needs. Only the views are copied:
// the text behind `e` must outlive this line's use.
void EditedLine::insertIfAbsent(const Entry& e)
{
    auto it = std::lower_bound(info.begin(), info.end(), e, editedEntryLess);
    if (it == info.end() || it->key != e.key)
        info.insert(it, e);
}

// The view of an added name holds only until `added` grows again or the line is parsed anew.
std::string_view EditedLine::filter(size_t k) const
{
    const Filter& f = filters[k];
    return std::string_view((f.added ? added.data() : line->getFilter()) + f.offset, f.length);
}

void EditedLine::addFilter(const std::string& filterName)
{
    auto append = [&]() {
        // The offset is the size of `added` before the name goes in, so this has to precede the
        // append.
        filters.push_back(Filter{true, static_cast<uint32_t>(added.size()), static_cast<uint32_t>(filterName.size())});
        added += filterName;
    };
    if (filters.empty()) {
        append();
        return;
    }
    const std::string_view first = filter(0);
    // Only the first value decides, and then the whole list goes: "PASS;q10" given LOW_VQSLOD
    // becomes "LOW_VQSLOD". A PASS set by one model is likewise replaced by the next model's
    // value. The length is tested first because the view has no terminator of its own. Bytes
    // already in `added` stay there unused, so later offsets remain right.
    if (first.empty() || first == "." || (first.size() == 4 && !strncasecmp(first.data(), "PASS", 4))) {
        filters.clear();
        append();
        return;
    }
    for (size_t k = 0; k < filters.size(); ++k)
        if (filter(k) == filterName)
            return;
    append();
}

void EditedLine::print(std::string& out) const
{
    char head[64];
    // `pos` counts from 0 and the column from 1: 99 is printed as 100.
    snprintf(head, sizeof head, "\t%u", line->pos + 1);
    // Assigns instead of appending, so a buffer used for the previous line can be passed again.
    out = line->getChrom();
    out += head;
    // The columns after POS in order; the line ends at the last non-empty.
    const char* columns[8] = {line->getID(),     line->getRef(),  line->getAlt(),    line->getQual(),
                              line->getFilter(), line->getInfo(), line->getFormat(), line->getSamples()};
    int last = -1;
    for (int c = 0; c < 8; ++c)
        if (*columns[c])
            last = c;
    // FILTER and INFO are written from their edited forms, so they count
    // once the line reaches them.
    last = std::max(last, 5);
    // A line whose last filled column is ALT has `last` raised from 2 to 5, so an empty QUAL is
    // still written between its tabs and FILTER and INFO keep their places. FORMAT and samples
    // follow only when present.
    for (int c = 0; c <= last; ++c) {
        out += '\t';
        if (c == 4) {
            // The list is empty when the FILTER column was empty and no model added a name.
            if (filters.empty()) {
                out += "PASS";
            } else {
                for (size_t k = 0; k < filters.size(); ++k) {
                    if (k)
                        out += ';';
                    out += filter(k);
                }
            }
        } else if (c == 5) {
            if (info.empty())
                out += '.';
            bool first = true;
            for (const Entry& e : info) {
                if (!first)
                    out += ';';
                first = false;
                out += e.key;
                if (!e.value.empty()) {
                    out += '=';
                    out += e.value;
                }
            }
        } else {
            out += columns[c];
        }
    }
    out += '\n';
}

// ---- VqsrModel ----

VqsrModel::VqsrModel() : sensitivity(-DBL_MAX), vqslodCutoff(-DBL_MAX) {}

// Defined here, where VCFCache is complete: the header only declares it, and destroying the
// unique_ptr needs the full type.
VqsrModel::~VqsrModel() {}

// -DBL_MAX marks a setting not given. The exact comparison works because the constructor stores
// that very value.
bool VqsrModel::isSet(double v)
{
    return v != -DBL_MAX;
}

// Goes through all parameters even after a problem, so one run reports them together. No file is
// opened here; the paths are only stored for load.
bool VqsrModel::parse(const std::map<std::string, std::string>& values)
{
    params = values;
    bool ok = true;
    for (const auto& kv : params) {
        const char* key = kv.first.c_str();
        const char* value = kv.second.c_str();
        // An empty key or value printed a blank where it should be, or
        // (recal=, tranches_file=) failed later opening a file of no name.
        if (kv.first.empty()) {
            fprintf(stderr, ERROR_FORMAT("%s: a parameter has no name (\",,\" or \",=\")\n"), name.c_str());
            ok = false;
        } else if (kv.second.empty()) {
            fprintf(stderr, ERROR_FORMAT("%s: %s is empty: give a value\n"), name.c_str(), key);
            ok = false;
        } else if (kv.first == "var_type") {
            const int code = !strcasecmp(value, "SNP")     ? kVarTypeSnp
                             : !strcasecmp(value, "INDEL") ? kVarTypeIndel
                             : !strcasecmp(value, "BOTH")  ? kVarTypeBoth
                                                           : 0;
            // 0 means none of the three names matched. The text is kept as the user spelled it,
            // while the comparison ignores case.
            if (code) {
                varType = code;
                varTypeText = value;
            } else {
                fprintf(stderr, ERROR_FORMAT("%s: Invalid %s value %s\n"), name.c_str(), key, value);
                fputs(valuesLine(key, {"SNP", "INDEL", "BOTH"}).c_str(), stderr);
                ok = false;
            }
        } else if (kv.first == "recal") {
            recalPath = kv.second;
        } else if (kv.first == "tranches_file") {
            tranchesPath = kv.second;
        } else if (kv.first == "sensitivity") {
            // Read whole and finite: a NaN passed the range check and turned
            // the filtering off.
            const int rc = parseDecimal(value, 0, 100, sensitivity);
            if (rc == EINVAL)
                fprintf(stderr, ERROR_FORMAT("%s: Invalid %s value %s\n"), name.c_str(), key, value);
            else if (rc != 0)
                fprintf(stderr, ERROR_FORMAT("%s: %s val %s is out of range [%s, %s]\n"), name.c_str(), key, value,
                        "0.000000", "100.000000");
            // `&=` keeps a failure found for an earlier parameter, which a plain assignment would
            // wipe out.
            ok &= rc == 0;
        } else if (kv.first == "vqslod_cutoff") {
            if (parseDecimal(value, -DBL_MAX, DBL_MAX, vqslodCutoff) != 0) {
                fprintf(stderr, ERROR_FORMAT("%s: Invalid %s value %s\n"), name.c_str(), key, value);
                ok = false;
            }
        } else {
            fprintf(stderr, ERROR_FORMAT("%s: Unknown param %s\n"), name.c_str(), key);
            ok = false;
        }
    }
    for (const char* key : {"recal", "var_type", "tranches_file"}) {
        // A required key with an empty value was reported in the loop above and counts as present
        // here, so it is not reported twice.
        if (!params.count(key)) {
            fprintf(stderr, ERROR_FORMAT("%s: Missing param %s\n"), name.c_str(), key);
            ok = false;
        }
    }
    return ok;
}

bool VqsrModel::load()
{
    bool ok = true;
    if (sensitivity >= 0 && isSet(vqslodCutoff)) {
        fprintf(stderr, ERROR_FORMAT("%s: Cannot set both --sensitivity and --vqslod_cutoff\n"), name.c_str());
        ok = false;
    } else if (!isSet(sensitivity) && !isSet(vqslodCutoff)) {
        // With neither setting given the model falls back to a cutoff of 0: a negative VQSLOD is
        // filtered, 0 itself passes.
        vqslodCutoff = 0;
    }
    bool typeReported = false;
    std::string targets;
    for (Tranche* t : readTranches(tranchesPath, &tranchesRunLine, &tranchesRunId)) {
        // Takes ownership at once, so a tranche not kept below is freed at the end of its turn.
        std::unique_ptr<Tranche> owned(t);
        // In the file's own order (ascending) and form.
        char target[32];
        snprintf(target, sizeof target, "%.2f", t->targetTruthSensitivity);
        // Each target goes in front of those before it, which reverses the order of the list:
        // 100.00, 99.90, 90.00 is shown as "90.00, 99.90, 100.00".
        targets = target + (targets.empty() ? "" : ", " + targets);
        // Another type's thresholds and names (VQSRTrancheINDEL...) were put
        // on this model's records.
        if (t->model != varType && !typeReported) {
            fprintf(stderr, ERROR_FORMAT("%s: tranches file %s holds %s tranches (%s), the model is for var_type %s\n"),
                    name.c_str(), tranchesPath.c_str(), varTypeName(t->model), t->filterName.c_str(),
                    varTypeName(varType));
            typeReported = true;
            ok = false;
        }
        // Drops the tranches below the requested level: at 99, targets 100, 99.9 and 99 stay and
        // 90 goes. An unset sensitivity is -DBL_MAX and drops none.
        if (t->targetTruthSensitivity >= sensitivity)
            tranches.push_back(std::move(owned));
    }
    if (tranches.empty()) {
        fprintf(stderr, "Warning: no tranche in the tranches file %s\n", tranchesPath.c_str());
        // Which sensitivities the file serves, so that the level can be
        // mended: without a tranche every record passes.
        if (trancheMode() && targets.empty())
            fprintf(stderr, "%s: the file holds no tranche, so every record passes\n", name.c_str());
        else if (trancheMode())
            fprintf(stderr,
                    "%s: its targets are %s: sensitivity %g is above them all, so every record passes; give one of "
                    "them or less\n",
                    name.c_str(), targets.c_str(), sensitivity);
    }
    if (!recalPath.empty())
        recal.reset(new VCFCache(recalPath.c_str()));
    return ok;
}

// Expects the tranches with minVQSLod rising along the list. With minimums -5, 0 and 3, a value of
// 4 passes, 1 gets the second tranche's name, -2 the first's, and -9 the first's with "+" added.
std::string VqsrModel::filterFor(double x) const
{
    const size_t n = tranches.size();
    if (trancheMode() && n >= 1) {
        if (x >= tranches[n - 1]->minVQSLod)
            return "PASS";
        // The decrement sits in the test, so the body sees n - 2 down to 0, and a single tranche
        // skips the loop although `k` is unsigned.
        for (size_t k = n - 1; k-- > 0;)
            if (x >= tranches[k]->minVQSLod)
                return tranches[k]->filterName;
        return tranches[0]->filterName + "+";
    }
    // Tranche mode with no tranche also ends here. The cutoff is then still -DBL_MAX, no finite
    // value is below it, and the record passes.
    return x < vqslodCutoff ? "LOW_VQSLOD" : "PASS";
}

// closeSite has to run before this, since its message reads the path and line number from `recal`.
void VqsrModel::close()
{
    recal.reset();
    tranches.clear();
}

std::unique_ptr<VqsrModel> VqsrModel::clone() const
{
    std::unique_ptr<VqsrModel> c(new VqsrModel);
    c->name = name;
    c->params = params;
    c->varType = varType;
    c->varTypeText = varTypeText;
    c->recalPath = recalPath;
    c->tranchesPath = tranchesPath;
    // Deep copies in the same order, which filterFor depends on. The run line, run identity,
    // counters and site state are not carried over.
    for (const auto& t : tranches)
        c->tranches.emplace_back(new Tranche(*t));
    if (recal)
        c->recal.reset(new VCFCache(*recal));
    c->sensitivity = sensitivity;
    c->vqslodCutoff = vqslodCutoff;
    return c;
}

// Moves the model to a new window. Without a recal reader the index stays empty, and later records
// find nothing to join.
void VqsrModel::fetch(const char* contig, uint32_t from, uint32_t to)
{
    // The site's lines are still those fetched last.
    closeSite();
    // A new line could lie at the address of an old one; with `parsed` left set, apply would take
    // stale views for that line's entries.
    parsed = nullptr;
    fetched.clear();
    byPosition.clear();
    if (!recal)
        return;
    recal->setContig(contig);
    recal->advance(from, to);
    recal->fetch(from, to, fetched);
    for (size_t i = 0; i < fetched.size(); ++i)
        byPosition.emplace(fetched[i]->pos, i);
}

void VqsrModel::refuseValue(const VCFCache& file, const VCFLine& line, const char* key, std::string_view value,
                            const char* what) const
{
    // The value is a view without a terminator, hence the explicit length, cut to 60 bytes to keep
    // the message short.
    THROW_ERROR(std::runtime_error, "%s: %s, line %lld (%s:%u): %s %.*s is not %s\n", name.c_str(),
                redactSecrets(file.filePath()).c_str(), static_cast<long long>(file.lineNumberOf(line)),
                line.getChrom(), line.pos + 1, key, static_cast<int>(std::min<size_t>(value.size(), 60)), value.data(),
                what);
}

// Leaves the line parsed in `candidate`, which apply reuses when this turns out to be the record's
// line.
bool VqsrModel::endsAt(const VCFLine& recalLine, uint32_t end)
{
    candidate.parse(&recalLine);
    parsed = &recalLine;
    const EditedLine::Entry* endEntry = candidate.find("END");
    // A line without VQSLOD is turned down here, so apply can use that entry of a chosen line
    // without a null test.
    if (!endEntry || endEntry->value == "." || !candidate.find("VQSLOD"))
        return false;
    long endValue = 0;
    if (parseWholeNumber(endEntry->value, 0, LONG_MAX, endValue) != 0)
        refuseValue(*recal, recalLine, "END", endEntry->value, "a whole number");
    return endValue == static_cast<long>(end);
}

// The result is stored even when no line matches, so the search runs once per END of a site. The
// reference is into a vector and holds only until another END is added.
VqsrModel::SiteEnd& VqsrModel::siteFor(uint32_t end)
{
    for (SiteEnd& s : siteEnds)
        if (s.end == end)
            return s;
    // The lines of one END are appended during this one call, so they lie together and an offset
    // and a count describe them.
    SiteEnd site{end, 0, 0, static_cast<uint32_t>(siteLines.size()), false};
    const char* firstInfo = nullptr;
    auto range = byPosition.equal_range(sitePos);
    for (auto it = range.first; it != range.second; ++it) {
        const VCFLine& l = *fetched[it->second];
        if (!endsAt(l, end))
            continue;
        if (!firstInfo)
            firstInfo = l.getInfo();
        else if (std::strcmp(l.getInfo(), firstInfo) != 0)
            site.differ = true;
        siteLines.push_back(static_cast<uint32_t>(it->second));
        ++site.lines;
    }
    siteEnds.push_back(site);
    return siteEnds.back();
}

// Reads the site's first line, so `site.lines` must be above 0. Both callers ensure this.
void VqsrModel::refuseCounts(const SiteEnd& site, uint32_t records, bool atLeast) const
{
    const VCFLine& first = *fetched[siteLines[site.offset]];
    THROW_ERROR(std::runtime_error,
                "%s: recal file %s, line %lld (%s:%u): the site (END %u) has %u lines that differ, and %s has "
                "%s%u record%s there that VarCal scores: the records cannot be paired with their lines\n"
                "a site's records take its recal lines in the order of the --vcf that VarCal scored: give that file, "
                "with the FILTER values and --ignore_input_filters it had\n",
                name.c_str(), redactSecrets(recal->filePath()).c_str(),
                static_cast<long long>(recal->lineNumberOf(first)), first.getChrom(), first.pos + 1, site.end,
                site.lines, siteInput ? redactSecrets(siteInput->filePath()).c_str() : "the input",
                atLeast ? "at least " : "", records, records == 1 ? "" : "s");
}

void VqsrModel::closeSite()
{
    // Records of one POS come together: a site is done once another POS
    // (or the next step, or the shard's end) comes.
    if (siteOpen)
        for (const SiteEnd& s : siteEnds)
            if (s.differ && s.taken > 0 && s.taken < s.lines)
                refuseCounts(s, s.taken, false);
    siteOpen = false;
    siteEnds.clear();
    siteLines.clear();
}

// Records must arrive grouped by POS: returning to an earlier POS would open its site afresh, with
// pairing starting again at the first line.
bool VqsrModel::apply(EditedLine& line, const VCFCache& input, bool scored)
{
    const VCFLine& record = *line.line;
    if (!siteOpen || record.pos != sitePos) {
        closeSite();
        siteOpen = true;
        sitePos = record.pos;
        siteInput = &input;
    }
    // Records at one POS with different ENDs, such as a SNP and a deletion, are counted apart.
    SiteEnd& site = siteFor(record.end);
    // Lines that all say one thing are the site's, whichever record asks;
    // lines that differ are paired with the scored records in order (two
    // records of one site split by allele, each with its own values).
    const VCFLine* own = nullptr;
    if (site.lines > 0 && !site.differ) {
        own = fetched[siteLines[site.offset]];
    } else if (site.lines > 0 && scored) {
        // All lines are already used, so this record is one too many. More may follow, hence "at
        // least".
        if (site.taken == site.lines)
            refuseCounts(site, site.taken + 1, true);
        // With `offset` 2 and `taken` 1, the record gets the line listed at siteLines[3].
        own = fetched[siteLines[site.offset + site.taken]];
    }
    // Counted after the choice above, which uses the old value as the index of the next free line.
    if (scored)
        ++site.taken;
    if (own) {
        // Most sites have one line, parsed as it was found.
        if (parsed != own) {
            candidate.parse(own);
            parsed = own;
        }
        const EditedLine::Entry* lod = candidate.find("VQSLOD");
        double x = 0;
        if (parseDecimal(lod->value, -DBL_MAX, DBL_MAX, x) != 0)
            refuseValue(*recal, *own, "VQSLOD", lod->value, "a finite number");
        for (const EditedLine::Entry& e : candidate.info)
            if (e.key != "END")
                line.insertIfAbsent(e);
    }
    // Looked up after the join, so the FILTER follows the value that will be printed. A record
    // that joined nothing but carries its own VQSLOD is filtered too.
    if (const EditedLine::Entry* vqslod = line.find("VQSLOD")) {
        double x = 0;
        // A recal value was read when joined: one that is no number is the
        // record's own (its own entries win).
        if (parseDecimal(vqslod->value, -DBL_MAX, DBL_MAX, x) != 0)
            refuseValue(input, *line.line, "VQSLOD", vqslod->value, "a finite number");
        line.addFilter(filterFor(x));
    }
    // Reports the join alone, whether or not a FILTER was set.
    return own != nullptr;
}
