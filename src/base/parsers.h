#ifndef BASE_PARSERS_H
#define BASE_PARSERS_H

// Checked conversions of option values and text fields. Each returns an
// errno-style code instead of throwing: 0 success, 22 (EINVAL) nothing could
// be converted, 34 (ERANGE) the value lies outside the type or the range; on
// 34 the output holds the nearest representable or allowed value.
// The base follows the text: "0x" hexadecimal, a leading 0 octal, else 10.

#include <cstdio>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/types.h"

int parseBool(const char* text, bool& out);
int parseInt(const char* text, int& out);
int parseIntInRange(const char* text, const int& min, const int& max, int& out);
int parseUnsigned(const char* text, unsigned& out);
int parseUnsignedInRange(const char* text, const unsigned& min, const unsigned& max, unsigned& out);
int parseLong(const char* text, int64& out);
int parseLongInRange(const char* text, const int64& min, const int64& max, int64& out);
int parseUnsignedLong(const char* text, uint64& out);
int parseUnsignedLongInRange(const char* text, const uint64& min, const uint64& max, uint64& out);
int parseDouble(const char* text, double& out);
int parseDoubleInRange(const char* text, const double& min, const double& max, double& out);
// Strict: decimal digits with an optional sign and nothing else (no blanks,
// no base prefix, no fraction or suffix), inside [min, max]. Option values
// a user typed: "10x" or "1.5" is a mistake, not 10 or 1.
int parseWholeNumber(const char* text, long min, long max, long& out);
// Strict like parseWholeNumber, for fractions: an optional sign, digits with
// an optional point and fraction ("2", "2.5", ".5"), an optional exponent
// ("1e-3"), nothing else (no blanks, hexadecimal, "inf" or "nan"); finite and
// inside [min, max]. `out` is left alone on failure.
int parseDecimal(const char* text, double min, double max, double& out);
// The same two for a field inside a longer text (a value of a VCF line,
// which goes on past it): the whole view must be the number.
int parseWholeNumber(std::string_view text, long min, long max, long& out);
int parseDecimal(std::string_view text, double min, double max, double& out);

// Splitters append to `out` (not cleared). A separator must not be empty.
// The text after the last separator is appended only when not empty, so
// "a,,b" gives a, "", b and "a," gives a alone.
void splitString(const char* text, const char* sep, std::vector<std::string>& out);
void splitStringInPlace(char* text, const char* sep, std::vector<char*>& out);
void splitFirst(const char* text, const char* sep, std::string& first, std::string& second);
// Returns the separator's length, or 0 (and second = null) without one.
int splitFirstInPlace(char* text, const char* sep, char*& first, char*& second);

// "k=v,k2=v2": items split like splitString, each cut at its first keySep.
void parseKeyValueList(const char* text, const char* itemSep, const char* keySep,
                       std::vector<std::pair<std::string, std::string>>& out);
void parseKeyValueMap(const char* text, const char* itemSep, const char* keySep,
                      std::map<std::string, std::string>& out);

// Blank lines at the end of a table are no rows (a last line break an
// editor or a script doubled). A reader holds each blank line back and,
// when a line with text follows, treats the lines held as it always did;
// those still held when the file ends are dropped.
bool isBlankLine(std::string_view line);  // only blanks, tabs, CR and LF

class BlankLineHold {
public:
    // True when `line` (its line end included or not) is blank: the caller
    // goes on to the next line.
    bool hold(std::string_view line, long number);
    // Before a line with text: the number of the first line held (0 for
    // none) and, in `count`, how many; nothing is held afterwards.
    long release(long* count = nullptr);

private:
    long first_ = 0, count_ = 0;
};

// The line after a refused word of an option with a fixed set of values:
// "--OPTION takes one of: A, B, C\n", or with `list` "--OPTION takes one or
// more of, separated by commas: A, B, C\n" (a trailing blank of the
// option's table name dropped).
std::string valuesLine(const std::string& option, std::initializer_list<const char*> values, bool list = false);

// A read-only stream over the same regular file that reads by position
// (pread), so several threads can read one open file at once. Starts at
// offset 0; never moves the descriptor's own position. Null with errno on
// failure (ESPIPE for anything but a regular file). bufferSize 0 means 64 KiB.
FILE* openPreadFile(FILE* file, int bufferSize);

#endif
