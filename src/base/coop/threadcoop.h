#ifndef BASE_COOP_THREADCOOP_H
#define BASE_COOP_THREADCOOP_H

// The cooperative task pool. Every thread has a nesting level; a task is
// queued at the level of the thread that submits it and runs one level
// deeper than the thread that takes it. A thread takes only tasks of its own
// level or deeper (deepest first, first in first out within a level), so
// outer work is never started from inside inner work, and a thread about to
// wait for its own tasks can safely run queued ones meanwhile.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

struct NamedTimer;

class thread_coop {
public:
    typedef std::packaged_task<void()> task_type;

    static const int LEVELS = 8;

    // Nesting level of the calling thread (0 in every new thread), shared by
    // all pools: raised by one around every task the thread runs. Defined
    // here with its constant initial value, so no unit reaches it through
    // a thread-local initialisation call.
    static inline thread_local int nested = 0;

    // idleTimer, when set, receives the time pool threads spend waiting.
    explicit thread_coop(NamedTimer* idleTimer = nullptr);
    ~thread_coop();

    thread_coop(const thread_coop&) = delete;
    thread_coop& operator=(const thread_coop&) = delete;

    // Queues fn at the caller's level; get() on the future rethrows what fn threw.
    std::future<void> submit(std::function<void()> fn);
    // Queues every function in order at the caller's level, under one lock
    // and with one wake-up: waiting threads woken by the first of several
    // submits could take the submitting thread's processor before it queued
    // the rest. The futures in the functions' order.
    std::vector<std::future<void>> submitAll(std::vector<std::function<void()>> fns);
    void enqueue(task_type&& task);
    // Takes the next task the caller may run, waiting at most wait ms (< 0: no limit).
    bool dequeue(task_type& task, int wait);

    // A leaf task submits nothing and waits for nothing: it is queued at the
    // deepest level, so any thread may run it between its own tasks, and a
    // thread outside the pool's work may lend a hand with leaf tasks alone.
    void enqueueLeaf(task_type&& task);
    // Runs leaf tasks on the calling thread until `f` is ready, looking at
    // it at least every pollMs, and at once after nudgeHelpers(); its waits
    // count as no pool thread's idle time.
    void helpUntilReady(std::future<void>& f, int pollMs);
    // Makes every helpUntilReady look at its future now: whoever makes a
    // helper's future ready calls it after, so the helper goes on without
    // waiting out its poll.
    void nudgeHelpers();
    // Runs tasks on the calling thread until dequeue(wait) finds none.
    void run(int wait);

    // Waits for a future of a task this thread submitted, running queued
    // tasks of its own level or deeper meanwhile; rethrows the task's error.
    void wait(std::future<void>& f);
    void waitAll(std::vector<std::future<void>>& fs);

    // One more thread: runs fn, then serves the queues until join(). An
    // exception escaping fn ends the run (runexit.h).
    void startThread(std::function<void()> fn);
    // Withdraws the owner, lets the threads drain the queues and joins them.
    void join();
    // From now until the next join() returns, limited waits do not block:
    // loops such as poolWorkerLoop see their changed run flag at once
    // instead of waiting out their time limit.
    void wake();

    int threadCount() const;
    // Threads waiting for a task they may take, leaf tasks included: pool
    // threads without work and threads lending a hand (helpUntilReady).
    // A moment's view, for work that is worth offering only to an idle
    // thread.
    int idleThreads() const { return waiting.load(std::memory_order_relaxed); }
    // Pool threads among them: the threads that may take any queued task
    // (a helper takes leaf tasks only).
    int idlePoolThreads() const { return waitingPool.load(std::memory_order_relaxed); }
    NamedTimer* idleTimer() const { return idle; }

private:
    void threadMain(std::function<void()> fn);
    // dequeue for a thread taking tasks of `level` or deeper. A pool thread's
    // waits go on the idle timer; a helper's do not.
    bool dequeueFrom(task_type& task, int wait, int level, bool helper, unsigned nudgesSeen = 0);
    // Under the lock, before tasks go in at the caller's level: wakes the
    // waiters when one registered for it may take them.
    void wakeForQueued();

    std::vector<std::thread> threads;
    int users;
    int wakeLevel;
    bool woken = false;
    // Calls of nudgeHelpers so far; a helper that saw fewer stops waiting.
    std::atomic<unsigned> nudges{0};
    std::vector<std::list<task_type>> taskq;
    mutable std::mutex mutex;
    std::condition_variable cond;
    NamedTimer* idle;
    std::atomic<int> waiting{0};
    std::atomic<int> waitingPool{0};
};

// What the driver's pool threads run: run(1000) while running > 0. An
// exception escaping ends the run (endRunWithError: status 255).
void poolWorkerLoop(thread_coop* pool, const std::atomic<int>& running);

#endif
