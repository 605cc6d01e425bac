/*
 * Reads number fields through the base parsers, taking code 0 as success, and shortens field text
 * for messages.
 */
#include "algo/cnv/cnvfields.h"

#include <cfloat>
#include <climits>

#include "base/parsers.h"
#include "base/redact.h"

bool wholeDecimalPosition(const char* text, uint64_t max, uint64_t& out)
{
    // Requiring a digit first refuses an empty field, a sign or a leading blank before the parser
    // sees the text.
    if (*text < '0' || *text > '9')
        return false;
    long v = 0;
    if (max > static_cast<uint64_t>(LONG_MAX) || parseWholeNumber(text, 0, static_cast<long>(max), v) != 0)
        return false;
    out = static_cast<uint64_t>(v);
    return true;
}

bool wholeInteger(const char* text, long min, long max, long& out)
{
    return parseWholeNumber(text, min, max, out) == 0;
}

bool wholeReal(const char* text, double& out)
{
    return parseDecimal(text, -DBL_MAX, DBL_MAX, out) == 0;
}

std::string quotedField(const char* text)
{
    std::string field(text);
    if (field.size() > 40)
        field = field.substr(0, 40) + "...";
    return quotedName(field);
}
