#include "base/runexit.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <unistd.h>

#include "base/childgroups.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "base/rundirectory.h"

namespace {

// Set by whichever path ends the process first.
std::atomic<bool> ending(false);

[[noreturn]] void waitForEnd()
{
    for (;;)
        pause();
}

void writeAll(int fd, const char* s, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void onTerminationSignal(int sig)
{
    if (ending.exchange(true))
        waitForEnd();
    killChildGroupsNow();
    removeStagedOutputsNow();
    RunDirectory::removeCurrentNow();
    _exit(128 + sig);
}

}  // namespace

std::string currentExceptionText()
{
    std::string text;
    try {
        throw;
    } catch (const std::exception& e) {
        text = e.what();
    } catch (const char* s) {
        text = ERROR_TEXT("%s\n", s ? s : "");
    } catch (const std::string& s) {
        text = ERROR_TEXT("%s\n", s.c_str());
    } catch (...) {
        text = ERROR_TEXT("%s\n", "unknown exception");
    }
    if (text.empty() || text.back() != '\n')
        text += '\n';
    return escapeControls(redactSecrets(text), "\n\t");
}

void endRunWithError(const std::string& text, int status)
{
    if (ending.exchange(true))
        waitForEnd();
    std::string line = escapeControls(redactSecrets(text), "\n\t");
    if (line.empty() || line.back() != '\n')
        line += '\n';
    // What was printed before belongs in front of the failure, and nothing
    // after it: standard error goes to /dev/null first, so other threads'
    // lines (progress, a second failure) written from here on are dropped,
    // and the failure is written through a copy of the old descriptor.
    // Standard output, which may carry an output file, is left as it is.
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved >= 0 && quiet >= 0) {
        dup2(quiet, STDERR_FILENO);
        writeAll(saved, line.data(), line.size());
    } else {
        writeAll(STDERR_FILENO, line.data(), line.size());
        if (quiet >= 0)
            dup2(quiet, STDERR_FILENO);
    }
    killChildGroupsNow();
    removeStagedOutputsForExit();
    RunDirectory::removeCurrentNow();
    _exit(status);
}

void installRunSignalHandlers()
{
    // SIGPIPE: standard output's reader went away (`driver ... - | head`);
    // the run ends as quietly, without its temporary files. SIGXCPU, SIGUSR1,
    // SIGUSR2 and SIGALRM: what batch systems send at a CPU or time limit.
    // SIGQUIT, the quit key of a terminal, is a user ending the run too.
    static const int signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM};
    for (int s : signals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = onTerminationSignal;
        sigfillset(&sa.sa_mask);
        sigaction(s, &sa, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}
