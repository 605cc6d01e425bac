#ifndef TESTS_BASE_CHILDPROCESS_H
#define TESTS_BASE_CHILDPROCESS_H

// Runs a function in a child process of its own, for code that changes
// process-wide state or ends the process.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

// The child's exit status (fn returning exits 0), or 1000 plus the signal
// that ended it.
inline int runInChild(const std::function<void()>& fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

#endif
