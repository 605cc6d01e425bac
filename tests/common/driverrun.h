#ifndef TESTS_COMMON_DRIVERRUN_H
#define TESTS_COMMON_DRIVERRUN_H

// Runs the driver the way a user does, in a child process of its own, so a
// run starts from a fresh process state and may end the process as it
// pleases. Algorithms the test program registers (probes) are there too.
// For tests linking the driver's libraries.

#include <functional>
#include <string>
#include <vector>

#include "common/childprocess.h"
#include "driver/driver.h"

// `args` without the program name; `before` runs in the child first (to set
// the environment, say). Standard output and error are captured.
inline ChildResult runDriver(std::vector<std::string> args, const std::function<void()>& before = nullptr)
{
    return runInChild([&]() {
        if (before)
            before();
        args.insert(args.begin(), "driver");
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        return driverMain(static_cast<int>(args.size()), argv.data());
    });
}

#endif
