#ifndef BASE_TIMERLAPS_H
#define BASE_TIMERLAPS_H

// Named-timer laps: stages that follow each other timed with one sample at
// each boundary instead of a start and a stop per stage. Tight loops of
// short stages spend as much on the samples (system calls) as on the work;
// stages that share their boundaries also add up exactly to the span that
// holds them.

#include "base/timer.h"

class TimerLaps {
public:
    TimerLaps() { sampleTimes(last_); }
    // Samples now without charging anyone: the next stage starts here.
    void restart() { sampleTimes(last_); }
    // Samples now and charges the time since the last boundary to `timer`
    // (when given) as `calls` calls: stages of several items run back to
    // back, each item counted.
    void lap(NamedTimer* timer, uint64 calls = 1);
    // Charges the time from an earlier boundary to the last one to `timer`
    // as one call, without sampling.
    void charge(NamedTimer* timer, const TimeSample& since) const;
    const TimeSample& last() const { return last_; }

private:
    TimeSample last_;
};

#endif
