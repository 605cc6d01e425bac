#include "base/childgroups.h"

#include <atomic>
#include <csignal>

namespace {

// Few programs run at once: one aligner per pipeline call.
constexpr int kChildGroupSlots = 64;
std::atomic<pid_t> childGroups[kChildGroupSlots];

}  // namespace

bool registerChildGroup(pid_t pgid)
{
    for (std::atomic<pid_t>& slot : childGroups) {
        pid_t empty = 0;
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
    for (std::atomic<pid_t>& slot : childGroups) {
        const pid_t pgid = slot.load();
        if (pgid > 0)
            kill(-pgid, SIGKILL);
    }
}
