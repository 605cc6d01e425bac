#include "base/runsignals.h"

#include <pthread.h>

namespace {

// SIGPIPE: standard output's reader went away (`driver ... - | head`).
// SIGXCPU, SIGUSR1, SIGUSR2 and SIGALRM: what batch systems send at a CPU
// or time limit. SIGQUIT, the quit key of a terminal, is a user ending the
// run too.
const int kRunSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGUSR1, SIGUSR2, SIGALRM};

sigset_t runSignalSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : kRunSignals)
        sigaddset(&set, s);
    return set;
}

}  // namespace

const int* runSignals(size_t& count)
{
    count = sizeof kRunSignals / sizeof kRunSignals[0];
    return kRunSignals;
}

RunSignalBlock::RunSignalBlock()
{
    sigset_t set = runSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, &old);
}

RunSignalBlock::~RunSignalBlock()
{
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void blockRunSignals()
{
    sigset_t set = runSignalSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
