#ifndef DRIVER_WALKER_H
#define DRIVER_WALKER_H

// The "execute" phase of the traversal modes: one Walker per worker thread
// runs on the task pool, takes shards from the Sharder, drives one engine per
// algorithm through each shard in steps, and hands the shard's results back;
// one Merger on a thread of its own gives them to the algorithms strictly in
// plan order.

#include <map>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "driver/sharder.h"

struct DriverOptions;
class thread_coop;

class Walker {
public:
    Walker(Sharder* scheduler, const std::vector<Contig>* contigs, const std::map<std::string, int>* contigIndex,
           const DriverOptions* options, const AlgoSettings* settings, std::vector<Algo*> algos, thread_coop* pool,
           int worker);

    // The worker loop; returns when no shard is left.
    void run();

private:
    void runShard(std::vector<Algo::Engine*>& engines, EngineContext& context);

    Sharder* scheduler;
    const std::vector<Contig>* contigs;
    const std::map<std::string, int>* contigIndex;
    const DriverOptions* options;
    // The driver's settings record: job mode, interval set, command line,
    // temporary directory and pool for the worker's own context.
    const AlgoSettings* settings;
    std::vector<Algo*> algos;
    thread_coop* pool;
    int worker;
    std::vector<Algo::Engine*> active;  // the engines that exist, in algorithm order
    ReadCache* reads = nullptr;         // the worker's own clone of the read source, during run()
    int64 readsAtShardEnd = 0;          // records the clone had loaded when the last shard ended
};

class Merger {
public:
    Merger(Sharder* scheduler, std::vector<Algo*> algos) : scheduler(scheduler), algos(std::move(algos)) {}
    void operator()();

private:
    Sharder* scheduler;
    std::vector<Algo*> algos;
};

// Thread bodies: an exception of any type escaping ends the run at once
// (endRunWithError: its text once, the run's files removed, status 255).
void runWalker(Walker* walker);
void runMerger(Merger* merger);

// The driver's scheduling options for the Sharder.
SchedulerSettings schedulerSettings(const DriverOptions& options);

// The whole "execute" phase over a work list: the Sharder, the merger
// thread, one Walker task per thread on the pool; returns when every result
// has been merged.
void runTraversal(const std::vector<Shard>& work, const std::vector<Contig>& contigs,
                  const std::map<std::string, int>& contigIndex, const DriverOptions& options,
                  const AlgoSettings& settings, const std::vector<Algo*>& algos, thread_coop& pool);

#endif
