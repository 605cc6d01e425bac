// A preload library for docs_test.py: the option tables the driver and its
// algorithms hand to getopt_long, written to the file TV_OPTION_DUMP names,
// then the call goes on to the C library's getopt_long unchanged. The
// tables are the parsers' own, hidden options included, so the docs' option
// tables are checked against what is parsed, not against a list kept
// beside it.
//
// One block per scan: each time a call starts one (optind 0, as every
// parser sets it first) or brings another table than the last call (a
// table freed and made anew may come back at the same address, so the
// address alone does not tell a new parser): "table" and the short-option
// string, then one line per entry, "NAME
// HAS_ARG VAL" (VAL the short letter's code, 0 for a long-only option).

#include <dlfcn.h>
#include <getopt.h>

#include <cstdio>
#include <cstdlib>

namespace {

using GetoptLong = int (*)(int, char* const*, const char*, const struct option*, int*);

void dumpTable(const char* shortOptions, const struct option* table)
{
    const char* path = std::getenv("TV_OPTION_DUMP");
    if (!path || !*path)
        return;
    FILE* out = std::fopen(path, "a");
    if (!out)
        return;
    std::fprintf(out, "table %s\n", shortOptions ? shortOptions : "");
    for (; table && table->name; ++table)
        std::fprintf(out, "%s %d %d\n", table->name, table->has_arg, table->val);
    std::fclose(out);
}

}  // namespace

extern "C" int getopt_long(int argc, char* const* argv, const char* shortOptions, const struct option* table,
                           int* longIndex)
{
    static GetoptLong next = reinterpret_cast<GetoptLong>(dlsym(RTLD_NEXT, "getopt_long"));
    static const struct option* last = nullptr;
    if (table != last || optind == 0) {
        last = table;
        dumpTable(shortOptions, table);
    }
    if (!next)
        std::abort();
    return next(argc, argv, shortOptions, table, longIndex);
}
