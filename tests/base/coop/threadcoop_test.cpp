#include "base/coop/threadcoop.h"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/timer.h"

namespace {

// Queues a task at the given level from the calling thread.
std::future<void> submitAt(thread_coop& pool, int level, std::function<void()> fn)
{
    int saved = thread_coop::nested;
    thread_coop::nested = level;
    std::future<void> f = pool.submit(std::move(fn));
    thread_coop::nested = saved;
    return f;
}

TEST(ThreadCoop, RunZeroOnEmptyQueuesReturns)
{
    thread_coop pool;
    pool.run(0);
    thread_coop::task_type t;
    EXPECT_FALSE(pool.dequeue(t, 0));
}

TEST(ThreadCoop, DeepestLevelFirstThenFifo)
{
    thread_coop pool;
    std::string order;
    std::vector<std::future<void>> fs;
    fs.push_back(submitAt(pool, 1, [&] { order += 'A'; }));
    fs.push_back(submitAt(pool, 0, [&] { order += 'B'; }));
    fs.push_back(submitAt(pool, 0, [&] { order += 'C'; }));
    fs.push_back(submitAt(pool, 3, [&] { order += 'D'; }));
    fs.push_back(submitAt(pool, 1, [&] { order += 'E'; }));
    pool.run(0);
    EXPECT_EQ(order, "DAEBC");
    for (auto& f : fs)
        EXPECT_EQ(f.wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

// submitAll queues like submits in a row: at the caller's level, in order
// after what is queued there, each future ready when its task ran (or
// holding what it threw); pool threads take them all.
TEST(ThreadCoop, SubmitAllQueuesInOrderAtTheCallersLevel)
{
    thread_coop pool;
    std::string order;
    std::vector<std::future<void>> fs;
    fs.push_back(submitAt(pool, 1, [&] { order += 'A'; }));
    thread_coop::nested = 1;
    std::vector<std::future<void>> all =
        pool.submitAll({[&] { order += 'B'; }, [&] { order += 'C'; }, [&] { throw std::runtime_error("D"); }});
    thread_coop::nested = 0;
    fs.push_back(submitAt(pool, 0, [&] { order += 'E'; }));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    pool.run(0);
    EXPECT_EQ(order, "ABCE");
    all[0].get();
    all[1].get();
    EXPECT_THROW(all[2].get(), std::runtime_error);
    EXPECT_TRUE(pool.submitAll({}).empty());

    std::atomic<int> ran{0};
    for (int k = 0; k < 3; ++k)
        pool.startThread([] {});
    std::vector<std::function<void()>> tasks(20, [&] { ++ran; });
    for (std::future<void>& f : pool.submitAll(tasks))
        f.get();
    EXPECT_EQ(ran, 20);
    pool.join();
}

TEST(ThreadCoop, ThreadTakesOnlyItsLevelOrDeeper)
{
    thread_coop pool;
    std::string order;
    auto f0 = submitAt(pool, 0, [&] { order += '0'; });
    auto f1 = submitAt(pool, 1, [&] { order += '1'; });
    thread_coop::nested = 2;
    pool.run(0);
    thread_coop::task_type t;
    EXPECT_FALSE(pool.dequeue(t, 0));
    thread_coop::nested = 1;
    pool.run(0);
    EXPECT_EQ(order, "1");
    thread_coop::nested = 0;
    pool.run(0);
    EXPECT_EQ(order, "10");
}

TEST(ThreadCoop, TaskRunsOneLevelDeeperAndSubmitsThere)
{
    thread_coop pool;
    int outerLevel = -1, innerLevel = -1;
    auto f = pool.submit([&] {
        outerLevel = thread_coop::nested;
        auto g = pool.submit([&] { innerLevel = thread_coop::nested; });
        pool.wait(g);
    });
    pool.wait(f);
    EXPECT_EQ(outerLevel, 1);
    EXPECT_EQ(innerLevel, 2);
    EXPECT_EQ(thread_coop::nested, 0);
}

TEST(ThreadCoop, ExceptionReachesTheWaiter)
{
    thread_coop pool;
    auto f = pool.submit([] { throw std::runtime_error("task failed"); });
    auto g = pool.submit([] {});
    std::vector<std::future<void>> fs;
    fs.push_back(std::move(f));
    fs.push_back(std::move(g));
    try {
        pool.waitAll(fs);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "task failed");
    }
}

TEST(ThreadCoop, UnrunTaskBreaksItsPromiseAtDestruction)
{
    std::future<void> f;
    {
        thread_coop pool;
        f = pool.submit([] {});
    }
    try {
        f.get();
        FAIL() << "no exception";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(ThreadCoop, IdleTimerCountsWaitsNotTasks)
{
    NamedTimer idle = {0, 0, 0, 0};
    thread_coop pool(&idle);
    thread_coop::task_type t;
    EXPECT_FALSE(pool.dequeue(t, 1));
    uint64 waits = idle.calls;
    EXPECT_GE(waits, 1u);
    for (int i = 0; i < 5; ++i)
        pool.submit([] {});
    pool.run(0);
    EXPECT_EQ(idle.calls, waits);
}

TEST(ThreadCoop, JoinDrainsQueuesAndPoolIsReusable)
{
    thread_coop pool;
    for (int round = 0; round < 2; ++round) {
        std::atomic<int> done(0);
        std::atomic<bool> go(false);
        for (int i = 0; i < 3; ++i)
            pool.startThread([&] {
                while (!go)
                    std::this_thread::yield();
            });
        EXPECT_EQ(pool.threadCount(), 3);
        for (int i = 0; i < 100; ++i)
            pool.submit([&] { ++done; });
        go = true;
        pool.join();
        EXPECT_EQ(done.load(), 100);
        EXPECT_EQ(pool.threadCount(), 0);
    }
}

// Nested fork-join under contention: every level helps while waiting, so a
// small pool finishes deep trees without deadlock.
TEST(ThreadCoop, NestedForkJoinOnFewThreads)
{
    for (int threads : {1, 2, 4}) {
        thread_coop pool;
        for (int i = 0; i < threads; ++i)
            pool.startThread([] {});
        std::atomic<int> leaves(0);
        std::function<void(int)> tree = [&](int depth) {
            if (depth == 4) {
                ++leaves;
                return;
            }
            std::vector<std::future<void>> fs;
            for (int i = 0; i < 4; ++i)
                fs.push_back(pool.submit([&tree, depth] { tree(depth + 1); }));
            pool.waitAll(fs);
        };
        std::vector<std::future<void>> top;
        for (int i = 0; i < 3; ++i)
            top.push_back(pool.submit([&tree] { tree(1); }));
        pool.waitAll(top);
        pool.join();
        EXPECT_EQ(leaves.load(), 3 * 64) << threads << " threads";
    }
}

TEST(ThreadCoopDeath, EnqueueBeyondLastLevelIsAContractViolation)
{
    EXPECT_DEATH(
        {
            thread_coop pool;
            thread_coop::nested = thread_coop::LEVELS;
            pool.submit([] {});
        },
        "nested < \\(int\\)taskq.size\\(\\)");
}

}  // namespace

namespace {

TEST(ThreadCoop, WakeEndsWorkerLoopsAtOnce)
{
    thread_coop pool;
    std::atomic<int> running(1);
    for (int i = 0; i < 3; ++i)
        pool.startThread([&] { poolWorkerLoop(&pool, running); });
    std::atomic<int> done(0);
    std::vector<std::future<void>> fs;
    for (int i = 0; i < 50; ++i)
        fs.push_back(pool.submit([&] { ++done; }));
    pool.waitAll(fs);
    running = 0;
    pool.wake();
    pool.join();
    EXPECT_EQ(done.load(), 50);
}

}  // namespace

TEST(ThreadCoop, HelperRunsLeafTasksOnlyUntilItsFutureIsReady)
{
    NamedTimer idle = {0, 0, 0, 0};
    thread_coop pool(&idle);
    std::atomic<int> leaves{0};
    std::atomic<bool> outerRan{false};
    // Queued at level 0: a helper must leave it to the pool's own threads.
    auto outer = submitAt(pool, 0, [&] { outerRan = true; });
    std::promise<void> done;
    std::future<void> f = done.get_future();
    for (int i = 0; i < 3; ++i)
        pool.enqueueLeaf(thread_coop::task_type([&] { ++leaves; }));
    // The last leaf ends the wait, from the helper's own thread.
    pool.enqueueLeaf(thread_coop::task_type([&] { done.set_value(); }));
    pool.helpUntilReady(f, 5);
    EXPECT_EQ(leaves.load(), 3);
    EXPECT_FALSE(outerRan.load());
    EXPECT_EQ(thread_coop::nested, 0);
    // A future made ready by another thread ends the wait within its poll,
    // and the helper's waits are no pool thread's idle time.
    std::promise<void> later;
    std::future<void> g = later.get_future();
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        later.set_value();
    });
    pool.helpUntilReady(g, 5);
    setter.join();
    EXPECT_EQ(idle.calls, 0u);
    pool.run(0);
    EXPECT_TRUE(outerRan.load());
}

// Whoever makes a helper's future ready and nudges ends its wait, however
// the two meet: before the helper looks at the future, between its look and
// its wait, or while it waits. Without a poll (-1) a lost nudge would leave
// the helper waiting for good.
TEST(ThreadCoop, NudgeEndsAHelpersWait)
{
    thread_coop pool;
    pool.startThread([] {});
    for (int round = 0; round < 300; ++round) {
        std::promise<void> done;
        std::future<void> f = done.get_future();
        std::thread setter([&] {
            if (round % 3 == 1)
                std::this_thread::yield();
            else if (round % 3 == 2)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            done.set_value();
            pool.nudgeHelpers();
        });
        pool.helpUntilReady(f, -1);
        setter.join();
    }
    pool.join();
}

// Threads waiting for work are counted while they wait, pool threads and
// helpers alike (idlePoolThreads: pool threads only); a thread running a
// task is not.
TEST(ThreadCoop, IdleThreadsCountsWaitersOnly)
{
    thread_coop pool;
    EXPECT_EQ(pool.idleThreads(), 0);
    std::atomic<bool> stop{false};
    pool.startThread([] {});
    pool.startThread([] {});
    auto waitFor = [&](int n) {
        for (int k = 0; k < 2000 && pool.idleThreads() != n; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pool.idleThreads();
    };
    auto waitForPool = [&](int n) {
        for (int k = 0; k < 2000 && pool.idlePoolThreads() != n; ++k)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return pool.idlePoolThreads();
    };
    EXPECT_EQ(waitFor(2), 2);
    EXPECT_EQ(waitForPool(2), 2);
    std::promise<void> started;
    std::future<void> running = started.get_future();
    std::future<void> busy = pool.submit([&] {
        started.set_value();
        while (!stop.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    running.wait();
    EXPECT_EQ(waitFor(1), 1);
    EXPECT_EQ(waitForPool(1), 1);
    // A helper waiting for leaf tasks counts too.
    std::promise<void> helped;
    std::future<void> h = helped.get_future();
    std::thread helper([&] { pool.helpUntilReady(h, 50); });
    EXPECT_EQ(waitFor(2), 2);
    EXPECT_EQ(waitForPool(1), 1);
    helped.set_value();
    helper.join();
    stop = true;
    busy.get();
    EXPECT_EQ(waitFor(2), 2);
    pool.join();
    EXPECT_EQ(pool.idleThreads(), 0);
    EXPECT_EQ(pool.idlePoolThreads(), 0);
}
