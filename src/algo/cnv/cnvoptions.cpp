/*
 * Converts option text to an int or a double within limits, or throws std::invalid_argument worded
 * after the parser's code.
 */
#include "algo/cnv/cnvoptions.h"

#include <cfloat>
#include <climits>
#include <stdexcept>

#include "algo/algo/optionparser.h"
#include "base/errfmt.h"
#include "base/parsers.h"

namespace {

[[noreturn]] void refuseNumber(const std::string& name, const char* option, const char* value, int code,
                               const std::string& range)
{
    // Code 22 selects the wording for text that is no number; other nonzero codes are worded as
    // range failures.
    if (code == 22)
        THROW_ERROR(std::invalid_argument, "%s: Invalid %s value %s.\n", name.c_str(), option, value);
    if (range.empty())
        THROW_ERROR(std::invalid_argument, "%s: %s value %s is out of range.\n", name.c_str(), option, value);
    THROW_ERROR(std::invalid_argument, "%s: %s value %s is %s.\n", name.c_str(), option, value, range.c_str());
}

}  // namespace

int cnvIntOption(const std::string& name, const char* option, const char* value, int min, int max)
{
    long v = 0;
    const int code = parseWholeNumber(value, min, max, v);
    if (code != 0) {
        // Limits equal to the whole int type name no range, so the wording is "out of range"; with
        // min 1 and max INT_MAX the range is still spelled out.
        const bool bounded = min != INT_MIN || max != INT_MAX;
        refuseNumber(name, option, value, code, bounded ? intRangeMessage(min, max) : std::string());
    }
    return static_cast<int>(v);
}

double cnvDoubleOption(const std::string& name, const char* option, const char* value, double min, double max,
                       const std::string& range)
{
    double v = 0;
    const int code = parseDecimal(value, min, max, v);
    if (code != 0) {
        const bool bounded = min != -DBL_MAX || max != DBL_MAX;
        // The caller's own range text wins, even over limits that span the whole type.
        refuseNumber(name, option, value, code,
                     !range.empty() ? range
                     : bounded      ? doubleRangeMessage(min, max)
                                    : std::string());
    }
    return v;
}
