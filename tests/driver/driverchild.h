#ifndef TESTS_DRIVER_DRIVERCHILD_H
#define TESTS_DRIVER_DRIVERCHILD_H

// The driver run in a child process (common/driverrun.h) with its standard
// error kept in a file, for tests that read it from there; and a child
// started without waiting, for tests that signal a run under way.

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "common/driverrun.h"
#include "common/files.h"

// Starts the driver in a child process and returns its id at once: `args`
// without the program name; standard error goes to `errPath`, and `before`
// runs in the child first.
inline pid_t startDriverChild(std::vector<std::string> args, const std::string& errPath,
                              const std::function<void()>& before = nullptr)
{
    args.insert(args.begin(), "driver");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(errPath.c_str(), "w", stderr))
            _exit(127);
        if (before)
            before();
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int status = driverMain(static_cast<int>(args.size()), argv.data());
        fflush(nullptr);
        _exit(status);
    }
    return pid;
}

// The exit status of a started child, or 1000 plus the signal that ended it.
inline int waitDriverChild(pid_t pid)
{
    int status = 0;
    if (pid < 0)
        return -1;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// `args` without the program name; standard error goes to `errPath`, and
// `before` runs in the child first. The exit status, or 1000 plus the
// signal that ended the child.
inline int runDriverChild(const std::vector<std::string>& args, const std::string& errPath,
                          const std::function<void()>& before = nullptr)
{
    ChildResult r = runDriver(args, before);
    writeWhole(errPath, r.err);
    return r.status;
}

#endif
