#ifndef TESTS_DRIVER_DRIVERCHILD_H
#define TESTS_DRIVER_DRIVERCHILD_H

// Runs the driver the way a user does, in a child process of its own, so a
// run starts from a fresh process state and may end the process as it
// pleases.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver.h"

inline std::string slurpFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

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
        FILE* e = freopen(errPath.c_str(), "w", stderr);
        (void)e;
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
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// startDriverChild, then waitDriverChild.
inline int runDriverChild(std::vector<std::string> args, const std::string& errPath,
                          const std::function<void()>& before = nullptr)
{
    return waitDriverChild(startDriverChild(std::move(args), errPath, before));
}

#endif
