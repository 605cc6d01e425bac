#ifndef ALGO_VARCAL_SHARDTIMER_H
#define ALGO_VARCAL_SHARDTIMER_H

// A named timer for an engine's steps, booked once per shard. Reading the
// thread's CPU time is a system call, microseconds on a virtual machine: a
// scope around each of a shard's thousand steps cost VarCal's collection
// about a tenth of its time on calls of 25 Mbp. The shard's span from its
// first step to its end is clocked instead, with its steps as the calls.

#include "base/timer.h"

class ShardStepTimer {
public:
    explicit ShardStepTimer(const char* name) : timer(findNamedTimer(name)) {}

    // A step: the first of a shard starts the clock.
    void step()
    {
        if (!steps++)
            sampleTimes(start);
    }
    // Books the shard's steps, if any, and clears the count.
    void endShard()
    {
        if (!steps)
            return;
        TimeSample end;
        sampleTimes(end);
        __atomic_add_fetch(&timer->user, end.user - start.user, __ATOMIC_RELAXED);
        __atomic_add_fetch(&timer->sys, end.sys - start.sys, __ATOMIC_RELAXED);
        __atomic_add_fetch(&timer->wall, end.wall - start.wall, __ATOMIC_RELAXED);
        __atomic_add_fetch(&timer->calls, steps, __ATOMIC_RELAXED);
        steps = 0;
    }

private:
    NamedTimer* timer;
    TimeSample start = {0, 0, 0};
    uint64 steps = 0;
};

#endif
