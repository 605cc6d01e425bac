/* Counts, per thread, how often the driver's Python module takes the
 * interpreter lock, how long it waits for it and how long it holds it, and
 * prints the table to standard error when the process ends:
 *
 *   cc -O2 -shared -fPIC -o lockhold.so bench/python/lockhold.c -ldl
 *   LD_PRELOAD=./lockhold.so build/driver ... --algo Python script.py ...
 *
 * It stands in for PyEval_RestoreThread and PyEval_SaveThread, so it sees
 * the module's own takes and releases (every protocol call, every native
 * call that gives the lock up), not those inside the interpreter (its
 * periodic switches, blocking I/O of a script): a hold ends at the module's
 * next release. The sum of the workers' holds is the serial part of a run;
 * their waits, what it cost them. bench/python/run.sh builds and uses it
 * (SECTIONS=lock). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

typedef void PyThreadState;

struct Tally {
    int tid;
    uint64_t takes, waitNs, holdNs, longestNs;
};

enum {
    kThreads = 256
};
static struct Tally tallies[kThreads];
static atomic_int used;
static __thread struct Tally* mine;
static __thread uint64_t heldSince;

static void (*restoreThread)(PyThreadState*);
static PyThreadState* (*saveThread)(void);

static uint64_t now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000000000u + (uint64_t)t.tv_nsec;
}

static struct Tally* tally(void)
{
    if (!restoreThread) {
        restoreThread = (void (*)(PyThreadState*))dlsym(RTLD_NEXT, "PyEval_RestoreThread");
        saveThread = (PyThreadState * (*)(void)) dlsym(RTLD_NEXT, "PyEval_SaveThread");
    }
    if (!mine) {
        int k = atomic_fetch_add(&used, 1);
        static struct Tally overflow;
        mine = k < kThreads ? &tallies[k] : &overflow;
        mine->tid = (int)syscall(SYS_gettid);
    }
    return mine;
}

void PyEval_RestoreThread(PyThreadState* state)
{
    struct Tally* t = tally();
    uint64_t asked = now();
    restoreThread(state);
    heldSince = now();
    t->waitNs += heldSince - asked;
    ++t->takes;
}

PyThreadState* PyEval_SaveThread(void)
{
    struct Tally* t = tally();
    if (heldSince) {
        uint64_t held = now() - heldSince;
        t->holdNs += held;
        if (held > t->longestNs)
            t->longestNs = held;
        heldSince = 0;
    }
    return saveThread();
}

__attribute__((destructor)) static void report(void)
{
    int n = used < kThreads ? used : kThreads;
    for (int k = 0; k < n; ++k) {
        const struct Tally* t = &tallies[k];
        fprintf(stderr, "lock: thread %d takes %lu wait %.3f s hold %.3f s longest %.1f ms\n", t->tid,
                (unsigned long)t->takes, t->waitNs / 1e9, t->holdNs / 1e9, t->longestNs / 1e6);
    }
}
