/*
 * Looks for a program along PATH, and reads the switch that makes a missing one a failure.
 */
#include "common/peers.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

bool peersRequired()
{
    const char* v = getenv("TV_REQUIRE_PEERS");
    return v && strcmp(v, "1") == 0;
}

std::string missingProgram(const std::string& program)
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t p = 0;
    // Runs at p == size too, so a trailing colon counts: "/bin:" gives "/bin", then an empty
    // entry, searched as ".".
    while (p <= dirs.size()) {
        size_t e = dirs.find(':', p);
        if (e == std::string::npos)
            e = dirs.size();
        std::string dir = e > p ? dirs.substr(p, e - p) : ".";
        if (access((dir + "/" + program).c_str(), X_OK) == 0)
            return "";
        p = e + 1;
    }
    return program + " is not installed (scripts/setup build test installs it)";
}
