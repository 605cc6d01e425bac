/*
 * Tracks process groups in a fixed array of atomic slots, where 0 means free. A starter holds the
 * guard, registers its group, then releases the guard; the kill-all waits for the count of held
 * guards to reach zero before it walks the slots.
 */
#include "base/childgroups.h"

#include <atomic>
#include <csignal>
#include <ctime>
#include <initializer_list>
#include <pthread.h>

namespace {

// Few programs run at once: one aligner per pipeline call.
constexpr int kChildGroupSlots = 64;
std::atomic<pid_t> childGroups[kChildGroupSlots];
// Groups being started and not yet registered.
std::atomic<int> spawning{0};

}  // namespace

bool registerChildGroup(pid_t pgid)
{
    for (std::atomic<pid_t>& slot : childGroups) {
        pid_t empty = 0;
        // A failed exchange overwrites `empty` with the slot's value, hence the fresh 0 for each
        // slot.
        if (slot.compare_exchange_strong(empty, pgid))
            return true;
    }
    return false;
}

void killChildGroup(pid_t pgid)
{
    if (pgid <= 0)
        return;
    kill(-pgid, SIGKILL);
    for (std::atomic<pid_t>& slot : childGroups) {
        pid_t held = pgid;
        if (slot.compare_exchange_strong(held, 0))
            break;
    }
}

void killChildGroupsNow()
{
    for (int waited = 0; waited < 2000 && spawning.load() > 0; ++waited) {
        const timespec step = {0, 1000000};
        nanosleep(&step, nullptr);
    }
    for (std::atomic<pid_t>& slot : childGroups) {
        const pid_t pgid = slot.load();
        if (pgid > 0)
            kill(-pgid, SIGKILL);
    }
}

ChildSpawnGuard::ChildSpawnGuard()
{
    // Every signal but those a fault raises in this thread itself.
    sigset_t blocked;
    sigfillset(&blocked);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS})
        sigdelset(&blocked, fault);
    pthread_sigmask(SIG_BLOCK, &blocked, &saved_);
    spawning.fetch_add(1);
}

ChildSpawnGuard::~ChildSpawnGuard()
{
    // Lowered before signals are unblocked: a handler running here at once would otherwise wait on
    // this thread's own count.
    spawning.fetch_sub(1);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
}
