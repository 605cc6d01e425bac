/*
 * Measures user, system and wall time in microseconds and adds it up in a process-wide table of
 * named counters. A TimerScope samples the clocks when it is built around a timer and again in
 * stop(), which adds the differences to that timer with relaxed atomics. The table's mutex guards
 * the map of names, not the counters, so a report can run while scopes are still adding.
 * Whole-process times and memory figures come from getrusage and /proc instead.
 */
#include "base/timer.h"

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

uint64 micros(const struct timeval& tv)
{
    return static_cast<uint64>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

struct TimerTable {
    std::mutex mutex;
    std::map<std::string, NamedTimer> timers;
};

// Built on first use, so static initialisers in other files may register timers before this file's
// globals are set up.
TimerTable& table()
{
    static TimerTable t;
    return t;
}

// Returns 0 when the clock cannot be read; printOverallTimes tests for that.
uint64 wallNow()
{
    struct timeval tv;
    return gettimeofday(&tv, nullptr) == 0 ? micros(tv) : 0;
}

// Forces the start time to be taken during static initialisation; otherwise wall time would count
// from the first report.
const TimeSample& startRecord = processStartTimes();

}  // namespace

const TimeSample& processStartTimes()
{
    // CPU counters begin at zero with the process, so only the wall clock needs reading.
    static const TimeSample start = {0, 0, wallNow()};
    return start;
}

void sampleTimes(TimeSample& t)
{
    struct rusage ru;
    // Counts the calling thread only, so two samples can be subtracted only if the same thread
    // took both.
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        t.user = micros(ru.ru_utime);
        t.sys = micros(ru.ru_stime);
    } else {
        t.user = t.sys = 0;
    }
    t.wall = wallNow();
}

// A name already in the table keeps its counters, so callers using the same name add to one timer.
NamedTimer* findNamedTimer(const char* name)
{
    TimerTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Map nodes never move, so the pointer stays valid until the entry goes.
    return &t.timers.emplace(name, NamedTimer{0, 0, 0, 0}).first->second;
}

// Frees the entry: pointers findNamedTimer gave out for this name must not be used afterwards, not
// even by a scope yet to stop.
void removeNamedTimer(const char* name)
{
    TimerTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.timers.erase(name);
}

// Milliseconds are cut, not rounded: 1234567 gives 1 and 234, printed as 1.234.
int formatTimerLine(char* buf, size_t n, const char* name, const NamedTimer& t)
{
    uint64 user = __atomic_load_n(&t.user, __ATOMIC_RELAXED);
    uint64 sys = __atomic_load_n(&t.sys, __ATOMIC_RELAXED);
    uint64 wall = __atomic_load_n(&t.wall, __ATOMIC_RELAXED);
    uint64 calls = __atomic_load_n(&t.calls, __ATOMIC_RELAXED);
    return snprintf(buf, n, "%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n", name,
                    (unsigned long long)calls, (unsigned long long)(user / 1000000),
                    (unsigned long long)(user % 1000000 / 1000), (unsigned long long)(sys / 1000000),
                    (unsigned long long)(sys % 1000000 / 1000), (unsigned long long)(wall / 1000000),
                    (unsigned long long)(wall % 1000000 / 1000));
}

void printOverallTimes(std::ostream& out)
{
    uint64 mem = 0, user = 0, sys = 0, wall = 0;
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        // Linux gives ru_maxrss in kilobytes.
        mem = static_cast<uint64>(ru.ru_maxrss) * 1024;
        user = micros(ru.ru_utime) - processStartTimes().user;
        sys = micros(ru.ru_stime) - processStartTimes().sys;
    }
    uint64 now = wallNow();
    // Without this test a failed read would wrap the unsigned subtraction to a huge time.
    if (now)
        wall = now - processStartTimes().wall;
    char buf[1024];
    snprintf(buf, sizeof(buf), "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n",
             (unsigned long long)mem, (unsigned long long)(user / 1000000), (unsigned long long)(user % 1000000 / 1000),
             (unsigned long long)(sys / 1000000), (unsigned long long)(sys % 1000000 / 1000),
             (unsigned long long)(wall / 1000000), (unsigned long long)(wall % 1000000 / 1000));
    out << buf;
}

void printNamedTimers(std::ostream& out, bool clear)
{
    TimerTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    char buf[1024];
    for (const auto& e : t.timers) {
        formatTimerLine(buf, sizeof(buf), e.first.c_str(), e.second);
        out << buf;
    }
    // Takes no table lock itself, so it can be called with the mutex held.
    printOverallTimes(out);
    if (clear)
        t.timers.clear();
}

void logNamedTimers(bool clear, const char* prefix)
{
    TimerTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    char buf[1024];
    for (const auto& e : t.timers) {
        formatTimerLine(buf, sizeof(buf), e.first.c_str(), e.second);
        if (prefix)
            fprintf(stderr, "%s\t%s", prefix, buf);
        else
            fputs(buf, stderr);
    }
    if (clear)
        t.timers.clear();
}

TimerScope::TimerScope(NamedTimer* timer) : timer(timer), start(), active(false), end()
{
    if (timer) {
        sampleTimes(start);
        active = true;
    }
}

void TimerScope::stop()
{
    if (!active)
        return;
    sampleTimes(end);
    __atomic_add_fetch(&timer->user, end.user - start.user, __ATOMIC_RELAXED);
    __atomic_add_fetch(&timer->sys, end.sys - start.sys, __ATOMIC_RELAXED);
    // Overlapping scopes add up: two threads timing the same second add two.
    __atomic_add_fetch(&timer->wall, end.wall - start.wall, __ATOMIC_RELAXED);
    __atomic_add_fetch(&timer->calls, 1, __ATOMIC_RELAXED);
    active = false;
}

double nowSeconds()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec * 1e-6;
}

int64 peakMemoryBytes()
{
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0)
        return 0;
    return static_cast<int64>(ru.ru_maxrss) * 1024;
}

int64 residentMemoryBytes()
{
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    long pages = 0;
    // The skipped first field is not counted in n, so success is 1.
    int n = fscanf(f, "%*s%ld", &pages);
    fclose(f);
    if (n != 1)
        return 0;
    return static_cast<int64>(pages) * sysconf(_SC_PAGESIZE);
}
