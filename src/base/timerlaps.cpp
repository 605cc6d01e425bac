/*
 * Adds the differences between time samples to shared timers, each lap's closing sample opening
 * the next lap.
 */
#include "base/timerlaps.h"

namespace {

void addSpan(NamedTimer* timer, const TimeSample& from, const TimeSample& to, uint64 calls = 1)
{
    __atomic_add_fetch(&timer->user, to.user - from.user, __ATOMIC_RELAXED);
    __atomic_add_fetch(&timer->sys, to.sys - from.sys, __ATOMIC_RELAXED);
    __atomic_add_fetch(&timer->wall, to.wall - from.wall, __ATOMIC_RELAXED);
    __atomic_add_fetch(&timer->calls, calls, __ATOMIC_RELAXED);
}

}  // namespace

void TimerLaps::lap(NamedTimer* timer, uint64 calls)
{
    TimeSample now;
    sampleTimes(now);
    if (timer)
        addSpan(timer, last_, now, calls);
    // Moves on even with a null timer, so the skipped stage is not charged to the next lap.
    last_ = now;
}

void TimerLaps::charge(NamedTimer* timer, const TimeSample& since) const
{
    if (timer)
        addSpan(timer, since, last_);
}
