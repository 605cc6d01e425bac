#ifndef DRIVER_SHARDER_H
#define DRIVER_SHARDER_H

// The shard plan and its scheduler. The Sharder cuts the work ranges into
// numbered shards, hands them out in traverse groups through one queue per
// worker with work stealing, keeps finished shards' results until they can
// be merged in plan order, and holds workers back while too many results (or
// too much result memory) wait for the merger.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/algo/shard.h"
#include "base/types.h"

// The driver's scheduling options.
struct SchedulerSettings {
    int workers = 1;
    uint32 shardLength = 1000000;
    int groupRefLen = 1000000;
    int groupChrNum = 10;
    int interPolicy = 2;  // whom to steal from: 0 least, 1 most, 2 random
    int intraPolicy = 1;  // which shard: 0 first, 1 last, 2 random
    uint32 capacity = 1000000;
    int64 memoryCapacity = 6442450944LL;
};

// Summed per-shard measurements (microseconds; calls; reads).
struct ShardTimes {
    int64 user = 0;
    int64 sys = 0;
    int64 wall = 0;
    int64 calls = 0;
    int64 reads = 0;
};

class ShardScheduler {
public:
    ShardScheduler(int workers, int groupRefLen, int groupChrNum, int interPolicy, int intraPolicy);
    virtual ~ShardScheduler();

    // The next shard for worker 0..workers-1, or for -1 (whoever holds the
    // lowest-numbered queued shard); false when no shard is left anywhere.
    virtual bool getShard(Shard* out, int worker);

    int workerCount() const { return workers; }

protected:
    // Cuts the next shard of the plan; called under the mutex.
    virtual bool nextShard(Shard* out) = 0;
    // Refills the queue with one traverse group; true when it is non-empty.
    virtual bool fillQueue(std::vector<Shard>& queue);

    bool takeShardLocked(Shard* out, int worker);

    std::mutex mutex;
    std::vector<std::vector<Shard>> queues;
    unsigned short randState[3];
    int workers;
    int groupRefLen;
    int groupChrNum;
    int interPolicy;
    int intraPolicy;
};

class Sharder : public ShardScheduler {
public:
    typedef std::vector<Algo::Result*> ResultList;
    typedef std::pair<Shard, ResultList> MergeItem;

    Sharder(const std::vector<Shard>& plan, const SchedulerSettings& settings);
    ~Sharder() override;

    bool getShard(Shard* out, int worker) override;

    // A worker's end of a shard: records its results (footprints summed
    // outside the lock), its measurement and progress, advances the merge
    // frontier, then holds the worker back while the merger lags behind.
    // progressLevel 0 writes nothing.
    void finishShard(const Shard& shard, ResultList&& results, const ShardTimes& times, int progressLevel);

    // The merger's side: waits for results at the front of merge order and
    // moves them out in order; false once every shard has been merged.
    bool takeMergeable(std::vector<MergeItem>& out);
    // Non-blocking: moves out what is mergeable now; true when anything was.
    bool tryTakeMergeable(std::vector<MergeItem>& out);
    // After merging results of the given summed footprint.
    void releaseMemory(int64 bytes);

    int64 totalBaseCount() const { return totalBases; }
    ShardTimes times();
    int frontierEntryNow();
    int frontierNumberNow();

protected:
    bool nextShard(Shard* out) override;

private:
    bool mergeableLocked(const Shard& s) const;
    bool takeLocked(std::vector<MergeItem>& out);
    void advanceFrontier();
    void reportProgress(const Shard& shard);

    std::vector<Shard> plan;
    uint32 shardLength;
    uint32 capacity;
    uint32 capacityLow;
    int64 totalBases;
    int64 doneBases;
    int64 memoryUsed;
    int64 memoryCapacity;
    int64 memoryLow;
    int nextEntry;
    int entryEnd;
    int wrapEnd;
    int openEntry;
    int nextNumber;
    uint32 nextStart;
    int frontierEntry;
    int frontierNumber;
    std::vector<std::pair<int, int>> entryNumbers;
    std::vector<int> regionToEntry;
    std::map<Shard, ResultList, ShardOrder> results;
    std::condition_variable mergerCond;
    std::condition_variable workerCond;
    // Read before the mutex is taken to choose a queue.
    std::atomic<int> activeWalkers;
    ShardTimes shardTimes;
    double startTime;
};

#endif
