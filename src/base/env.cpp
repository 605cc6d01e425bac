/*
 * Wraps getenv; envString and envNumber treat an empty value like an unset one, while envText and
 * envSet tell the two apart.
 */
#include "base/env.h"

#include <cstdlib>

const char* envText(const char* name)
{
    return std::getenv(name);
}

bool envSet(const char* name)
{
    return std::getenv(name) != nullptr;
}

std::string envString(const char* name, const char* fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? v : fallback;
}

long envNumber(const char* name, long fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::strtol(v, nullptr, 10) : fallback;
}
