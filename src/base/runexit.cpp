#include "base/runexit.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

#include "base/childgroups.h"
#include "base/errfmt.h"
#include "base/outputstage.h"
#include "base/redact.h"
#include "base/rundirectory.h"
#include "base/runsignals.h"

namespace {

// How the run ends: set by whichever path ends it first. A run that has
// begun to put its outputs in place (completing) ends with them; a failure
// then still ends it as one.
enum EndState {
    kRunning,
    kEnding,
    kCompleting
};
std::atomic<int> endState(kRunning);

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
    int state = kRunning;
    if (!endState.compare_exchange_strong(state, kEnding)) {
        // Too late to stop the run: its outputs are being put in place, and
        // it ends with all of them.
        if (state == kCompleting)
            return;
        waitForEnd();
    }
    killChildGroupsNow();
    removeStagedOutputsNow();
    RunDirectory::removeCurrentNow();
    _exit(128 + sig);
}

// The out-of-memory note: written once before the threads start, read
// when a failure is reported, where no allocation may be counted on.
char noteText[1024];
std::atomic<bool> noteSet(false);
// The failure being reported was one of memory, and the note goes after it.
std::atomic<bool> notePending(false);

bool memoryFailure(const std::exception& error)
{
    if (dynamic_cast<const std::bad_alloc*>(&error))
        return true;
    const auto* system = dynamic_cast<const std::system_error*>(&error);
    return system && (system->code() == std::errc::not_enough_memory ||
                      system->code() == std::errc::resource_unavailable_try_again);
}

}  // namespace

void setOutOfMemoryNote(const std::string& line)
{
    noteSet = false;
    if (line.empty())
        return;
    snprintf(noteText, sizeof noteText, "%s%s", line.c_str(), line.back() == '\n' ? "" : "\n");
    noteSet = true;
}

const char* outOfMemoryNote(const std::exception& error)
{
    return noteSet && memoryFailure(error) ? noteText : "";
}

const char* pendingOutOfMemoryNote()
{
    return notePending && noteSet ? noteText : "";
}

std::string currentExceptionText()
{
    std::string text;
    notePending = false;
    try {
        throw;
    } catch (const std::exception& e) {
        notePending = *outOfMemoryNote(e) != '\0';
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
    if (endState.exchange(kEnding) == kEnding)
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
    const char* note = pendingOutOfMemoryNote();
    if (saved >= 0 && quiet >= 0) {
        dup2(quiet, STDERR_FILENO);
        writeAll(saved, line.data(), line.size());
        writeAll(saved, note, strlen(note));
    } else {
        writeAll(STDERR_FILENO, line.data(), line.size());
        writeAll(STDERR_FILENO, note, strlen(note));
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
    size_t count = 0;
    const int* signals = runSignals(count);
    for (size_t k = 0; k < count; ++k) {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_handler = onTerminationSignal;
        sigfillset(&sa.sa_mask);
        // The handler returns only once the run completes: the call it
        // interrupted goes on.
        sa.sa_flags = SA_RESTART;
        sigaction(signals[k], &sa, nullptr);
    }
    signal(SIGXFSZ, SIG_IGN);
}

void beginRunCompletion()
{
    blockRunSignals();
    int state = kRunning;
    if (!endState.compare_exchange_strong(state, kCompleting) && state == kEnding)
        waitForEnd();
}
