/*
 * Binds read groups of the merged input to recalibration tables, then rewrites the base qualities
 * of their reads through those bindings. QualTransform::setTables does the matching once and
 * stores one binding per read group, at the read group's position in the input set. apply and
 * needsIndelQuals then only look up that binding through bindingOf, so setTables has to run before
 * any read is changed. QualCalFilter reads no tables itself: parse checks the option text and
 * keeps the values, and applyOptions hands them to a table.
 */
#include "readdata/filters/qualtransform.h"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <strings.h>

#include "base/errfmt.h"
#include "base/parsers.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"

// Every read group starts unbound, so apply returns reads unchanged until setTables has run. With
// a null input set there are no bindings at all, and bindingOf turns down every index.
QualTransform::QualTransform(InputSet* inputSet)
    : ReadFilter("QualTransform"), readGroupTables(inputSet ? inputSet->readGroups.size() : 0, Binding{-1, -1}),
      inputSet(inputSet)
{}

// Matches each read group to a table in two steps, first by ID alone and then by ID and platform,
// and collects the misses for the messages after the loop. The tables and bindings are replaced
// before the checks, so a throw leaves the new ones in place, not the former ones.
void QualTransform::setTables(const std::vector<QualTable*>& t, const std::vector<int>& options)
{
    tables = t;
    tableOptions.assign(options.begin(), options.end());
    // A missing option reads as 0: recalibrate BI/BD as well.
    tableOptions.resize(tables.size(), 0);
    size_t groups = inputSet ? inputSet->readGroups.size() : 0;
    readGroupTables.assign(groups, Binding{-1, -1});
    int conflicts = 0;
    int served = 0;
    std::vector<std::string> noPlatform, noRows;
    std::vector<std::pair<int32, std::string>> unknownPlatform;  // table, "ID (PL)"
    // Counts the read groups bound to each table, by table index; a zero left here after the loop
    // means a table with no use for this input.
    std::vector<int> servedBy(tables.size(), 0);
    for (size_t g = 0; g < groups; ++g) {
        const InputReadGroup& rg = inputSet->readGroups[g];
        Binding& entry = readGroupTables[g];
        entry.table = -1;
        entry.tableReadGroup = -1;
        // Skipped without a message: a read group with no ID has nothing to look up, and it enters
        // none of the lists below.
        if (!rg.ID || tables.empty())
            continue;
        // Tested before any table is asked, so this list can also hold read groups that no table
        // knows. The error text below looks them up again by ID for that reason.
        if (!rg.PL) {
            noPlatform.push_back(rg.ID);
            continue;
        }
        for (size_t k = 0; k < tables.size(); ++k) {
            // A null platform asks by ID only. A table that lists the read group under another
            // platform is thus still found here, and the mismatch is reported separately below.
            if (!tables[k] || tables[k]->getReadGroupIndex(rg.ID, nullptr) < 0)
                continue;
            // Counted once per extra table: a read group listed in three tables prints two errors.
            // The search goes on, so all conflicts are printed before the throw after the loop.
            if (entry.table >= 0) {
                fprintf(stderr, "Error: read group %s is in more than one QualCal tables\n", rg.ID);
                ++conflicts;
            }
            // The last table listing the read group wins.
            entry.table = static_cast<int32>(k);
        }
        if (entry.table < 0) {
            noRows.push_back(rg.ID);
            continue;
        }
        // This second lookup adds the platform and gives the index that recalibrateRead later
        // receives in the binding.
        int index = tables[entry.table]->getReadGroupIndex(rg.ID, rg.PL);
        if (index < 0) {
            fprintf(stderr,
                    "Warning: read group %s has an unknown platform %s, quality correction will not be applied\n",
                    rg.ID, rg.PL);
            // Has to come before the reset of entry.table, since the pair records which table
            // turned the platform down.
            unknownPlatform.emplace_back(entry.table, rg.ID + std::string(" (PL ") + rg.PL + ")");
            entry.table = -1;
            continue;
        }
        entry.tableReadGroup = index;
        ++served;
        ++servedBy[static_cast<size_t>(entry.table)];
    }
    if (conflicts)
        throw std::invalid_argument(ERROR_FORMAT("Conflicting QualCal tables"));
    // When a non-null table was given, the loop below throws right after this warning; the run
    // goes on past it only if there was no such table.
    if (!served)
        fprintf(stderr, "Warning: none of the QualCal tables is applicable to the input BAM files\n");
    // A table given for these inputs that serves none of their read groups
    // left every quality as it was while the run reported success.
    for (size_t k = 0; k < tables.size(); ++k)
        if (tables[k] && !servedBy[k]) {
            // The table may hold the read groups: their rows are found by ID
            // and platform, and the inputs' @RG lines lack the platform.
            std::vector<std::string> listed, otherPlatform;
            for (const std::string& id : noPlatform)
                if (tables[k]->getReadGroupIndex(id.c_str(), nullptr) >= 0)
                    listed.push_back(id);
            for (const auto& u : unknownPlatform)
                if (u.first == static_cast<int32>(k))
                    otherPlatform.push_back(u.second);
            // Stays empty when neither list names this table. A missing platform is reported ahead
            // of an unsupported one when both occur.
            std::string cause;
            if (!listed.empty())
                cause = "\nits read group" + std::string(listed.size() > 1 ? "s " : " ") + joinedIds(listed) +
                        (listed.size() > 1 ? " have" : " has") +
                        " no platform (PL) in the inputs' @RG lines, and a table's rows are found by read group and "
                        "platform: add the PL the table was made with";
            else if (!otherPlatform.empty())
                cause = "\nit has no rows for the platform of its read group" +
                        std::string(otherPlatform.size() > 1 ? "s " : " ") + joinedIds(otherPlatform);
            throw std::invalid_argument(
                formatMessage(ERROR_FORMAT("QualCal table %s applies to none of the input's read groups (%s)"),
                              tables[k]->displayName().c_str(), readGroupList().c_str()) +
                cause);
        }
    // Read groups no table serves keep their qualities while the others'
    // change: say which.
    for (const std::string& id : noPlatform)
        fprintf(stderr, "Warning: read group %s has no platform (PL), quality correction will not be applied\n",
                id.c_str());
    if (!noRows.empty())
        fprintf(stderr, "Warning: %s no rows for read group%s %s: %s reads keep their qualities\n",
                tableNames().c_str(), noRows.size() > 1 ? "s" : "", joinedIds(noRows).c_str(),
                noRows.size() > 1 ? "their" : "its");
}

// Builds subject and verb for a message, such as "the QualCal tables a, b have". Names carry their
// own leading space, so with no named table the text is still well spaced: "the QualCal table
// has".
std::string QualTransform::tableNames() const
{
    std::string names;
    size_t named = 0;
    for (const QualTable* t : tables)
        if (t && !t->displayName().empty())
            names += (named++ ? ", " : " ") + t->displayName();
    if (tables.size() > 1)
        return "the QualCal tables" + names + " have";
    return "the QualCal table" + names + " has";
}

// Joins at most eight IDs and counts the rest: ten IDs give eight names and then " and 2 more".
std::string QualTransform::joinedIds(const std::vector<std::string>& ids)
{
    const size_t shown = 8;
    std::string text;
    for (size_t k = 0; k < ids.size() && k < shown; ++k)
        text += (k ? ", " : "") + ids[k];
    if (ids.size() > shown)
        text += " and " + std::to_string(ids.size() - shown) + " more";
    return text;
}

std::string QualTransform::readGroupList() const
{
    const size_t shown = 8;
    const size_t groups = inputSet ? inputSet->readGroups.size() : 0;
    if (!groups)
        return "the input has no read groups";
    std::string text = "input read groups ";
    for (size_t g = 0; g < groups && g < shown; ++g) {
        const InputReadGroup& rg = inputSet->readGroups[g];
        text += (g ? ", " : "") + std::string(rg.ID ? rg.ID : "(no ID)");
        if (rg.PL)
            text += std::string(" (PL ") + rg.PL + ")";
    }
    if (groups > shown)
        text += " and " + std::to_string(groups - shown) + " more";
    return text;
}

// Null means that the read group's qualities stay as they are. The sign of each index is tested
// before its cast to size_t, where a negative value would turn into a huge one. The pointer leads
// into readGroupTables, so it must not be kept across a call of setTables.
const QualTransform::Binding* QualTransform::bindingOf(const InputReadGroup* readGroup) const
{
    if (!readGroup || readGroup->index < 0 || size_t(readGroup->index) >= readGroupTables.size())
        return nullptr;
    const Binding& entry = readGroupTables[readGroup->index];
    if (entry.table < 0 || size_t(entry.table) >= tables.size() || !tables[entry.table])
        return nullptr;
    return &entry;
}

// Changes the read in place and returns the same pointer on every path, so no read is dropped
// here. The result of recalibrateRead is not used: a 0 means the table left the qualities alone.
Read* QualTransform::apply(Read* read)
{
    const Binding* entry = bindingOf(read->readGroup);
    if (!entry)
        return read;
    // A record stored without qualities has none to rewrite: recalibrating
    // the marker would invent qualities for it.
    if (read->storedWithoutQuals())
        return read;
    const QualTable* table = tables[entry->table];
    // Bit 0 of a table's option limits the rewrite to base qualities; the null pointers tell the
    // table that there are no BI/BD characters to change.
    if (tableOptions[entry->table] & 1) {
        table->recalibrateRead(*read, read->quals(), nullptr, nullptr, *entry);
        return read;
    }
    // Comes before getBITag and getBDTag, so the pointers passed on are those of the tags as this
    // call leaves them.
    read->addIndelQualTags();
    table->recalibrateRead(*read, read->quals(), reinterpret_cast<uint8*>(read->getBITag()),
                           reinterpret_cast<uint8*>(read->getBDTag()), *entry);
    return read;
}

// Tests the same binding and option bit as apply, so the answer matches the branch there that adds
// and rewrites BI/BD. The two must be changed together.
bool QualTransform::needsIndelQuals(const InputReadGroup* readGroup)
{
    const Binding* entry = bindingOf(readGroup);
    return entry && !(tableOptions[entry->table] & 1);
}

namespace {

// "true" or "false" in any case; false for anything else.
bool parseTrueFalse(const std::string& text, bool& out)
{
    // Other text leaves `out` untouched, so a bad value keeps the setting held before.
    if (!strcasecmp(text.c_str(), "true"))
        out = true;
    else if (!strcasecmp(text.c_str(), "false"))
        out = false;
    else
        return false;
    return true;
}

}  // namespace

// Only a missing table ends parsing early. Other bad values print a message and clear `ok`, so one
// call reports them all.
bool QualCalFilter::parse(const char* text)
{
    if (!text)
        return true;
    parseKeyValueMap(text, ",", "=", params);
    auto t = params.find("table");
    if (t == params.end()) {
        fprintf(stderr, "%s: missing param table\n", name.c_str());
        return false;
    }
    table = t->second;
    // Taken out so that the loop below does not report it as unknown; what remains in params later
    // tells applyOptions which options were given.
    params.erase(t);
    bool ok = true;
    for (const auto& kv : params) {
        const std::string& key = kv.first;
        const std::string& value = kv.second;
        if (key == "prior") {
            if (parseDecimal(value.c_str(), -DBL_MAX, DBL_MAX, prior) != 0) {
                fprintf(stderr, "%s: Invalid prior %s\n", name.c_str(), value.c_str());
                ok = false;
            } else if (prior <= 0) {
                // The table reads a prior of 0 or less as "none given" and
                // uses its own estimate instead.
                fprintf(stderr, "%s: Invalid prior %s, a quality above 0 expected\n", name.c_str(), value.c_str());
                ok = false;
            }
        } else if (key == "min_qual") {
            // The call stands left of && so that the value is still parsed and checked after an
            // earlier option has failed.
            ok = takeWholeNumber(name, "min_qual", value.c_str(), INT32_MIN, INT32_MAX, min_qual) && ok;
        } else if (key == "indel") {
            if (!parseTrueFalse(value, indel)) {
                fprintf(stderr, "%s: Unknown indel val %s\n", name.c_str(), value.c_str());
                ok = false;
            }
        } else if (key == "levels") {
            std::vector<std::string> parts;
            splitString(value.c_str(), "/", parts);
            for (const std::string& part : parts) {
                // Each level is compared with the last accepted one. In "10/20/3/30" the 3 is
                // refused and not stored, 30 is then compared with 20 and stored, and the parse
                // still fails. A level of 0 is allowed.
                int32 level = 0;
                if (!takeWholeNumber(name, "level", part.c_str(), INT32_MIN, INT32_MAX, level)) {
                    ok = false;
                } else if (level < 0) {
                    fprintf(stderr, "%s: Negative level %s\n", name.c_str(), part.c_str());
                    ok = false;
                } else if (!levels.empty() && level <= levels.back()) {
                    // The levels are bin edges from low to high: one out of
                    // order or repeated is a typo ("10/20/3" for 30) that
                    // would bin other qualities than asked.
                    fprintf(stderr, "%s: levels %s not ascending at %s\n", name.c_str(), value.c_str(), part.c_str());
                    ok = false;
                } else {
                    levels.push_back(static_cast<int32>(level));
                }
            }
        } else if (key == "rounding_down") {
            if (!parseTrueFalse(value, rounding_down)) {
                fprintf(stderr, "%s: Unknown rounding val %s\n", name.c_str(), value.c_str());
                ok = false;
            }
        } else {
            fprintf(stderr, "%s: Unknown param %s\n", name.c_str(), key.c_str());
            ok = false;
        }
    }
    return ok;
}

void QualCalFilter::printUsage()
{
    fprintf(stderr, "%s option:\n", name.c_str());
    fprintf(stderr,
            "\n\t--read_filter %s,prior=FLOAT,min_qual=INT,indel=true/false,levels=l1/l2/l3,rounding_down=true/false\n",
            name.c_str());
    fprintf(stderr, "\n");
}

// Copies only the options named in the filter text, going by the keys in params and not by the
// values, so a table keeps its own setting for the others.
void QualCalFilter::applyOptions(QualTable* t) const
{
    // Given empty, the levels still reach the table, which warns.
    if (params.count("levels"))
        t->setStaticQuantization(levels);
    if (params.count("rounding_down"))
        t->roundDown = rounding_down;
    if (params.count("prior"))
        t->prior = prior;
    if (params.count("min_qual"))
        t->minQual = min_qual;
}

static TemplateReadFilterBuilder<QualCalFilter> qualCalFilterBuilder("QualCalFilter");
// The comma expression registers the builder during static initialisation and yields true. It must
// stay below the builder's definition: statics of one source file are initialised in order, so the
// builder exists before its address is passed on.
static const bool qualCalFilterRegistered = (registerReadFilter("QualCalFilter", &qualCalFilterBuilder), true);
