#ifndef TESTS_ALGO_VCALL_VCALLTESTKIT_H
#define TESTS_ALGO_VCALL_VCALLTESTKIT_H

// What the variant callers' end-to-end tests share: the standard output of
// a shell command line that must succeed.

#include <string>

#include <gtest/gtest.h>

#include "readdata/scratchfiles.h"

// The shared runner (common/shell.h): bash with pipefail, and a non-zero
// status fails the test. Paths in the source tree come from
// common/files.h's sourcePath.
inline std::string shellOutput(const std::string& cmd)
{
    return runCommand(cmd);
}

#endif
