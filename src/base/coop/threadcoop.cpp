#include "base/coop/threadcoop.h"

#include <cassert>
#include <chrono>
#include <exception>

#include "base/runexit.h"
#include "base/timer.h"

namespace {

typedef std::chrono::steady_clock Clock;

// Unlimited waits are cut into slices so the end condition is tested again.
const auto unlimitedSlice = std::chrono::seconds(3600);

void addAtomic(uint64& field, uint64 v)
{
    __atomic_fetch_add(&field, v, __ATOMIC_RELAXED);
}

}  // namespace

thread_coop::thread_coop(NamedTimer* idleTimer) : users(1), wakeLevel(LEVELS), taskq(LEVELS), idle(idleTimer) {}

thread_coop::~thread_coop()
{
    // Still-queued tasks are destroyed with the lists: their futures report a
    // broken promise instead of blocking their waiters forever. A thread that
    // was never joined ends the process in std::thread's destructor.
}

std::future<void> thread_coop::submit(std::function<void()> fn)
{
    task_type task(std::move(fn));
    std::future<void> f = task.get_future();
    enqueue(std::move(task));
    return f;
}

std::vector<std::future<void>> thread_coop::submitAll(std::vector<std::function<void()>> fns)
{
    assert(nested < (int)taskq.size());
    std::vector<task_type> tasks;
    std::vector<std::future<void>> futures;
    tasks.reserve(fns.size());
    futures.reserve(fns.size());
    for (std::function<void()>& fn : fns) {
        tasks.emplace_back(std::move(fn));
        futures.push_back(tasks.back().get_future());
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!tasks.empty())
        wakeForQueued();
    for (task_type& task : tasks)
        taskq[nested].push_back(std::move(task));
    return futures;
}

void thread_coop::enqueue(task_type&& task)
{
    assert(nested < (int)taskq.size());
    std::lock_guard<std::mutex> lock(mutex);
    wakeForQueued();
    taskq[nested].push_back(std::move(task));
}

void thread_coop::wakeForQueued()
{
    if (nested >= wakeLevel) {
        // Some registered waiter may take it; each re-registers if it does not.
        cond.notify_all();
        wakeLevel = LEVELS;
    }
}

void thread_coop::enqueueLeaf(task_type&& task)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Every waiter may take a leaf task: one is woken, and the others stay
    // registered for what comes next.
    if (LEVELS - 1 >= wakeLevel)
        cond.notify_one();
    taskq[LEVELS - 1].push_back(std::move(task));
}

bool thread_coop::dequeue(task_type& task, int wait)
{
    return dequeueFrom(task, wait, nested, false);
}

bool thread_coop::dequeueFrom(task_type& task, int wait, int level, bool helper, unsigned nudgesSeen)
{
    std::unique_lock<std::mutex> lock(mutex);
    Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait < 0 ? 0 : wait);
    NamedTimer* timer = helper ? nullptr : idle;
    for (;;) {
        for (int l = LEVELS - 1; l >= level && l >= 0; --l) {
            std::list<task_type>& q = taskq[l];
            if (!q.empty()) {
                task = std::move(q.front());
                q.pop_front();
                return true;
            }
        }
        // A helper keeps its time limit on a woken pool: it would spin else.
        if ((wait >= 0 && ((woken && !helper) || Clock::now() >= deadline)) || users < 1)
            return false;
        if (helper && nudges.load(std::memory_order_acquire) != nudgesSeen)
            return false;
        TimeSample before;
        if (timer)
            sampleTimes(before);
        if (level < wakeLevel)
            wakeLevel = level;
        waiting.fetch_add(1, std::memory_order_relaxed);
        if (!helper)
            waitingPool.fetch_add(1, std::memory_order_relaxed);
        if (wait >= 0)
            cond.wait_until(lock, deadline);
        else
            cond.wait_for(lock, unlimitedSlice);
        if (!helper)
            waitingPool.fetch_sub(1, std::memory_order_relaxed);
        waiting.fetch_sub(1, std::memory_order_relaxed);
        if (timer) {
            TimeSample after;
            sampleTimes(after);
            addAtomic(timer->user, after.user - before.user);
            addAtomic(timer->sys, after.sys - before.sys);
            addAtomic(timer->wall, after.wall - before.wall);
            addAtomic(timer->calls, 1);
        }
    }
}

void thread_coop::run(int wait)
{
    task_type task;
    while (dequeue(task, wait)) {
        ++nested;
        task();
        --nested;
    }
}

void thread_coop::wait(std::future<void>& f)
{
    task_type task;
    while (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        if (!dequeue(task, 0)) {
            f.wait();
            break;
        }
        ++nested;
        task();
        --nested;
    }
    f.get();
}

void thread_coop::helpUntilReady(std::future<void>& f, int pollMs)
{
    task_type task;
    for (;;) {
        // Read before the future: a nudge after this look ends the wait below
        // (it counts under the mutex the wait holds).
        unsigned seen = nudges.load(std::memory_order_acquire);
        if (f.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            break;
        if (!dequeueFrom(task, pollMs, LEVELS - 1, true, seen))
            continue;
        ++nested;
        task();
        --nested;
    }
}

void thread_coop::waitAll(std::vector<std::future<void>>& fs)
{
    // Every future is waited for before the first error is rethrown, so no
    // task still runs on data the caller is about to release.
    std::exception_ptr first;
    for (std::future<void>& f : fs) {
        try {
            wait(f);
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

void thread_coop::startThread(std::function<void()> fn)
{
    std::lock_guard<std::mutex> lock(mutex);
    ++users;
    try {
        threads.emplace_back(&thread_coop::threadMain, this, std::move(fn));
    } catch (...) {
        // No thread: it must not be waited for.
        --users;
        throw;
    }
}

void thread_coop::threadMain(std::function<void()> fn)
{
    // Tasks keep their failures in their futures; a failure of the thread's
    // own function has nobody to go to and ends the run.
    runGuarded(fn);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (--users <= 0)
            cond.notify_all();
    }
    run(-1);
}

void thread_coop::join()
{
    std::vector<std::thread> joining;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (--users <= 0)
            cond.notify_all();
        joining.swap(threads);
    }
    for (std::thread& t : joining)
        t.join();
    std::lock_guard<std::mutex> lock(mutex);
    ++users;
    woken = false;
}

void thread_coop::nudgeHelpers()
{
    std::lock_guard<std::mutex> lock(mutex);
    nudges.fetch_add(1, std::memory_order_release);
    cond.notify_all();
}

void thread_coop::wake()
{
    std::lock_guard<std::mutex> lock(mutex);
    woken = true;
    cond.notify_all();
}

int thread_coop::threadCount() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return (int)threads.size();
}

void poolWorkerLoop(thread_coop* pool, const std::atomic<int>& running)
{
    runGuarded([&] {
        while (running.load() > 0)
            pool->run(1000);
    });
}
