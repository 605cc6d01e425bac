#ifndef TESTS_ALGO_VCALL_VCALLTESTKIT_H
#define TESTS_ALGO_VCALL_VCALLTESTKIT_H

// What the variant callers' end-to-end tests share: paths in the source
// tree, and the standard output of a shell command line that must succeed
// (bash with pipefail, so a failing peer in a pipe fails the test).

#include <string>

#include <gtest/gtest.h>

#include "readdata/scratchfiles.h"

inline std::string sourcePath(const std::string& rel)
{
    return std::string(TV_SOURCE_DIR) + "/" + rel;
}

inline std::string shellOutput(const std::string& cmd)
{
    std::string quoted = "'";
    for (char c : cmd)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    int status = -1;
    std::string out = runCommand("bash -o pipefail -c " + quoted, &status);
    EXPECT_EQ(status, 0) << cmd;
    return out;
}

#endif
