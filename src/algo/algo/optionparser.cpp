/*
 * Gathers option entries, runs getopt_long over them one option at a time, and checks the values
 * and the output word that follow. The getopt arrays are built from the entries at the first parse
 * and dropped whenever an entry is added. Each parse result is turned into an option name, with
 * null for the end and an empty string for a refusal, which nextOption() turns into an exception.
 * Scanning state lives in getopt's globals and the hints in statics, so two parsers cannot be
 * interleaved.
 */
#include "algo/algo/optionparser.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "base/nearestnames.h"
#include "base/parsers.h"

namespace {

// Returned by reference so that a recorder can install itself here and later put back the one
// before it.
OptionTableRecorder*& liveRecorder()
{
    static OptionTableRecorder* recorder = nullptr;
    return recorder;
}

void recordEntry(const OptionEntry& entry)
{
    if (liveRecorder())
        liveRecorder()->entries.push_back(entry);
}

}  // namespace

// Recorders nest: while this one lives it alone receives new entries, and the outer one resumes
// afterwards. They must therefore be destroyed in the reverse order of their creation.
OptionTableRecorder::OptionTableRecorder() : outer(liveRecorder())
{
    liveRecorder() = this;
}

OptionTableRecorder::~OptionTableRecorder()
{
    liveRecorder() = outer;
}

OptionParser::OptionParser(const struct option* table) : longOptions(nullptr)
{
    for (; table && table->name; ++table) {
        // The help text is null for entries from a plain getopt table, so print() leaves them out.
        entries.push_back(OptionEntry{table->name, table->has_arg, static_cast<char>(table->val), nullptr});
        recordEntry(entries.back());
    }
}

void OptionParser::addTable(const OptionEntry* table)
{
    for (; table && table->name; ++table) {
        entries.push_back(*table);
        recordEntry(*table);
    }
    invalidate();
}

void OptionParser::addOption(const OptionEntry& entry)
{
    entries.push_back(entry);
    recordEntry(entry);
    invalidate();
}

// Dropping the arrays makes the next parse() rebuild them and restart at the first word, so
// options should be added before parsing begins.
void OptionParser::invalidate()
{
    delete[] longOptions;
    longOptions = nullptr;
    shortOptions.clear();
}

// Appends to shortOptions, so it relies on the string being empty. A letter 'o' becomes "o"
// without a value, "o:" with a required one and "o::" with an optional one.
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
    // The extra element is the all-zero terminator that getopt_long needs to find the end.
    longOptions = new struct option[entries.size() + 1];
    // With a null flag, getopt_long returns the last field: the short letter, or 0 for an entry
    // that has none. The order matches entries, so its long index is valid there too.
    for (size_t i = 0; i < entries.size(); ++i)
        longOptions[i] = {entries[i].name, entries[i].kind, nullptr, entries[i].shortName};
    longOptions[entries.size()] = {nullptr, 0, nullptr, 0};
}

namespace {

std::string& refusedHint()
{
    static std::string hint;
    return hint;
}

std::string& nearestHint()
{
    static std::string hint;
    return hint;
}

}  // namespace

const std::string& OptionParser::refusedOptionHint()
{
    return refusedHint();
}

const std::string& OptionParser::nearestOptionsHint()
{
    return nearestHint();
}

void OptionParser::noteRefusedOption(int argc, char** argv) const
{
    // getopt_long has stepped over the word it refused. A short letter
    // (optopt) is compared with nothing: every letter is a slip from every
    // other one.
    if (optopt != 0 || optind < 1 || optind > argc || std::strncmp(argv[optind - 1], "--", 2) != 0)
        return;
    // The name lies between the dashes and any '=': "--out-file=x" gives "out-file", which is then
    // also tried as "out_file".
    const std::string name(argv[optind - 1] + 2, std::strcspn(argv[optind - 1] + 2, "="));
    // Options are spelt with '_'.
    std::string meant = name;
    for (char& c : meant)
        if (c == '-')
            c = '_';
    std::vector<std::string> names;
    for (const OptionEntry& e : entries) {
        if (meant != name && meant == e.name) {
            refusedHint() = "did you mean --" + meant + "?\n";
            return;
        }
        // One the table has, spelt whole or begun, was refused for its
        // value (missing, or given to one that takes none) or as the start
        // of several, which getopt has said: it is no slip.
        if (std::strncmp(e.name, name.c_str(), name.size()) == 0)
            return;
        names.push_back(e.name);
    }
    nearestHint() = nearestNamesHint(meant, names, "--");
}

int OptionParser::parse(int argc, char** argv, int* longIndex)
{
    if (!longOptions) {
        build();
        // glibc keeps scanner state beyond optind; 0 makes it start afresh.
        optind = 0;
    }
    // A hint describes the latest call only; one left from an earlier refusal would mislead.
    refusedHint().clear();
    nearestHint().clear();
    const int c = getopt_long(argc, argv, shortOptions.c_str(), longOptions, longIndex);
    if (c == '?')
        noteRefusedOption(argc, argv);
    if (c == -1 || c == '?' || c == ':' || optind < 2)
        return c;
    // getopt_long takes a prefix of two options that differ only in name as
    // the first of them; such a prefix names no option here.
    const bool separateValue = optarg && optind >= 2 && optarg == argv[optind - 1];
    // After "--out x" the value is the last word consumed and the option stands two back; after
    // "--out=x" the option itself is the last word.
    const char* text = argv[optind - (separateValue ? 2 : 1)];
    if (std::strncmp(text, "--", 2) != 0)
        return c;
    text += 2;
    const size_t n = std::strcspn(text, "=");
    int matches = 0;
    for (const OptionEntry& e : entries) {
        if (std::strncmp(e.name, text, n) != 0)
            continue;
        // A name typed in full wins even when longer names begin with it.
        if (e.name[n] == '\0')
            return c;
        ++matches;
    }
    // With min_depth and min_qual in the table, "--min" counts two matches and is refused, while
    // "--min_d" counts one and is accepted.
    if (matches < 2)
        return c;
    fprintf(stderr, "%s: option '--%.*s' is ambiguous; possibilities:", argv[0], static_cast<int>(n), text);
    for (const OptionEntry& e : entries)
        if (std::strncmp(e.name, text, n) == 0)
            fprintf(stderr, " '--%s'", e.name);
    fputc('\n', stderr);
    // Cleared so that the value of the first candidate is not taken along with the refusal.
    optarg = nullptr;
    return '?';
}

const char* OptionParser::next(int argc, char** argv)
{
    int longIndex = -1;
    const int c = parse(argc, argv, &longIndex);
    if (c == -1)
        return nullptr;
    // 0 means a long option without a short letter, so only the index tells which one it was.
    if (c == 0 && longIndex >= 0)
        return entries[static_cast<size_t>(longIndex)].name;
    // A short letter, or a long option with one, comes back as the letter.
    if (c != '?' && c != ':')
        for (const OptionEntry& e : entries)
            if (e.shortName == c)
                return e.name;
    return "";
}

void OptionParser::print(FILE* out, const char* title) const
{
    if (title)
        fprintf(out, "%s\n", title);
    for (const OptionEntry& e : entries) {
        if (!e.help)
            continue;
        // fprintf returns the characters written, which is the column reached. Both forms use six
        // characters before "--", so names line up with or without a letter.
        int column =
            e.shortName ? fprintf(out, "  -%c, --%s", e.shortName, e.name) : fprintf(out, "      --%s", e.name);
        // Help starts at column 24. A 15-character name ends at 23 and leaves one blank; a
        // 16-character name pushes the help to the next line.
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
            // Further lines of the help text start at the left edge and get the full 24 blanks.
            column = 0;
            text = nl + 1;
        }
    }
}

bool printUsageForHelp(Algo& algo, const char* usage, const OptionParser* options)
{
    if (algo.settings->jobMode != JOB_HELP)
        return false;
    // Without this bit init() would reject the help mode.
    algo.modeMask |= 1u << JOB_HELP;
    // Each "%s" is replaced by hand instead of using usage as a format, so it may occur any number
    // of times and other percent signs print as they are.
    for (const char* p = usage; *p;) {
        const char* at = strstr(p, "%s");
        if (!at) {
            fputs(p, stderr);
            break;
        }
        fwrite(p, 1, static_cast<size_t>(at - p), stderr);
        fputs(algo.name.c_str(), stderr);
        p = at + 2;
    }
    if (options) {
        fprintf(stderr, "Options for %s:\n", algo.name.c_str());
        options->print(stderr);
    }
    return true;
}

const char* nextOption(const Algo& algo, OptionParser& parser, int argc, char** argv)
{
    const char* option = parser.next(argc, argv);
    // The empty name marks a refusal; null, the end of the options, passes through to the caller.
    if (option && !*option)
        throw std::invalid_argument(algo.name + ": unknown option");
    return option;
}

// Call it once the options are used up, when optind marks the first remaining word. It does not
// advance optind, so with more set the caller finds the further words after that position.
const char* outputArgument(const Algo& algo, int argc, char** argv, bool more)
{
    if (optind >= argc || !*argv[optind])
        throw std::invalid_argument(algo.name + ": missing output file");
    if (!more && argc - optind > 1)
        throw std::invalid_argument(algo.name + ": extra argument after output");
    return argv[optind];
}

int optionInteger(const std::string& name, const char* option, const char* value)
{
    return optionInteger(name, option, value, INT_MIN, INT_MAX);
}

int optionInteger(const std::string& name, const char* option, const char* value, int min, int max)
{
    long v = 0;
    if (parseWholeNumber(value, min, max, v) != 0) {
        // Trailing blanks of the option text are cut so that a single one separates it from the
        // value.
        std::string typed = option;
        while (!typed.empty() && typed.back() == ' ')
            typed.pop_back();
        throw std::invalid_argument(name + ": invalid " + typed + " " + value);
    }
    return static_cast<int>(v);
}

double optionDouble(const std::string& name, const char* option, const char* value)
{
    // strtod sets errno only on failure, so an old ERANGE would otherwise reject a good value.
    errno = 0;
    char* end = nullptr;
    double v = value ? strtod(value, &end) : 0;
    // Refuses text without a number, trailing characters as in "1.5x", overflow as in "1e999", and
    // "inf" or "nan", which strtod accepts.
    if (!value || end == value || *end != '\0' || errno == ERANGE || !std::isfinite(v))
        throw std::invalid_argument(name + ": invalid " + option + " " + (value ? value : ""));
    return v;
}

double optionDouble(const std::string& name, const char* option, const char* value, double min, double max)
{
    const double v = optionDouble(name, option, value);
    // Both bounds are allowed values. NaN would pass these comparisons, but the call above has
    // already refused it.
    if (v < min || v > max)
        throw std::invalid_argument(name + ": " + option + " val " + value + " is " + doubleRangeMessage(min, max));
    return v;
}

std::string intRangeMessage(int min, int max)
{
    char text[96];
    // A bound at the limit of int counts as no bound: (1, INT_MAX) gives "not an integer >= 1",
    // while (0, 10) gives "out of range [0, 10]".
    if (max == INT_MAX && min != INT_MIN)
        snprintf(text, sizeof(text), "not an integer >= %d", min);
    else if (min == INT_MIN && max != INT_MAX)
        snprintf(text, sizeof(text), "not an integer <= %d", max);
    else
        snprintf(text, sizeof(text), "out of range [%d, %d]", min, max);
    return text;
}

std::string doubleRangeMessage(double min, double max)
{
    // %f prints a bound near DBL_MAX with 309 digits before the point, so two such bounds need
    // over 600 characters.
    char text[700];
    if (max == DBL_MAX)
        snprintf(text, sizeof(text), "not a double >= %f", min);
    else
        snprintf(text, sizeof(text), "out of range [%f, %f]", min, max);
    return text;
}
