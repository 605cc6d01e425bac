#ifndef ALGO_VCALL_KMERSIZES_H
#define ALGO_VCALL_KMERSIZES_H

// The `kmer_sizes` option of the assembly-based callers: a comma-separated
// list of integers, each read in the base its text shows ("0x" hexadecimal, a
// leading 0 octal, else decimal). A value starting with "+" adds to the
// current list; otherwise the list is replaced.

#include <string>
#include <vector>

// Appends the items of `text`: false unless each ends exactly at a comma or
// at the text's end (an empty item, a trailing comma or "15x" fail) and
// is at least 1 ("-1" and "0" fail).
bool parseKmerSizes(const char* text, std::vector<int>& sizes);

// Applies an option value to `sizes`; throws std::invalid_argument
// "<algo>: kmer size list <value without its +>" on a bad list, with a
// line after it that says what a size must be.
void parseKmerSizesOption(const std::string& algoName, const char* value, std::vector<int>& sizes);

#endif
