#ifndef TESTS_COMMON_CHILDPROCESS_H
#define TESTS_COMMON_CHILDPROCESS_H

// Runs a function in a child process of its own and captures what it
// writes: the base of the shell runner, the driver runner and the tests
// that must start from a fresh process.

#include <functional>
#include <string>

struct ChildResult {
    // The exit status, or 1000 plus the signal that ended the child.
    int status = -1;
    std::string out;
    std::string err;
};

// `body` runs in a forked child with standard output and error going to
// pipes read by the parent; its return value is the child's exit status.
// Both outputs are read as they come, so a child writing much to either
// never blocks. Throws std::runtime_error when no child can be made.
// The driver's warning that its thread count exceeds the CPU affinity (and
// the hint after it) is left out of `err` unless TV_KEEP_AFFINITY_WARNING
// is set: it follows the machine the suite runs on, not the test.
ChildResult runInChild(const std::function<int()>& body);

// "exit status N" or "signal N", for failure messages.
std::string describeStatus(int status);

#endif
