#ifndef ALGO_ALGO_OPTIONPARSER_H
#define ALGO_ALGO_OPTIONPARSER_H

// The getopt_long option table of the driver and of every algorithm, with
// the option list of a usage text. Parsing uses the process-wide getopt
// state, so it runs on the main thread only.

#include <climits>
#include <cstdio>
#include <getopt.h>
#include <string>
#include <vector>

class Algo;

struct OptionEntry {
    const char* name;  // null ends a table
    int kind;          // 0 no argument, 1 required, 2 optional (joined by '=')
    char shortName;    // 0 when none
    const char* help;  // null hides the option from the usage
};

class OptionParser {
public:
    OptionParser() : longOptions(nullptr) {}
    // From a getopt-style table; the value becomes the short letter.
    explicit OptionParser(const struct option* table);
    OptionParser(const OptionParser&) = delete;
    OptionParser& operator=(const OptionParser&) = delete;
    ~OptionParser() { invalidate(); }

    void addTable(const OptionEntry* table);
    void addOption(const OptionEntry& entry);
    void invalidate();

    // getopt_long over the table: the short letter, 0 for a long-only
    // option (its position in *longIndex), '?' for an unknown option or a
    // missing argument, -1 at the end. The first call after a change starts
    // the scan afresh at argv[1].
    int parse(int argc, char** argv, int* longIndex);

    // After parse returned '?' for a long option the table lacks, spelt
    // with '-' where one of its options has '_' ("--emit-mode"): "did you
    // mean --emit_mode?" and "\n"; else empty. Kept until the next parse
    // by any parser (the caller's message about the refusal comes first,
    // the line after it says what was meant).
    static const std::string& refusedOptionHint();
    // After parse returned '?' for a long option the table lacks: the
    // table's options nearest it, hidden ones included, as
    // nearestNamesHint gives them ("did you mean --emit_mode?" and "\n");
    // empty when none is near, when refusedOptionHint says what was meant,
    // for a short letter, and for an option the table has, whole or begun
    // (its value was missing, or it began several). Kept as long as
    // refusedOptionHint.
    static const std::string& nearestOptionsHint();

    // parse by name: the next option's long name (a short letter stands for
    // its entry's name), its value in optarg; null at the end. An option the
    // table lacks, or one missing its value (getopt has printed which), is
    // the empty name "".
    const char* next(int argc, char** argv);

    // The option list: the title and "\n" when given, then one entry per
    // line with its help text from column 24.
    void print(FILE* out, const char* title = nullptr) const;

    const OptionEntry& entry(int i) const { return entries[i]; }
    size_t size() const { return entries.size(); }

private:
    void build();
    void noteRefusedOption(int argc, char** argv) const;

    std::vector<OptionEntry> entries;
    std::string shortOptions;
    struct option* longOptions;
};

// While one lives (on the main thread), every option table added to an
// OptionParser is copied into `entries` as well: the driver learns the
// options an algorithm takes, hidden ones included, by building it in help
// mode, which makes its parsers without reading a word or opening a file.
// One made while another lives takes the tables until it ends.
class OptionTableRecorder {
public:
    OptionTableRecorder();
    OptionTableRecorder(const OptionTableRecorder&) = delete;
    OptionTableRecorder& operator=(const OptionTableRecorder&) = delete;
    ~OptionTableRecorder();

    std::vector<OptionEntry> entries;

private:
    OptionTableRecorder* outer;
};

// What an algorithm's constructor does with its words, in the form every
// algorithm shares.

// In help mode: marks the mode as supported by `algo`, prints `usage` with
// each "%s" in it replaced by the algorithm's name, then "Options for NAME:"
// and the option list of `options` when given, and returns true (the
// constructor ends there). False in any other mode.
bool printUsageForHelp(Algo& algo, const char* usage, const OptionParser* options);

// The next option of argv through `parser` (OptionParser::next); a word the
// parser does not know throws std::invalid_argument "NAME: unknown option".
const char* nextOption(const Algo& algo, OptionParser& parser, int argc, char** argv);

// An integer option's value: the whole text a decimal number (sign
// allowed) within 32 bits, else std::invalid_argument "NAME: invalid OPTION
// VALUE". Read as far as its digits go, "abc" or "6OO" silently became 0 or
// 6 and changed what was counted or marked. Trailing blanks of a table's
// option name are not shown.
int optionInteger(const std::string& name, const char* option, const char* value);
// The same, inside [min, max]: a count or distance below its least value
// ("-1" for a size) is refused the same way, not read as "none" or "all".
int optionInteger(const std::string& name, const char* option, const char* value, int min, int max = INT_MAX);
// A floating-point option's value: the whole text one finite number (as
// strtod reads it), else std::invalid_argument "NAME: invalid OPTION VALUE"
// (a missing value reads as empty).
double optionDouble(const std::string& name, const char* option, const char* value);
// The same, inside [min, max]: a fraction outside [0, 1] or a negative
// threshold is refused, "NAME: OPTION val VALUE is out of range [MIN, MAX]"
// (doubleRangeMessage).
double optionDouble(const std::string& name, const char* option, const char* value, double min, double max);

// How a rejected option value's range reads: for an int, "not an integer >=
// MIN" when only the minimum binds, "not an integer <= MAX" when only the
// maximum does, else "out of range [MIN, MAX]" ("%d"); for a double, "not a
// double >= MIN" when the maximum is the largest double, else "out of range
// [MIN, MAX]" ("%f").
std::string intRangeMessage(int min, int max);
std::string doubleRangeMessage(double min, double max);

// The output word argv[optind] after the options: "NAME: missing output
// file" without one (or for an empty word), "NAME: extra argument after output" when more words
// follow, unless `more` (merge runs list their inputs after it).
const char* outputArgument(const Algo& algo, int argc, char** argv, bool more = false);

#endif
