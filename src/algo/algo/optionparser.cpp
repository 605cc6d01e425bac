#include "algo/algo/optionparser.h"

#include <cstring>

OptionParser::OptionParser(const struct option* table) : longOptions(nullptr)
{
    for (; table && table->name; ++table)
        entries.push_back(OptionEntry{table->name, table->has_arg, static_cast<char>(table->val), nullptr});
}

void OptionParser::addTable(const OptionEntry* table)
{
    for (; table && table->name; ++table)
        entries.push_back(*table);
    invalidate();
}

void OptionParser::addOption(const OptionEntry& entry)
{
    entries.push_back(entry);
    invalidate();
}

void OptionParser::invalidate()
{
    delete[] longOptions;
    longOptions = nullptr;
    shortOptions.clear();
}

void OptionParser::build()
{
    for (const OptionEntry& e : entries) {
        if (!e.shortName)
            continue;
        shortOptions += e.shortName;
        if (e.kind == 1)
            shortOptions += ":";
        else if (e.kind == 2)
            shortOptions += "::";
    }
    longOptions = new struct option[entries.size() + 1];
    for (size_t i = 0; i < entries.size(); ++i)
        longOptions[i] = {entries[i].name, entries[i].kind, nullptr, entries[i].shortName};
    longOptions[entries.size()] = {nullptr, 0, nullptr, 0};
}

int OptionParser::parse(int argc, char** argv, int* longIndex)
{
    if (!longOptions) {
        build();
        // glibc keeps scanner state beyond optind; 0 makes it start afresh.
        optind = 0;
    }
    return getopt_long(argc, argv, shortOptions.c_str(), longOptions, longIndex);
}

void OptionParser::print(FILE* out, const char* title) const
{
    if (title)
        fprintf(out, "%s\n", title);
    for (const OptionEntry& e : entries) {
        if (!e.help)
            continue;
        int column = e.shortName ? fprintf(out, "  -%c, --%s", e.shortName, e.name) : fprintf(out, "      --%s", e.name);
        if (column > 23) {
            fputc('\n', out);
            column = 0;
        }
        const char* text = e.help;
        for (;;) {
            fprintf(out, "%*s", 24 - column, "");
            const char* nl = strchr(text, '\n');
            size_t len = nl ? static_cast<size_t>(nl - text) : strlen(text);
            fprintf(out, "%.*s\n", static_cast<int>(len), text);
            if (!nl)
                break;
            column = 0;
            text = nl + 1;
        }
    }
}
