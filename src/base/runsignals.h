#ifndef BASE_RUNSIGNALS_H
#define BASE_RUNSIGNALS_H

// The signals that end a run (runexit.h handles each: the run's files are
// removed and the process ends), for code that a signal must not stop half
// way: a staged file made but not yet listed for removal, an output set
// half put in place. RunSignalBlock holds them off the calling thread for a
// scope; one that arrives meanwhile waits for the end of the scope (or goes
// to another thread, whose handler waits for what is under way here).

#include <signal.h>

#include <cstddef>

// SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGUSR1, SIGUSR2 and
// SIGALRM; `count` receives their number.
const int* runSignals(size_t& count);

class RunSignalBlock {
public:
    RunSignalBlock();
    ~RunSignalBlock();
    RunSignalBlock(const RunSignalBlock&) = delete;
    RunSignalBlock& operator=(const RunSignalBlock&) = delete;

private:
    sigset_t old;
};

// Blocks the run's signals on the calling thread for good (the thread that
// completes a run, from the first output put in place to the exit).
void blockRunSignals();

#endif
