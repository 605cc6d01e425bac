#ifndef TESTS_ALGO_VCALL_VCALLTESTKIT_H
#define TESTS_ALGO_VCALL_VCALLTESTKIT_H

// What the variant callers' end-to-end tests share: the standard output of
// a shell command line that must succeed, and a driver run in a child
// process with its status and standard error.

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "driver/driverchild.h"
#include "readdata/scratchfiles.h"

// The shared runner (common/shell.h): bash with pipefail, and a non-zero
// status fails the test. Paths in the source tree come from
// common/files.h's sourcePath.
inline std::string shellOutput(const std::string& cmd)
{
    return runCommand(cmd);
}

struct DriverRun {
    int status;
    std::string err;
};

// `args` without the program name; standard error is kept in DIR/err, and
// standard input comes from `stdinPath` when one is given.
inline DriverRun driver(const ScratchDir& dir, const std::vector<std::string>& args, const std::string& stdinPath = "")
{
    DriverRun r;
    r.status = runDriverChild(args, dir.path("err"), [stdinPath] {
        if (!stdinPath.empty() && !freopen(stdinPath.c_str(), "r", stdin))
            _exit(99);
    });
    r.err = readWhole(dir.path("err"));
    return r;
}

#endif
