#ifndef ALGO_CNV_CNVOPTIONS_H
#define ALGO_CNV_CNVOPTIONS_H

// The number options of the copy-number algorithms (CNV, TNcnv), read
// whole ("10x", "0.5x" and "nan" are no numbers) and checked against their
// ranges at set-up, with one wording: "NAME: Invalid OPTION value VALUE.\n"
// for a text that is no number, "NAME: OPTION value VALUE is RANGE.\n" for
// one outside its range (RANGE as intRangeMessage and doubleRangeMessage
// word it, algo/algo/optionparser.h), and "NAME: OPTION value VALUE is out
// of range.\n" for one outside its type. All std::invalid_argument.

#include <string>

// An int option in [min, max].
int cnvIntOption(const std::string& name, const char* option, const char* value, int min, int max);

// A finite double option in [min, max]; `range` words the range in the
// refusal (empty: doubleRangeMessage's text, or none for an unbounded one).
double cnvDoubleOption(const std::string& name, const char* option, const char* value, double min, double max,
                       const std::string& range = std::string());

#endif
