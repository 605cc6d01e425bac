/*
 * Keeps the name-to-builder map for read filters and implements two threshold filters, one on
 * mapping quality and one on clipping. Each of the two describes its parameters once, in an option
 * table that drives both parse() and printUsage(), so the accepted keys and the usage text stay in
 * step. The table's lambdas write straight into the filter's fields, so parsing has to be over
 * before worker threads share the object through apply().
 */
#include "readdata/filters/readfilter.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "base/parsers.h"
#include "readdata/reads/read.h"

std::map<std::string, ReadFilterBuilder*>& readFilterRegistry()
{
    // A function-local map: registrations run from other units' static
    // initialisers, in an order nobody controls.
    static std::map<std::string, ReadFilterBuilder*> registry;
    return registry;
}

void registerReadFilter(const char* name, ReadFilterBuilder* builder)
{
    readFilterRegistry()[name] = builder;
}

bool takeWholeNumber(const std::string& filter, const char* key, const char* value, long min, long max, int32_t& out)
{
    long n = 0;
    if (parseWholeNumber(value, min, max, n) != 0) {
        fprintf(stderr, "%s: Invalid %s %s\n", filter.c_str(), key, value);
        return false;
    }
    // Relies on the limits given to parseWholeNumber lying within int32_t, as they do for the
    // callers here. A refused value returns earlier, so `out` keeps its default.
    out = static_cast<int32_t>(n);
    return true;
}

Read* MapQualFilter::apply(Read* read)
{
    // The cast keeps the comparison signed, so a negative min_map_qual is not turned into a huge
    // unsigned bound. At the default of 10, a read with mapq 9 is dropped and one with 10 passes.
    return static_cast<int32_t>(read->mapq) >= min_map_qual ? read : nullptr;
}

bool parseReadFilterOptions(const std::string& name, const char* text, const std::vector<ReadFilterOption>& table)
{
    if (!text)
        return true;
    std::map<std::string, std::string> params;
    parseKeyValueMap(text, ",", "=", params);
    bool ok = true;
    // Walks the keys in byte order, not in the order typed. Values accepted before or after a
    // refused one are still stored, so a filter whose parse fails is partly changed; the template
    // builder deletes it.
    for (const auto& kv : params) {
        const ReadFilterOption* option = nullptr;
        for (const ReadFilterOption& o : table)
            if (kv.first == o.key)
                option = &o;
        if (!option) {
            fprintf(stderr, "%s: Unknown option %s\n", name.c_str(), kv.first.c_str());
            ok = false;
        } else if (!option->take(kv.second.c_str())) {
            ok = false;
        }
    }
    return ok;
}

void printReadFilterUsage(const std::string& name, const std::vector<ReadFilterOption>& table)
{
    std::string line = "--read_filter " + name;
    for (const ReadFilterOption& o : table)
        line = line + "," + o.key + "=" + o.usage;
    fprintf(stderr, "%s option:\n", name.c_str());
    fprintf(stderr, "\n\t%s\n", line.c_str());
    fprintf(stderr, "\n");
}

std::vector<ReadFilterOption> MapQualFilter::options()
{
    return {
        {"min_map_qual", "INT",
         [this](const char* value) {
             return takeWholeNumber(name, "min_map_qual", value, INT32_MIN, INT32_MAX, min_map_qual);
         }},
    };
}

bool MapQualFilter::parse(const char* text)
{
    return parseReadFilterOptions(name, text, options());
}

void MapQualFilter::printUsage()
{
    printReadFilterUsage(name, options());
}

Read* OverclippingFilter::apply(Read* read)
{
    int leading = 0, trailing = 0;
    read->countClippedQuals(leading, trailing, 0);
    if (read->length - leading - trailing >= min_align_len)
        return read;
    // A short read with no clipping has ends 0 and is kept in both modes. With length 100 and the
    // default minimum of 30, clips of 40 and 35 leave 25 bases and the read is dropped; a single
    // clip of 75 also leaves 25, but drops it only when count_both_ends is false.
    int ends = (leading > 0) + (trailing > 0);
    bool drop = count_both_ends ? ends == 2 : ends >= 1;
    return drop ? nullptr : read;
}

std::vector<ReadFilterOption> OverclippingFilter::options()
{
    return {
        {"min_align_len", "INT",
         [this](const char* value) {
             if (!takeWholeNumber(name, "min_align_len", value, INT32_MIN, INT32_MAX, min_align_len))
                 return false;
             // The call above admits the whole int32_t range so that -5 reaches this test and gets
             // its own message.
             if (min_align_len >= 0)
                 return true;
             fprintf(stderr, "%s: min_align_len need be non-negative\n", name.c_str());
             return false;
         }},
        {"count_both_ends", "true/false",
         [this](const char* value) {
             if (!strcasecmp(value, "true")) {
                 count_both_ends = true;
             } else if (!strcasecmp(value, "false")) {
                 count_both_ends = false;
             } else {
                 fprintf(stderr, "%s: Unknown count_both_ends val %s\n", name.c_str(), value);
                 return false;
             }
             return true;
         }},
    };
}

bool OverclippingFilter::parse(const char* text)
{
    return parseReadFilterOptions(name, text, options());
}

void OverclippingFilter::printUsage()
{
    printReadFilterUsage(name, options());
}

// Registered before main; builders live until the process ends.
static TemplateReadFilterBuilder<MapQualFilter> mapQualFilterBuilder("MapQualFilter");
static TemplateReadFilterBuilder<OverclippingFilter> overclippingFilterBuilder("OverclippingFilter");
// The comma expression is evaluated for its side effects, and the flag's value is incidental.
// Statics of one unit are initialised top to bottom, so keeping this last means both builders are
// constructed before their addresses are registered.
static const bool plainFiltersRegistered = (registerReadFilter("MapQualFilter", &mapQualFilterBuilder),
                                            registerReadFilter("OverclippingFilter", &overclippingFilterBuilder), true);
