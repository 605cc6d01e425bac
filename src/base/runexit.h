#ifndef BASE_RUNEXIT_H
#define BASE_RUNEXIT_H

// How a run ends when it cannot unwind: a failure on a pool thread, a
// walker, the merger or a phase task, or a terminating signal. The run's
// temporary files (rundirectory.h) and its unfinished outputs
// (outputstage.h) are removed, nothing more is written to any output, and
// the process ends at once. Only a hard crash (SIGSEGV, SIGBUS, SIGILL,
// SIGFPE, SIGABRT) leaves files behind, for its report.
//
// Guards catch every exception type: code of this system throws standard
// exceptions, but the C string or std::string some code throws must end
// the run as cleanly.

#include <exception>
#include <string>

// The text of the exception being handled, ending with a newline and with
// the secrets of any URL in it redacted (redact.h): what() of a standard
// exception as it is (its text was made from the error catalogue); a C
// string or std::string through the catalogue's "%s\n"; "unknown
// exception" through the same for anything else. Call only inside a catch
// block.
std::string currentExceptionText();

// A line that says what the run holds of its memory and what it may take
// (VarCal's plot grid, held from set-up, and the limit), printed after the
// text of a failed allocation: std::bad_alloc, or a thread or mapping the
// system refused for want of memory. Set before the run's threads start;
// "" clears it. Kept in a buffer of its own (at most 1023 bytes), as the
// failure it follows may leave no memory to copy it.
void setOutOfMemoryNote(const std::string& line);
// The note, newline ended, where `error` is such a failure; "" else.
const char* outOfMemoryNote(const std::exception& error);
// The note where the exception currentExceptionText last read was such a
// failure; "" else. endRunWithError prints it after its text.
const char* pendingOutOfMemoryNote();

// Prints `text` (a newline added when missing) to standard error in one
// write after what stderr still buffers, removes the run's temporary files
// and unfinished outputs, and ends the process with `status` (255 unless a
// caller has a reason for another) without flushing any other stream. Only
// the first caller prints; a later one, from another thread, waits for the
// end. Outside programs still running are killed first (childgroups.h).
[[noreturn]] void endRunWithError(const std::string& text, int status = 255);

// Runs fn; an exception of any type ends the run through endRunWithError.
template <class Fn>
void runGuarded(Fn&& fn)
{
    try {
        fn();
    } catch (...) {
        endRunWithError(currentExceptionText());
    }
}

// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGUSR1, SIGUSR2 and
// SIGALRM (runsignals.h; each ending the process by default) remove the run's temporary files and
// unfinished outputs and end the process with status 128 plus the signal
// number, after killing the outside programs still running. SIGXFSZ is
// ignored, so a write beyond the file size limit fails with EFBIG and is
// reported like a full disk.
void installRunSignalHandlers();

// The run has done its work and begins to put its outputs in place: from
// here it completes. The handled signals are blocked on the calling thread
// for good, and one that arrives on any thread is ignored, so a run either
// ends before its first output is put in place or puts its whole set in
// place and ends as it would have (a failure while doing so still ends it
// with its message and status). When another thread already ends the run
// (a signal or failure just before), waits for that end instead.
void beginRunCompletion();

#endif
