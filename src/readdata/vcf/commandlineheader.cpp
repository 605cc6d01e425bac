/*
 * Builds the record of a run in two forms, as an item of a VCFHeader and as finished text. Both
 * take version and date from the same two helpers, which supply the quotes themselves; the command
 * line must arrive already quoted, as it is inserted unchanged.
 */
#include "readdata/vcf/commandlineheader.h"

#include <ctime>

#include "readdata/vcf/vcfheader.h"

#ifndef TARVESIM_VERSION
#define TARVESIM_VERSION "unknown"
#endif

namespace {

const char kCategoryPrefix[] = "TarvesimCommandLine.";

// The Version value, quotes included.
std::string versionValue()
{
    return std::string("\"Tarvesim ") + TARVESIM_VERSION + "\"";
}

// The Date value of now, quotes included.
std::string dateValue()
{
    char date[64];
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    // The quotes are part of the format: time 0 gives "1970-01-01T00:00:00Z", 22 characters with
    // its quotes, well within the buffer.
    strftime(date, sizeof date, "\"%FT%TZ\"", &utc);
    return date;
}

}  // namespace

void addCommandLineHeader(VCFHeader& header, const std::string& name, const std::string& quotedCommandLine)
{
    const std::string category = kCategoryPrefix + name;
    const std::string version = versionValue();
    const std::string date = dateValue();
    header.addItem(category.c_str(), name.c_str(), "Version", version.c_str(), "Date", date.c_str(), "CommandLine",
                   quotedCommandLine.c_str(), static_cast<const char*>(nullptr));
}

std::string commandLineHeaderLine(const std::string& name, const std::string& quotedCommandLine)
{
    return "##" + (kCategoryPrefix + name) + "=<ID=" + name + ",Version=" + versionValue() + ",Date=" + dateValue() +
           ",CommandLine=" + quotedCommandLine + ">\n";
}
