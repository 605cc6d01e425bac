#ifndef TESTS_COMMON_TESTPOOL_H
#define TESTS_COMMON_TESTPOOL_H

// A task pool of n threads for the code under test, running the driver's
// worker loop (poolWorkerLoop) from construction to the end of the scope;
// `&pool` is what a stage or an engine takes as its thread_coop. A pool of
// 0 threads is valid: its owner runs the queued tasks while it waits.

#include <atomic>

#include "base/coop/threadcoop.h"

struct TestPool {
    thread_coop pool;
    std::atomic<int> running{1};

    explicit TestPool(int n)
    {
        for (int i = 0; i < n; ++i)
            pool.startThread([this] { poolWorkerLoop(&pool, running); });
    }
    ~TestPool()
    {
        running = 0;
        pool.wake();
        pool.join();
    }
    TestPool(const TestPool&) = delete;
    TestPool& operator=(const TestPool&) = delete;
};

#endif
