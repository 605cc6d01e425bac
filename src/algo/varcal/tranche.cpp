/*
 * Turns scored sites into tranches, writes them as a comma-separated text file and reads such a
 * file back. Selection sorts the sites by ascending lod, fills a running truth-sensitivity array
 * from the top score down, and finds for each target the first index whose running value reaches
 * the target's threshold; that site's lod becomes the cut. Writing derives each row's filter name
 * from the target before it, so rows are put in ascending order first. Reading parses every row
 * strictly, sorts by target, checks the rows against each other and returns them in descending
 * order. Lists are handed over as raw pointers the caller owns, but are held in unique_ptr while
 * an exception could still lose them.
 */
#include "algo/varcal/tranche.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <strings.h>

#include "algo/varcal/variantdatum.h"
#include "base/errfmt.h"
#include "base/parsers.h"
#include "base/outputstage.h"
#include "readdata/io/iohandle.h"

const char* varTypeName(int code)
{
    // Indexed by the VarType values, so the order here must follow that enum.
    static const char* const names[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};
    return code >= 0 && code <= 4 ? names[code] : "";
}

Tranche::Tranche(const std::string& filter, double target, double minLod, double knownRatio, double novelRatio,
                 int32_t known, int32_t novel, int32_t modelCode, int32_t accessible, int32_t calls)
    : filterName(filter), targetTruthSensitivity(target), minVQSLod(minLod), knownTiTv(knownRatio),
      novelTiTv(novelRatio), numKnown(known), numNovel(novel), model(modelCode), accessibleTruthSites(accessible),
      callsAtTruthSites(calls)
{
    // Both ends are allowed: 0 and 100 are valid targets.
    if (target < 0 || target > 100) {
        char text[1024];
        snprintf(text, sizeof text, "Target false discovery rate(FDS) is unreasonable %f", target);
        throw std::invalid_argument(text);
    }
}

// Walks from the highest lod down, so c is the number of truth sites kept if the cut were at site
// i. With truth flags 1,0,1,1 in ascending lod and truthCount 3, running becomes 0, 0.333, 0.333,
// 0.667. The values never fall as i grows, which lets trancheForTarget stop at the first match.
// With no truth sites the division is 0/0 and every value is NaN.
void TruthSensitivityMetric::computeRunningValues()
{
    running.resize(data.size());
    int64_t c = 0;
    for (size_t i = data.size(); i-- > 0;) {
        c += data[i]->truth;
        running[i] = 1 - static_cast<double>(c) / truthCount;
    }
}

Tranche* trancheForTarget(const std::vector<const VariantDatum*>& sorted, const SelectionMetric& metric, double target,
                          int varType)
{
    // For the truth sensitivity metric a target of 70 gives 0.3, and 100 gives exactly 0, which
    // the lowest site meets once all truth sites are counted.
    const double t = metric.thresholdOf(target);
    size_t i = 0;
    // Finds the lowest cut whose sensitivity does not exceed the target. With running values 0,
    // 0.333, 0.333, 0.667 and a threshold of 0.3 it stops at index 1, keeping two of three truth
    // sites. The negated comparison also steps over NaN, so data without truth sites reaches no
    // target.
    while (i < sorted.size() && !(metric.runningValueAt(i) >= t))
        ++i;
    // Happens when even the top site alone keeps too much: with four truth sites, one of them
    // scored highest, the last running value is 0.75, and a target of 20 needs 0.8.
    if (i == sorted.size())
        return nullptr;
    const double cut = sorted[i]->lod;
    int32_t numKnown = 0, numNovel = 0, accessible = 0, calls = 0;
    int64_t knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
    // Goes over all sites rather than from index i, because accessible counts truth sites below
    // the cut too, and sites before i can share the cut's lod and are then kept as well.
    for (const VariantDatum* d : sorted) {
        if (d->truth)
            ++accessible;
        if (!(d->lod >= cut))
            continue;
        if (d->known) {
            ++numKnown;
            // Only SNPs enter the transition/transversion ratios, so numKnown can exceed knownTi +
            // knownTv.
            if (d->snp)
                ++(d->transition ? knownTi : knownTv);
        } else {
            ++numNovel;
            if (d->snp)
                ++(d->transition ? novelTi : novelTv);
        }
        if (d->truth)
            ++calls;
    }
    // A ratio with no transversions is reported as 0 instead of dividing by zero.
    const double knownTiTv = knownTv > 0 ? static_cast<double>(knownTi) / static_cast<double>(knownTv) : 0;
    const double novelTiTv = novelTv > 0 ? static_cast<double>(novelTi) / static_cast<double>(novelTv) : 0;
    // The filter name is a placeholder: tranchesText ignores it and builds the name from the model
    // and the targets.
    return new Tranche("anonymous", target, cut, knownTiTv, novelTiTv, numKnown, numNovel, varType, accessible, calls);
}

std::vector<Tranche*> selectTranches(const std::vector<VariantDatum*>& data, const std::vector<double>& targets,
                                     int varType)
{
    // Sorts a copy of the pointers, leaving the caller's order alone.
    std::vector<const VariantDatum*> sorted(data.begin(), data.end());
    std::sort(sorted.begin(), sorted.end(),
              [](const VariantDatum* a, const VariantDatum* b) { return a->lod < b->lod; });
    int32_t truthCount = 0;
    for (const VariantDatum* d : sorted)
        truthCount += d->truth;
    // The metric keeps a reference to sorted, not a copy, so sorted must outlive it and must not
    // be reordered once the running values are computed.
    TruthSensitivityMetric metric(sorted, truthCount);
    metric.computeRunningValues();
    // Repeated targets are kept, and each one yields its own tranche.
    std::vector<double> order = targets;
    std::sort(order.begin(), order.end());
    // Owns the tranches made so far, since a later target outside [0, 100] makes the Tranche
    // constructor throw.
    std::vector<std::unique_ptr<Tranche>> out;
    for (double target : order) {
        if (sorted.empty())
            continue;
        if (Tranche* t = trancheForTarget(sorted, metric, target, varType))
            out.emplace_back(t);
    }
    std::vector<Tranche*> list;
    for (auto& t : out)
        list.push_back(t.release());
    return list;
}

std::string tranchesText(const std::vector<Tranche*>& tranches)
{
    std::vector<const Tranche*> rows(tranches.begin(), tranches.end());
    // The band names below depend on ascending targets, and callers may pass any order, such as
    // the descending list from readTranches.
    std::stable_sort(rows.begin(), rows.end(), [](const Tranche* a, const Tranche* b) {
        return a->targetTruthSensitivity < b->targetTruthSensitivity;
    });
    std::string text = "# Variant quality score tranches file\n# Version number 5\n"
                       "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
                       "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n";
    // The lower end of the next band's name. Targets 90 and 99 for SNPs give
    // VQSRTrancheSNP0.00to90.00 and VQSRTrancheSNP90.00to99.00.
    double previous = 0;
    char line[1024];
    for (const Tranche* t : rows) {
        const char* model = varTypeName(t->model & 3);
        // Without accessible truth sites the sensitivity is written as 0, which keeps the column a
        // finite number that parseTrancheRow accepts.
        const double sensitivity = t->accessibleTruthSites > 0 ? static_cast<double>(t->callsAtTruthSites) /
                                                                     static_cast<double>(t->accessibleTruthSites)
                                                               : 0;
        snprintf(line, sizeof line, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n",
                 t->targetTruthSensitivity, t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv, t->minVQSLod, model,
                 previous, t->targetTruthSensitivity, model, t->accessibleTruthSites, t->callsAtTruthSites,
                 sensitivity);
        text += line;
        previous = t->targetTruthSensitivity;
    }
    return text;
}

void writeTranches(const std::vector<Tranche*>& tranches, const std::string& path, const std::string& runLine,
                   const std::string& runId)
{
    std::string text = tranchesText(tranches);
    // After the two comment lines that open the file.
    const size_t second = text.find('\n', text.find('\n') + 1) + 1;
    // Both inserts use the same offset, so the run line, inserted second, ends up above the run
    // id.
    if (!runId.empty())
        text.insert(second, kTranchesRunIdPrefix + runId + "\n");
    if (!runLine.empty())
        text.insert(second, "# " + runLine + "\n");
    // The text goes to the staged name, and complete() is reached only after both the write and
    // the close succeeded; each failure throws before it.
    StagedOutput staged(path);
    FILE* f = openOutputStream(staged.name(), "w");
    if (!f)
        throw std::invalid_argument("cannot open file " + path + ", " + strerror(errno));
    const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved now because closing the stream may overwrite errno before the message is built.
    const int err = errno;
    // The close stands first in the condition so that it runs even after a failed write. The error
    // reported is the write's if that failed, else the close's.
    if (closeOutputStream(f) != 0 || !written)
        THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", "VarCal", path.c_str(),
                    strerror(written ? errno : err));
    staged.complete();
}

namespace {

// One row of a tranches file, every column read whole: "nan" or "1e3x" in a
// number, or a FILTER name that would break the VCF lines it is written
// into, was taken by a reading that stopped where it could.
Tranche* parseTrancheRow(std::string_view row, const std::string& path, int64_t number)
{
    auto refuse = [&](const std::string& reason) {
        throw std::invalid_argument("Unsupported tranche file " + path + "\nline " + std::to_string(number) + ": " +
                                    reason);
    };
    // An empty row still gives one empty field, so it fails the column count below; readTranches
    // relies on this to refuse blank lines between rows.
    std::vector<std::string_view> f;
    for (size_t start = 0;;) {
        const size_t comma = row.find(',', start);
        f.push_back(row.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos)
            break;
        start = comma + 1;
    }
    // Text after the eleventh column is left alone.
    if (f.size() < 11)
        refuse("fewer than the 11 columns of a tranche");
    // Column names by position, used in messages; the indexes passed to decimal and count must
    // match this order.
    static const char* const names[] = {"targetTruthSensitivity",
                                        "numKnown",
                                        "numNovel",
                                        "knownTiTv",
                                        "novelTiTv",
                                        "minVQSLod",
                                        "filterName",
                                        "model",
                                        "accessibleTruthSites",
                                        "callsAtTruthSites",
                                        "truthSensitivity"};
    auto decimal = [&](int k) {
        double v = 0;
        if (parseDecimal(f[k], -DBL_MAX, DBL_MAX, v) != 0)
            refuse(std::string(names[k]) + " " + std::string(f[k]) + " is not a finite number");
        return v;
    };
    auto count = [&](int k) {
        long v = 0;
        // The upper limit makes the narrowing cast to int32_t lossless.
        if (parseWholeNumber(f[k], 0, INT32_MAX, v) != 0)
            refuse(std::string(names[k]) + " " + std::string(f[k]) + " is not a count");
        return static_cast<int32_t>(v);
    };
    const double target = decimal(0), knownTiTv = decimal(3), novelTiTv = decimal(4), minLod = decimal(5);
    // The sensitivity column must be a finite number, but its value is dropped, as Tranche has no
    // field for it.
    decimal(10);
    const int32_t known = count(1), novel = count(2), accessible = count(8), calls = count(9);
    const std::string filter(f[6]);
    if (filter.empty())
        refuse("filterName is empty");
    // Read as unsigned char so that bytes above 0x7f do not turn negative and get refused as
    // control characters.
    for (unsigned char c : filter)
        if (c <= ' ' || c == 0x7f || c == ';')
            refuse("filterName \"" + filter + "\" holds a blank, tab, ';' or control character");
    const std::string model(f[7]);
    int code = 0;
    // Matches SNP, INDEL and BOTH in any letter case; NON_VARIANT and MNP leave code at 0 and are
    // refused.
    for (int c = 1; c <= 3; ++c)
        if (!strcasecmp(model.c_str(), varTypeName(c)))
            code = c;
    if (!code) {
        char text[1024];
        snprintf(text, sizeof text, "Unsupported model=%s in tranche file %s", model.c_str(), path.c_str());
        throw std::invalid_argument(text);
    }
    // The constructor adds its own check, so a finite target outside [0, 100] throws here, with a
    // message that lacks the path and line.
    return new Tranche(filter, target, minLod, knownTiTv, novelTiTv, known, novel, code, accessible, calls);
}

}  // namespace

namespace {

// The rows of one file together: a filterName that records passing carry
// ("PASS", ".") wrote a band unfiltered, a name on two rows of other
// targets or thresholds joined two bands, and a minVQSLod above a lower
// target's put records of a band in no band or in two. A name on two rows
// of one target and threshold is one band (VarCal writes a target given
// three times so: the second and third rows run from it to itself).
void checkTrancheRows(const std::vector<std::pair<std::unique_ptr<Tranche>, int64_t>>& rows, const std::string& path)
{
    auto refuse = [&](int64_t number, const std::string& reason) {
        throw std::invalid_argument("Unsupported tranche file " + path + "\nline " + std::to_string(number) + ": " +
                                    reason);
    };
    // Maps each name to the index of the first row that carries it.
    std::map<std::string, size_t> names;
    for (size_t k = 0; k < rows.size(); ++k) {
        const Tranche& row = *rows[k].first;
        const std::string& name = row.filterName;
        if (!strcasecmp(name.c_str(), "PASS") || name == ".")
            refuse(rows[k].second, "filterName " + name + " is the FILTER of records that pass: its band would pass");
        // emplace leaves an existing entry in place, so on a repeat seen.first still points to the
        // first row with that name, and later rows are all compared with that one.
        const auto seen = names.emplace(name, k);
        const Tranche& first = *rows[seen.first->second].first;
        if (!seen.second &&
            (first.targetTruthSensitivity != row.targetTruthSensitivity || first.minVQSLod != row.minVQSLod))
            refuse(rows[k].second,
                   "filterName " + name + " is on line " + std::to_string(rows[seen.first->second].second) + " too");
    }
    // In ascending target order (the file's own), thresholds may only fall.
    for (size_t k = 1; k < rows.size(); ++k) {
        const Tranche& lower = *rows[k - 1].first;
        const Tranche& higher = *rows[k].first;
        // Equal thresholds pass. Comparing neighbours is enough only because the caller has sorted
        // the rows by target.
        if (higher.minVQSLod > lower.minVQSLod) {
            char text[512];
            snprintf(text, sizeof text,
                     "minVQSLod %.4f of target %.2f is above minVQSLod %.4f of the lower target %.2f (line %lld): a "
                     "higher target keeps more sites, at a threshold no higher",
                     higher.minVQSLod, higher.targetTruthSensitivity, lower.minVQSLod, lower.targetTruthSensitivity,
                     static_cast<long long>(rows[k - 1].second));
            refuse(rows[k].second, text);
        }
    }
}

}  // namespace

// The optional outputs are filled while lines are read, so they may already be set when a later
// row or check throws. If a file repeats such a line, the last one wins.
std::vector<Tranche*> readTranches(const std::string& path, std::string* runLine, std::string* runId)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path.c_str(), "r"));
    if (!in)
        throw std::invalid_argument("cannot open file " + path + ", " + strerror(errno));
    std::vector<std::pair<std::unique_ptr<Tranche>, int64_t>> list;
    std::string line;
    int64_t number = 0;
    bool columnLine = false;
    BlankLineHold blanks;
    for (;;) {
        const ssize_t n = readLine(*in, line);
        if (n == 0)
            break;
        if (n < 0)
            throw std::invalid_argument("cannot read file " + path + ", " + in->strerror());
        ++number;
        // Cuts off only the "# ", so the caller gets the text that writeTranches was given.
        if (line.compare(0, strlen(kTranchesRunPrefix), kTranchesRunPrefix) == 0 && runLine)
            *runLine = std::string(lineText(line).substr(2));
        if (line.compare(0, strlen(kTranchesRunIdPrefix), kTranchesRunIdPrefix) == 0 && runId)
            *runId = std::string(lineText(line).substr(strlen(kTranchesRunIdPrefix)));
        if (line.compare(0, 22, "targetTruthSensitivity") == 0)
            columnLine = true;
        // Blank lines are held back rather than refused at once, because only a following row
        // shows whether they lie between rows or at the end of the file. Comments and the column
        // line are skipped wherever they stand.
        if (blanks.hold(line, number) || line[0] == '#' || line.compare(0, 22, "targetTruthSensitivity") == 0)
            continue;
        // A blank line between rows is refused, as it always was.
        if (const long blank = blanks.release())
            std::unique_ptr<Tranche>(parseTrancheRow(std::string_view(), path, blank));
        // The line number travels with the row, since sorting would otherwise lose it for the
        // messages of checkTrancheRows.
        list.emplace_back(std::unique_ptr<Tranche>(parseTrancheRow(lineText(line), path, number)), number);
    }
    // An empty file (or one of blank lines) is no tranches file: every
    // record passed without a word; nor is one of comments alone (VarCal's
    // file without a tranche has its column line).
    long blankAtEnd = 0;
    blanks.release(&blankAtEnd);
    // True for a file with no lines, where both are 0, and for one whose lines are all blank.
    if (number == blankAtEnd)
        throw std::invalid_argument("Unsupported tranche file " + path + "\nthe file is empty");
    // A column line without rows is accepted and returns an empty list.
    if (list.empty() && !columnLine)
        throw std::invalid_argument("Unsupported tranche file " + path + "\nline " +
                                    std::to_string(number - blankAtEnd) +
                                    ": the file ends with neither a tranche row nor the column line "
                                    "(targetTruthSensitivity,...)");
    // Must come before checkTrancheRows, which compares neighbours. Being stable, it keeps rows of
    // equal target in file order for that check.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
        return a.first->targetTruthSensitivity < b.first->targetTruthSensitivity;
    });
    checkTrancheRows(list, path);
    // Callers get the highest target first; rows of equal target therefore come out in reverse
    // file order.
    std::reverse(list.begin(), list.end());
    std::vector<Tranche*> out;
    // Ownership passes to the caller only now that every check has succeeded.
    for (auto& t : list)
        out.push_back(t.first.release());
    return out;
}
