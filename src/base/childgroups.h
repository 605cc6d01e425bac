#ifndef BASE_CHILDGROUPS_H
#define BASE_CHILDGROUPS_H

// Process groups of the outside programs a run starts (the structural-variant
// pipeline's aligner, run through /bin/sh in a group of its own so that the
// shell, the aligner and whatever it starts share one group id). Every way a
// run ends kills the groups still registered: the guard that waits for the
// program, endRunWithError and the terminating-signal handlers (runexit.h),
// so no program of a run outlives it, reparented to init. The table is a
// fixed array of atomics: registering allocates nothing and killing is
// async-signal-safe.

#include <signal.h>
#include <sys/types.h>

// Records group `pgid`; false when the table is full (the caller then keeps
// the program from running on its own).
bool registerChildGroup(pid_t pgid);

// Kills group `pgid` with SIGKILL and forgets it.
void killChildGroup(pid_t pgid);

// Kills every registered group with SIGKILL (async-signal-safe). While a
// group is being started (ChildSpawnGuard) it first waits, up to two
// seconds, for that group to be registered.
void killChildGroupsNow();

// Held from before a program is started until its group is registered: a
// run ended in between (a signal handled by another thread) would leave the
// new group running. The termination signals are blocked in this thread
// meanwhile, so that the handler runs in another one, or here once the
// group is registered.
class ChildSpawnGuard {
public:
    ChildSpawnGuard();
    ~ChildSpawnGuard();
    ChildSpawnGuard(const ChildSpawnGuard&) = delete;
    ChildSpawnGuard& operator=(const ChildSpawnGuard&) = delete;

private:
    sigset_t saved_;
};

#endif
