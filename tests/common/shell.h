#ifndef TESTS_COMMON_SHELL_H
#define TESTS_COMMON_SHELL_H

// Shell commands of the tests, run honestly: bash with pipefail, so a
// failing program anywhere in a pipeline is a failing command, and a
// failing command fails the test unless the caller takes the status.

#include <string>

#include "common/childprocess.h"

// Runs `cmd` with `bash -o pipefail -c`; never fails the test by itself.
ChildResult runShell(const std::string& cmd);

// The standard output of `cmd`. Without `status`, a non-zero status fails
// the test (naming the command, the status and its standard error); with
// it, the status is stored there and judging it is the caller's business
// (for commands expected to fail). Standard error is captured either way.
std::string runCommand(const std::string& cmd, int* status = nullptr);

// 'text' for a shell command line.
std::string shellQuote(const std::string& text);

#endif
