#ifndef ALGO_METRICS_METRICSETUP_H
#define ALGO_METRICS_METRICSETUP_H

// What the metric algorithms share around their counting: the usage text,
// the option loop and its true/false values, the output argument and input
// checks of their constructors, the opening and the checked close of their
// table files, and the reference fetch whose failure ends the run. Every
// error text begins with the algorithm's name; bad use is
// std::invalid_argument (status 1), failures at run time std::runtime_error
// (status 255).

#include <cstdio>
#include <functional>
#include <string>

#include "base/types.h"

class Algo;
struct AlgoSettings;
class OptionParser;

// In help mode: printUsageForHelp with "Usage for NAME:", the
// driver line and "--algo NAME " + `pattern`, then the option table when
// `options` is given; true (the constructor ends there). False otherwise.
bool printMetricHelp(Algo& algo, const char* pattern, const OptionParser* options);

// OptionParser::next over argv: `handle` gets each option's long name and
// value. A word the parser does not know, or a value missing, throws NAME +
// `badOption`, with getopt's answer '?' appended when `withChar`. Returns
// the index of the first positional word.
int parseMetricOptions(OptionParser& parser, int argc, char** argv, const std::string& name, const char* badOption,
                       bool withChar, const std::function<void(const char* option, const char* value)>& handle);

// "true" or "false" exactly; else NAME ": set true or false for argument "
// OPTION.
bool parseTrueFalse(const std::string& name, const char* option, const char* value);

// The single output argument among argv[first, argc): ": missing output
// file" without one, ": extra argument after output" with more.
const char* metricOutputArgument(const std::string& name, int argc, char** argv, int first);
// The output argument of an algorithm whose outputs are PREFIX.SUFFIX,
// refused when it ends in "/", "." or "..": the outputs would be hidden
// files inside the folder.
const char* metricPrefixArgument(const std::string& name, int argc, char** argv, int first);

// ": missing reference and bam input", ": missing reference" or
// ": missing bam input" for what the settings lack.
void requireReferenceAndReads(const std::string& name, const AlgoSettings* settings);

// Opens the table file for `path` for writing under a staged name
// (openStagedFile); "cannot open file PATH, " and the system's text
// otherwise (after NAME ": " when `name` is given). The file appears at
// `path` only after closeMetricFile, when the run succeeds.
FILE* openMetricFile(const std::string& path, const std::string& name = std::string());

// An integer field of a file read as decimal: leading blanks and a sign
// accepted, reading stops at the first other character, no digits read as
// 0. Callers keep the low bits their field holds.
int64 metricDecimal(const char* text);

// Flushes and closes `file` (null afterwards) and hands the staged output
// over as complete; a failed write, flush or close removes it and throws
// the catalogue form of "%s: Failed to close file %s: %s\n", or of "Failed
// to close file %s: %s\n" when `name` is empty. Nothing for a null file.
// `writeError` is the errno of an earlier write that failed (0: none): a
// buffered write that fails leaves the stream's error flag but loses its
// cause, which the message would then give as "Input/output error".
void closeMetricFile(FILE*& file, const std::string& name, const std::string& path, int writeError = 0);

// Writes `text` to `file` (null: nothing); keeps the errno of the first
// failure in `writeError` for closeMetricFile.
void writeMetricText(FILE* file, const std::string& text, int& writeError);

#endif
