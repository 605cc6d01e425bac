#ifndef BASE_TIMER_H
#define BASE_TIMER_H

// One process-wide table of named timers. Call sites look a timer up once,
// cache the pointer, and bracket a stage with a TimerScope; counters change
// by atomic adds only, so scopes on one timer may stop in many threads.

#include <ostream>

#include "base/types.h"

struct TimeSample {
    uint64 user;
    uint64 sys;
    uint64 wall;
};

struct NamedTimer {
    uint64 user;
    uint64 sys;
    uint64 wall;
    uint64 calls;
};

// User and system time of the calling thread, wall time; microseconds.
void sampleTimes(TimeSample& t);

NamedTimer* findNamedTimer(const char* name);
void removeNamedTimer(const char* name);
void printNamedTimers(std::ostream& out, bool clear);
void logNamedTimers(bool clear, const char* prefix);
void printOverallTimes(std::ostream& out);
// One timer line: "x: 1 calls 1.234 user 0.000 sys 2.000 real\n".
int formatTimerLine(char* buf, size_t n, const char* name, const NamedTimer& t);

class TimerScope {
public:
    explicit TimerScope(NamedTimer* timer);
    ~TimerScope()
    {
        if (active)
            stop();
    }
    void stop();

    TimerScope(const TimerScope&) = delete;
    TimerScope& operator=(const TimerScope&) = delete;

private:
    NamedTimer* timer;
    TimeSample start;
    bool active;
    TimeSample end;
};

double nowSeconds();
int64 peakMemoryBytes();
int64 residentMemoryBytes();

// Wall time at start-up; the "overall" line measures from it.
const TimeSample& processStartTimes();

#endif
