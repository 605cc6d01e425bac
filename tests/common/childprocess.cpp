/*
 * Runs a function in a forked child and returns its status with what it wrote to stdout and
 * stderr. runInChild gives each stream a pipe, drains both, then reaps the child and folds its end
 * into one number, which describeStatus puts into words. Setting TV_KEEP_AFFINITY_WARNING keeps
 * the affinity warning in the captured stderr.
 */
#include "common/childprocess.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace {

void closeBoth(int fds[2])
{
    for (int k = 0; k < 2; ++k)
        if (fds[k] >= 0)
            close(fds[k]);
}

// The driver's warning that -t (or its default) exceeds the processors the
// process may run on, with its hint line: it depends on where the suite
// runs (two-core CI, taskset, a cpuset), not on what a test checks, so
// tests that want no warning would fail there.
void dropAffinityWarning(std::string& err)
{
    for (size_t at = err.find("Warning: "); at != std::string::npos; at = err.find("Warning: ", at)) {
        size_t end = err.find('\n', at);
        end = end == std::string::npos ? err.size() : end + 1;
        if (err.substr(at, end - at).find("(its CPU affinity)") == std::string::npos) {
            at = end;
            continue;
        }
        if (err.compare(end, 8, "Give -t ") == 0) {
            const size_t hint = err.find('\n', end);
            end = hint == std::string::npos ? err.size() : hint + 1;
        }
        // `at` stays put: the text behind the cut has moved there, so a warning right after it is
        // still found.
        err.erase(at, end - at);
    }
}

}  // namespace

ChildResult runInChild(const std::function<int()>& body)
{
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (pipe(out) != 0 || pipe(err) != 0) {
        closeBoth(out);
        closeBoth(err);
        throw std::runtime_error(std::string("cannot make pipes for a child process: ") + strerror(errno));
    }
    // Output still buffered here would be copied into the child and written again, into its pipe.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        closeBoth(out);
        closeBoth(err);
        throw std::runtime_error(std::string("cannot start a child process: ") + strerror(errno));
    }
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        closeBoth(out);
        closeBoth(err);
        int status = body();
        fflush(nullptr);
        // Skips the exit handlers and static destructors inherited from the parent, and stdio's
        // flush with them, hence the one above.
        _exit(status);
    }
    // While the parent holds a write end open, reading that pipe never reaches end of file.
    close(out[1]);
    close(err[1]);
    ChildResult r;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open = 2;
    char buf[65536];
    // Both pipes are drained together, since a child blocked on a full one could not finish.
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[k].fd);
                // poll ignores a negative descriptor.
                fds[k].fd = -1;
                --open;
            }
        }
    }
    for (pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Exit codes end at 255, so 1000 and up means a signal: SIGKILL (9) gives 1009, described as
    // "signal 9".
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    if (!getenv("TV_KEEP_AFFINITY_WARNING"))
        dropAffinityWarning(r.err);
    return r;
}

std::string describeStatus(int status)
{
    return status >= 1000 ? "signal " + std::to_string(status - 1000) : "exit status " + std::to_string(status);
}
