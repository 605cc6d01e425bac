#include "base/timerlaps.h"

#include <sys/time.h>

namespace {

uint64 wallMicros()
{
    struct timeval tv;
    return gettimeofday(&tv, nullptr) == 0 ? static_cast<uint64>(tv.tv_sec) * 1000000 + tv.tv_usec : 0;
}

}  // namespace

TimerLaps::TimerLaps()
{
    sampleTimes(flushed_);
    last_ = TimeSample{0, 0, flushed_.wall};
}

void TimerLaps::restart()
{
    last_.wall = wallMicros();
}

void TimerLaps::lap(NamedTimer* timer)
{
    const uint64 now = wallMicros();
    if (timer)
        add(timer, now - last_.wall);
    last_.wall = now;
}

void TimerLaps::charge(NamedTimer* timer, const TimeSample& since)
{
    if (timer)
        add(timer, last_.wall - since.wall);
}

void TimerLaps::add(NamedTimer* timer, uint64 wall)
{
    for (int i = 0; i < npending_; ++i)
        if (pending_[i].timer == timer) {
            pending_[i].wall += wall;
            ++pending_[i].calls;
            return;
        }
    if (npending_ == kPending)
        flush();
    pending_[npending_++] = Pending{timer, wall, 1};
}

void TimerLaps::flush()
{
    if (npending_ == 0)
        return;
    TimeSample now;
    sampleTimes(now);
    const uint64 span = now.wall - flushed_.wall;
    const uint64 user = now.user - flushed_.user, sys = now.sys - flushed_.sys;
    for (int i = 0; i < npending_; ++i) {
        const Pending& p = pending_[i];
        // The share of the span's CPU time that the stage's wall time is;
        // the whole of it for a stage as long as the span (or longer: one
        // charged from before the last flush) or when the clock did not move.
        const bool whole = span == 0 || p.wall >= span;
        const uint64 u = whole ? user : static_cast<uint64>(static_cast<unsigned __int128>(user) * p.wall / span);
        const uint64 y = whole ? sys : static_cast<uint64>(static_cast<unsigned __int128>(sys) * p.wall / span);
        __atomic_add_fetch(&p.timer->user, u, __ATOMIC_RELAXED);
        __atomic_add_fetch(&p.timer->sys, y, __ATOMIC_RELAXED);
        __atomic_add_fetch(&p.timer->wall, p.wall, __ATOMIC_RELAXED);
        __atomic_add_fetch(&p.timer->calls, p.calls, __ATOMIC_RELAXED);
    }
    npending_ = 0;
    flushed_ = now;
}
