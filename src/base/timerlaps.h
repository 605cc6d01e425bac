#ifndef BASE_TIMERLAPS_H
#define BASE_TIMERLAPS_H

// Named-timer laps: stages that follow each other timed with one clock reading
// at each boundary instead of a start and a stop per stage, so that stages
// sharing their boundaries add up to the span that holds them. Tight loops of
// short stages (the multi-k-mer assembler's fix-ups, a few microseconds each)
// would spend more on the thread's CPU-time samples, a system call each, than
// on the work: a boundary therefore reads only the wall clock, and the
// thread's user and system time are sampled when the laps are flushed (at
// the latest when they end), the CPU time since the last flush going to the
// stages charged meanwhile in proportion to their wall time. The stages of
// one thread's laps run back to back on that thread, so the CPU time of the
// span is theirs; totals are exact, each stage's share an estimate.

#include "base/timer.h"

class TimerLaps {
public:
    TimerLaps();
    ~TimerLaps() { flush(); }
    TimerLaps(const TimerLaps&) = delete;
    TimerLaps& operator=(const TimerLaps&) = delete;

    // Reads the clock without charging anyone: the next stage starts here.
    void restart();
    // Reads the clock and charges the time since the last boundary to
    // `timer` (when given) as one call.
    void lap(NamedTimer* timer);
    // Charges the time from an earlier boundary to the last one to `timer`
    // as one call, without reading the clock.
    void charge(NamedTimer* timer, const TimeSample& since);
    // The last boundary (its wall time; user and system are not read there).
    const TimeSample& last() const { return last_; }
    // Samples the thread's CPU time and adds everything charged since the
    // last flush to the named timers.
    void flush();

private:
    struct Pending {
        NamedTimer* timer;
        uint64 wall;
        uint64 calls;
    };
    void add(NamedTimer* timer, uint64 wall);

    TimeSample last_;
    TimeSample flushed_;  // CPU and wall time at the last flush
    static const int kPending = 8;
    Pending pending_[kPending];
    int npending_ = 0;
};

#endif
