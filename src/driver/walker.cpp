#include "driver/walker.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <time.h>
#include <unistd.h>

#include "base/coop/threadcoop.h"
#include "base/runexit.h"
#include "base/timer.h"
#include "driver/driveroptions.h"
#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

namespace {

const int unmappedBatch = 100000;

NamedTimer* advanceTimer()
{
    static NamedTimer* const timer = findNamedTimer("advance");
    return timer;
}

NamedTimer* noCoorTimer()
{
    static NamedTimer* const timer = findNamedTimer("exec_no_coor");
    return timer;
}

uint64 clockMicros(clockid_t id)
{
    struct timespec ts;
    clock_gettime(id, &ts);
    return (uint64)ts.tv_sec * 1000000 + (uint64)ts.tv_nsec / 1000;
}

// The steps' loading time of one shard, added to the named timer once.
// Wall time is read around every step. The thread's CPU clock is a system
// call (microseconds on a virtual machine, more than a short step's loading
// costs): it is read once around the shard's whole loop, and the steps get
// the share of that CPU time that they have of its wall time, booked as
// user time.
class AdvanceClock {
public:
    AdvanceClock() : loopWall0(clockMicros(CLOCK_MONOTONIC)), loopCpu0(clockMicros(CLOCK_THREAD_CPUTIME_ID)) {}
    void begin() { wall0 = clockMicros(CLOCK_MONOTONIC); }
    void end()
    {
        wall += clockMicros(CLOCK_MONOTONIC) - wall0;
        ++calls;
    }
    void book(NamedTimer* timer) const
    {
        if (!calls)
            return;
        uint64 loopCpu = clockMicros(CLOCK_THREAD_CPUTIME_ID) - loopCpu0;
        uint64 loopWall = clockMicros(CLOCK_MONOTONIC) - loopWall0;
        uint64 user = wall >= loopWall ? loopCpu : (uint64)((double)loopCpu * wall / loopWall);
        __atomic_add_fetch(&timer->user, user, __ATOMIC_RELAXED);
        __atomic_add_fetch(&timer->wall, wall, __ATOMIC_RELAXED);
        __atomic_add_fetch(&timer->calls, calls, __ATOMIC_RELAXED);
    }

private:
    uint64 loopWall0, loopCpu0;
    uint64 wall0 = 0, wall = 0, calls = 0;
};

// Inflating ahead pays where a processor would otherwise idle: with a
// walker on every processor, handing blocks between threads costs more
// processor time than the run's tail gains from it.
bool spareProcessor(int threads)
{
    return threads < static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

Walker::Walker(Sharder* scheduler, const std::vector<Contig>* contigs, const std::map<std::string, int>* contigIndex,
               const DriverOptions* options, const AlgoSettings* settings, std::vector<Algo*> algos, thread_coop* pool,
               int worker)
    : scheduler(scheduler), contigs(contigs), contigIndex(contigIndex), options(options), settings(settings),
      algos(std::move(algos)), pool(pool), worker(worker)
{}

void Walker::run()
{
    std::unique_ptr<FAHandle> ref;
    if (options->ref)
        ref.reset(new FAHandle(*options->ref));
    // The worker's own read window: a clone of the driver's read source made
    // with this worker's reference copy.
    std::unique_ptr<ReadCache> clone;
    if (options->reads)
        clone.reset(options->reads->clone(ref.get()));
    reads = clone.get();
    readsAtShardEnd = 0;
    // A pool thread without a shard of its own (in the run's tail), and the
    // driver's thread while it waits for the walkers, inflate the worker's
    // next blocks; while every thread walks, nothing is handed over
    // (BGZFHandle reads ahead only for an idle thread).
    if (reads && pool) {
        for (BAMHandle* h : reads->inputs())
            h->setThreads(pool, nullptr, nullptr);
    }
    if (!reads && !ref)
        throw std::invalid_argument("No read input or reference file set");

    EngineContext context;
    context.jobMode = settings->jobMode;
    context.ref = ref.get();
    context.reads = reads;
    context.intervals = settings->intervals;
    context.cmdLine = settings->cmdLine;
    context.tempDir = settings->tempDir;
    context.pool = pool;

    // An algorithm without an engine contributes a null result per shard.
    std::vector<Algo::Engine*> engines;
    engines.reserve(algos.size());
    for (Algo* a : algos)
        engines.push_back(a->createEngine(&context));
    active.clear();
    for (Algo::Engine* e : engines) {
        if (e)
            active.push_back(e);
    }

    while (scheduler->getShard(&context.shard, worker))
        runShard(engines, context);

    for (size_t i = 0; i < algos.size(); ++i) {
        if (engines[i])
            algos[i]->destroyEngine(engines[i]);
    }
    // The engines may have held reads of the window: it goes after them.
    reads = nullptr;
    clone.reset();
    if (ref) {
        releaseReferenceCache(ref.get());
        ref.reset();
    }
}

void Walker::runShard(std::vector<Algo::Engine*>& engines, EngineContext& context)
{
    const Shard& shard = context.shard;
    NamedTimer measured = {0, 0, 0, 0};
    TimerScope scope(&measured);
    bool noCoor = isNoCoor(shard.contig);
    double began = progressLevel >= 2 ? nowSeconds() : 0;

    // The read source's entry first; a contig it does not know (or a run
    // without reads) takes the driver's.
    const Contig* contig = reads ? reads->setContig(shard.contig) : nullptr;
    if (!contig) {
        auto found = contigIndex->find(shard.contig);
        if (found == contigIndex->end())
            throw std::runtime_error(std::string("Unknown contig ") + shard.contig);
        contig = &(*contigs)[found->second];
    }
    context.contig = contig;

    Locus lowStart = shard.end, highEnd = shard.end;
    // An engine that needs no read of the shard reports an empty span
    // (start past end); when no engine needs one, none is decoded.
    bool readsNeeded = false;
    for (Algo::Engine* e : active) {
        e->beginShard();
        lowStart = std::min(lowStart, e->spanStart);
        highEnd = std::max(highEnd, e->spanEnd);
        readsNeeded = readsNeeded || e->spanStart <= e->spanEnd;
    }

    if (noCoor) {
        if (reads) {
            TimerScope unmapped(noCoorTimer());
            while (reads->loadUnmapped(unmappedBatch) > 0) {
                for (Algo::Engine* e : active)
                    e->processUnmapped();
            }
        }
    } else {
        const uint64 step = options->stepLength ? options->stepLength : 1;
        Locus from = std::max(lowStart, (Locus)contig->start);
        // The engines' look-ahead beyond the shard, capped at the contig end
        // (unsigned arithmetic, as the window's own).
        Locus extra = std::min(highEnd, (Locus)contig->length) - shard.end;
        // A scope per step would cost more than many steps' loading: the
        // steps are clocked cheaply and booked on "advance" once per shard.
        AdvanceClock clock;
        for (uint64 pos = shard.start; pos < shard.end; pos += step) {
            Locus stepEnd = (Locus)std::min<uint64>(pos + step, shard.end);
            clock.begin();
            Locus to = stepEnd + extra;
            if (to > from && reads && readsNeeded)
                reads->advance(from, to);
            clock.end();
            from = stepEnd;
            for (Algo::Engine* e : active)
                e->exec((Locus)pos, stepEnd);
            for (Algo::Engine* e : active)
                from = std::min(from, e->spanStart);
        }
        clock.book(advanceTimer());
    }

    Sharder::ResultList results;
    results.reserve(engines.size());
    for (Algo::Engine* e : engines)
        results.push_back(e ? e->endShard() : nullptr);

    scope.stop();
    ShardTimes t;
    t.user = measured.user;
    t.sys = measured.sys;
    t.wall = measured.wall;
    t.calls = measured.calls;
    int64 loaded = reads ? reads->recordsLoaded : 0;
    t.reads = loaded - readsAtShardEnd;
    readsAtShardEnd = loaded;

    if (progressLevel >= 2) {
        double seconds = nowSeconds() - began;
        int mem = (int)(peakMemoryBytes() >> 20);
        if (options->allInputsBam)
            fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, %ld reads, mem = %dM\n", shard.number, shard.contig,
                    shard.start, shard.end, seconds, (long)t.reads, mem);
        else
            fprintf(stderr, "%d: %s:%u-%u finished in %.3f s, mem = %dM\n", shard.number, shard.contig, shard.start,
                    shard.end, seconds, mem);
    }

    scheduler->finishShard(shard, std::move(results), t, progressLevel);
    if (pool)
        pool->run(0);
}

void Merger::operator()()
{
    std::vector<Sharder::MergeItem> items;
    while (scheduler->takeMergeable(items)) {
        for (Sharder::MergeItem& item : items) {
            int64 bytes = 0;
            for (Algo::Result* r : item.second) {
                if (r)
                    bytes += r->memoryFootprint();
            }
            for (size_t j = 0; j < algos.size() && j < item.second.size(); ++j) {
                if (item.second[j])
                    algos[j]->mergeResult(item.first, item.second[j]);
            }
            scheduler->releaseMemory(bytes);
        }
        items.clear();
    }
}

void runWalker(Walker* walker)
{
    runGuarded([walker] { walker->run(); });
}

void runMerger(Merger* merger)
{
    runGuarded([merger] { (*merger)(); });
}

SchedulerSettings schedulerSettings(const DriverOptions& options)
{
    SchedulerSettings st;
    st.workers = options.threads;
    st.shardLength = options.shardLength;
    st.groupRefLen = options.traverseGroupRefLen;
    st.groupChrNum = options.traverseGroupChrNum;
    st.interPolicy = options.interStealPolicy;
    st.intraPolicy = options.intraStealPolicy;
    st.capacity = options.schedulerCapacity;
    st.memoryCapacity = options.schedulerMemoryCapacity;
    return st;
}

void runTraversal(const std::vector<Shard>& work, const std::vector<Contig>& contigs,
                  const std::map<std::string, int>& contigIndex, const DriverOptions& options,
                  const AlgoSettings& settings, const std::vector<Algo*>& algos, thread_coop& pool)
{
    Sharder sharder(work, schedulerSettings(options));
    Merger merger(&sharder, algos);
    std::thread mergerThread(runMerger, &merger);
    std::vector<std::unique_ptr<Walker>> walkers;
    // Each walker's end, told to this thread while it helps: the task's own
    // future is ready only after the task returns, too late to nudge it.
    std::vector<std::promise<void>> ended(static_cast<size_t>(sharder.workerCount()));
    std::vector<std::function<void()>> tasks;
    for (int k = 0; k < sharder.workerCount(); ++k) {
        walkers.emplace_back(new Walker(&sharder, &contigs, &contigIndex, &options, &settings, algos, &pool, k));
        Walker* w = walkers.back().get();
        std::promise<void>* end = &ended[static_cast<size_t>(k)];
        tasks.push_back([w, end, &pool] {
            runWalker(w);
            end->set_value();
            pool.nudgeHelpers();
        });
    }
    // All at once: submitted one by one, each woke every idle pool thread,
    // and the woken threads took this thread's processor between submits
    // (the last walker of a -t 8 VarCal run started about 11 ms after the
    // first on this virtual machine).
    std::vector<std::future<void>> done = pool.submitAll(std::move(tasks));
    // This thread has nothing to do until the walkers end but to lend a hand
    // with their leaf tasks (inflating their input ahead of them); the last
    // walker's end reaches it at once rather than at its next look.
    bool help = spareProcessor(options.threads);
    for (size_t k = 0; k < done.size(); ++k) {
        if (help) {
            std::future<void> walked = ended[k].get_future();
            pool.helpUntilReady(walked, 2);
        }
        done[k].get();
    }
    walkers.clear();
    mergerThread.join();
}
