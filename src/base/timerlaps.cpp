#include "base/timerlaps.h"

namespace {

void addSpan(NamedTimer* timer, const TimeSample& from, const TimeSample& to)
{
    __atomic_add_fetch(&timer->user, to.user - from.user, __ATOMIC_RELAXED);
    __atomic_add_fetch(&timer->sys, to.sys - from.sys, __ATOMIC_RELAXED);
    __atomic_add_fetch(&timer->wall, to.wall - from.wall, __ATOMIC_RELAXED);
    __atomic_add_fetch(&timer->calls, 1, __ATOMIC_RELAXED);
}

}  // namespace

void TimerLaps::lap(NamedTimer* timer)
{
    TimeSample now;
    sampleTimes(now);
    if (timer)
        addSpan(timer, last_, now);
    last_ = now;
}

void TimerLaps::charge(NamedTimer* timer, const TimeSample& since) const
{
    if (timer)
        addSpan(timer, since, last_);
}
