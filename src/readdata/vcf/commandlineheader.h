#ifndef READDATA_VCF_COMMANDLINEHEADER_H
#define READDATA_VCF_COMMANDLINEHEADER_H

// The header line that records which run of the system wrote a VCF:
//   ##TarvesimCommandLine.NAME=<ID=NAME,Version="Tarvesim VERSION",
//   Date="YYYY-MM-DDTHH:MM:SSZ",CommandLine="...">
// (one line; the date is the UTC time of the call). Every algorithm that
// writes a VCF of its own records its run through here, so the release
// text, the date form and the line's shape are made in one place.

#include <string>

class VCFHeader;

// Adds (or replaces) the line of algorithm `name` in `header`.
// `quotedCommandLine` is the command line as a quoted header value
// (quotedHeaderValue of Algo::commandLine).
void addCommandLineHeader(VCFHeader& header, const std::string& name, const std::string& quotedCommandLine);

// The same line as text, ending in "\n", for a writer that copies header
// text rather than building a VCFHeader.
std::string commandLineHeaderLine(const std::string& name, const std::string& quotedCommandLine);

#endif
