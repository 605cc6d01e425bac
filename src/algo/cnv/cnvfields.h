#ifndef ALGO_CNV_CNVFIELDS_H
#define ALGO_CNV_CNVFIELDS_H

// The number fields of the copy-number text files (read-count tables,
// segment files, tumor pileups), each read as a whole: "12x", "abc", an
// empty field or a blank is no number, where reading as far as the digits
// went took 12 or 0. Every number is decimal: positions too, leading zeros
// included ("0777" is 777, as every table tool reads it; C's automatic base
// made it 511, and "0x10" 16).
// Callers word their refusals with the file and line.

#include <cstdint>
#include <string>

// A field wholly an unsigned decimal number (digits only, leading zeros
// decimal: "0777" is 777) not above `max`.
bool wholeDecimalPosition(const char* text, uint64_t max, uint64_t& out);

// A field wholly a decimal integer (an optional "-", digits) in [min, max].
bool wholeInteger(const char* text, long min, long max, long& out);

// A field wholly a finite decimal number ("2", "-2.5", ".5", "1e-3"; not
// "nan", "inf", hexadecimal or blanks).
bool wholeReal(const char* text, double& out);

// `text` quoted for a message, cut after 40 bytes.
std::string quotedField(const char* text);

#endif
