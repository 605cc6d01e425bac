/*
 * Cuts a plan of genome ranges into numbered shards, deals them to worker queues and hands their
 * results back in plan order. A worker alternates getShard and finishShard; the merger takes
 * results with takeMergeable or tryTakeMergeable, then calls releaseMemory. The frontier, a
 * region's last plan entry plus a shard number, marks the result the merger needs next. Queues,
 * results and counters share one mutex; the count of active walkers is atomic because getShard
 * reads it before locking.
 */
#include "driver/sharder.h"

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "base/timer.h"

namespace {

// Serialises progress lines of all workers.
std::mutex progressMutex;

}  // namespace

// Clamps workers to at least 1, so queue 0 exists. The fixed seed repeats the random number
// sequence in each run.
ShardScheduler::ShardScheduler(int workers, int groupRefLen, int groupChrNum, int interPolicy, int intraPolicy)
    : queues(workers > 0 ? workers : 1), workers(workers > 0 ? workers : 1),
      groupRefLen(groupRefLen < 1 ? 1 : groupRefLen), groupChrNum(groupChrNum), interPolicy(interPolicy),
      intraPolicy(intraPolicy)
{
    randState[0] = 7919;
    randState[1] = 0;
    randState[2] = 0;
}

ShardScheduler::~ShardScheduler() {}

// Pulls shards until the group spans groupRefLen bases, reaches groupChrNum contigs or takes
// unmapped reads. With the default limits, contigs of 300000 bases, one shard each, are grouped in
// fours: 900000 is too little, 1200000 ends the group.
bool ShardScheduler::fillQueue(std::vector<Shard>& queue)
{
    queue.clear();
    int64 banked = 0, span = 0;
    int contigs = 0;
    const char* contig = nullptr;
    uint32 contigStart = 0;
    Shard s;
    while (nextShard(&s)) {
        queue.push_back(s);
        if (s.contig != contig) {
            banked += span;
            ++contigs;
            contig = s.contig;
            contigStart = s.start;
            span = (int64)s.end - s.start;
        } else {
            // Gaps between the ranges of one contig count as span.
            span = (int64)s.end - contigStart;
        }
        if (banked + span >= groupRefLen)
            break;
        if (contigs >= groupChrNum)
            break;
        if (isNoCoor(s.contig))
            break;
    }
    return !queue.empty();
}

bool ShardScheduler::getShard(Shard* out, int worker)
{
    std::lock_guard<std::mutex> lock(mutex);
    return takeShardLocked(out, worker);
}

// Needs the mutex held. Tries the chosen queue, then a refill from the plan, and steals only when
// the plan is used up, so false means nothing is queued or uncut.
bool ShardScheduler::takeShardLocked(Shard* out, int worker)
{
    assert(worker >= -1 && worker < workers);
    int q = worker;
    if (q < 0) {
        // The only active worker serves whoever waits on the lowest number.
        q = 0;
        int best = -1;
        for (int i = 0; i < workers; ++i) {
            if (!queues[i].empty() && (best < 0 || queues[i].front().number < queues[best].front().number))
                best = i;
        }
        if (best >= 0)
            q = best;
    }
    std::vector<Shard>& queue = queues[q];
    if (queue.empty())
        fillQueue(queue);
    if (!queue.empty()) {
        *out = queue.front();
        queue.erase(queue.begin());
        return true;
    }

    int victim = -1;
    switch (interPolicy) {
    case 0:  // least
        for (int i = 0; i < workers; ++i) {
            if (!queues[i].empty() && (victim < 0 || queues[i].size() < queues[victim].size()))
                victim = i;
        }
        break;
    case 1:  // most
        for (int i = 0; i < workers; ++i) {
            if (!queues[i].empty() && (victim < 0 || queues[i].size() > queues[victim].size()))
                victim = i;
        }
        break;
    default: {  // random
        int nonEmpty = 0;
        for (int i = 0; i < workers; ++i)
            nonEmpty += !queues[i].empty();
        if (nonEmpty == 0)
            break;
        // Counts down over the non-empty queues: if 0, 2 and 3 hold shards, a pick of 1 lands on
        // queue 2.
        int pick = (int)(nrand48(randState) % nonEmpty);
        for (int i = 0; i < workers; ++i) {
            if (!queues[i].empty() && pick-- == 0) {
                victim = i;
                break;
            }
        }
        break;
    }
    }
    if (victim < 0)
        return false;
    std::vector<Shard>& from = queues[victim];
    size_t pos;
    switch (intraPolicy) {
    case 0:  // first
        pos = 0;
        break;
    case 1:  // last
        pos = from.size() - 1;
        break;
    default:  // random
        pos = (size_t)nrand48(randState) % from.size();
        break;
    }
    *out = from[pos];
    from.erase(from.begin() + pos);
    return true;
}

// The plan's region indexes must be non-negative and must not decrease. An empty plan leaves
// nextEntry and frontierEntry at -1, so getShard and takeMergeable return false at once.
Sharder::Sharder(const std::vector<Shard>& plan, const SchedulerSettings& settings)
    : ShardScheduler(settings.workers, settings.groupRefLen, settings.groupChrNum, settings.interPolicy,
                     settings.intraPolicy),
      plan(plan), shardLength(settings.shardLength), capacity(settings.capacity),
      capacityLow((uint32)(settings.capacity * 0.8)), totalBases(0), doneBases(0), memoryUsed(0),
      memoryCapacity(settings.memoryCapacity), memoryLow((int64)(settings.memoryCapacity * 0.8)), nextEntry(-1),
      entryEnd(0), wrapEnd(0), openEntry(0), nextNumber(0), nextStart(0), frontierEntry(-1), frontierNumber(0),
      activeWalkers(workers), startTime(nowSeconds())
{
    int n = (int)plan.size();
    if (n == 0)
        return;
    // The trailing unmapped-read ranges are cut first (their reads are
    // fetched while the rest runs) but merged last.
    int k = 0;
    while (k < n && isNoCoor(plan[n - 1 - k].contig))
        ++k;
    int first = 0;
    // The tail takes the numbers from 0 up, so the frontier has no number until nextShard wraps to
    // entry 0; -1 marks that state and matches no shard.
    if (k > 0 && k < n) {
        first = n - k;
        wrapEnd = n - k;
        frontierNumber = -1;
    }
    nextEntry = openEntry = first;
    entryEnd = n;
    nextStart = plan[first].start;
    regionToEntry.assign(plan.back().regionIndex + 1, -1);
    for (int p = 0; p < n; ++p) {
        assert(plan[p].regionIndex >= 0 && plan[p].regionIndex < (int)regionToEntry.size());
        assert(p == 0 || plan[p].regionIndex >= plan[p - 1].regionIndex);
        // Later entries overwrite earlier ones: a region split over entries 2, 3 and 4 maps to 4.
        // Its shards are numbered consecutively, so the frontier treats them as one run.
        regionToEntry[plan[p].regionIndex] = p;
        if (plan[p].start < plan[p].end)
            totalBases += plan[p].end - plan[p].start;
    }
    frontierEntry = regionToEntry[plan[0].regionIndex];
    // Each pair is an entry's first number and the number after its last. The -1 keeps the
    // frontier from leaving an entry still being cut; the 0 already suits the entry cut first.
    entryNumbers.assign(n, std::make_pair(0, -1));
}

Sharder::~Sharder() {}

// Runs under the mutex. A range from 0 to 2500000 with shardLength 1000000 gives shards ending at
// 1000000, 2000000 and 2500000. An empty range still gives one empty shard, so its entry owns a
// number the frontier can pass.
bool Sharder::nextShard(Shard* out)
{
    if (nextEntry < 0)
        return false;
    const Shard& range = plan[nextEntry];
    *out = range;
    out->start = nextStart;
    // 64-bit, so the last shard of a contig near 4 Gbp cannot wrap around;
    // a zero length cuts each range whole rather than forever.
    uint64 next = shardLength ? (uint64)nextStart + shardLength : (uint64)range.end;
    out->number = nextNumber++;
    if ((uint64)range.end > next) {
        out->end = (uint32)next;
        nextStart = (uint32)next;
        return true;
    }
    out->end = range.end;
    ++nextEntry;
    if (nextEntry < entryEnd) {
        nextStart = plan[nextEntry].start;
        entryNumbers[openEntry].second = nextNumber;
        entryNumbers[nextEntry].first = nextNumber;
        openEntry = nextEntry;
    } else if (wrapEnd < 1) {
        nextEntry = -1;
        entryNumbers[openEntry].second = nextNumber;
        mergerCond.notify_one();
    } else {
        // The tail is cut, so the main ranges follow. If the tail used only number 0, entry 0 and
        // the frontier start at 1.
        entryEnd = wrapEnd;
        wrapEnd = 0;
        nextEntry = 0;
        nextStart = plan[0].start;
        entryNumbers[openEntry].second = nextNumber;
        entryNumbers[0].first = nextNumber;
        openEntry = 0;
        frontierEntry = regionToEntry[plan[0].regionIndex];
        frontierNumber = entryNumbers[0].first;
    }
    return true;
}

// With fewer than two walkers outside finishShard, the caller takes the lowest queued number from
// whichever queue holds it, which tends to bring the frontier forward.
bool Sharder::getShard(Shard* out, int worker)
{
    // A stale count only changes which queue is served.
    if (activeWalkers.load(std::memory_order_relaxed) < 2)
        worker = -1;
    std::lock_guard<std::mutex> lock(mutex);
    return takeShardLocked(out, worker);
}

// Past a region's last number, moves to the first number of the next region. That can go down, say
// from 7 to 0, on reaching the tail that was cut first. Past the last entry, frontierEntry becomes
// -1.
void Sharder::advanceFrontier()
{
    ++frontierNumber;
    if (frontierNumber == entryNumbers[frontierEntry].second) {
        int q = frontierEntry + 1;
        if (q == (int)plan.size()) {
            frontierEntry = -1;
        } else {
            frontierEntry = regionToEntry[plan[q].regionIndex];
            frontierNumber = entryNumbers[q].first;
        }
    }
}

bool Sharder::mergeableLocked(const Shard& s) const
{
    if (frontierEntry < 0)
        return true;
    int pos = regionToEntry[s.regionIndex];
    return pos < frontierEntry || (pos == frontierEntry && s.number < frontierNumber);
}

void Sharder::finishShard(const Shard& shard, ResultList&& list, const ShardTimes& t, int progressLevel)
{
    int64 footprint = 0;
    for (Algo::Result* r : list) {
        if (r)
            footprint += r->memoryFootprint();
    }
    std::unique_lock<std::mutex> lock(mutex);
    activeWalkers.fetch_sub(1);
    memoryUsed += footprint;
    shardTimes.user += t.user;
    shardTimes.sys += t.sys;
    shardTimes.wall += t.wall;
    shardTimes.calls += t.calls;
    shardTimes.reads += t.reads;
    if (progressLevel != 0)
        reportProgress(shard);

    auto it = results.emplace(shard, std::move(list)).first;
    if (frontierEntry >= 0 && regionToEntry[shard.regionIndex] == frontierEntry && shard.number == frontierNumber) {
        advanceFrontier();
        // Results that arrived early may now be next in turn: if 4 and 5 are stored when 3
        // arrives, the frontier moves on to 6.
        for (++it; it != results.end() && frontierEntry >= 0; ++it) {
            int pos = regionToEntry[it->first.regionIndex];
            if (pos < frontierEntry || (pos == frontierEntry && it->first.number < frontierNumber))
                continue;
            if (pos == frontierEntry && it->first.number == frontierNumber)
                advanceFrontier();
            else
                break;
        }
        mergerCond.notify_one();
    }

    // The last active worker is not held, or nobody might be left to produce the shard the merger
    // needs. Nor is a worker held while frontierNumber is -1, since nothing can be merged before
    // the wrap.
    while (activeWalkers.load() != 0 && frontierNumber >= 0 && frontierNumber < shard.number &&
           (results.size() > capacity || memoryUsed > memoryCapacity))
        workerCond.wait(lock);
    activeWalkers.fetch_add(1);
}

// Runs under the mutex, after the shard's times are added. Writes only on entering a new 5% step:
// 4% to 6% prints, 6% to 9% does not. So pct is at least 5 when it divides, and a plan without
// bases prints nothing.
void Sharder::reportProgress(const Shard& shard)
{
    int before = totalBases > 0 ? (int)(doneBases * 100 / totalBases) / 5 : 20;
    if (shard.start < shard.end)
        doneBases += shard.end - shard.start;
    int pct = totalBases > 0 ? (int)(doneBases * 100 / totalBases) : 100;
    if (pct / 5 <= before)
        return;
    double elapsed = nowSeconds() - startTime;
    double remaining = (100 - pct) * (elapsed / pct);
    char line[1024];
    int len = snprintf(line, sizeof(line),
                       "progress %d%% @%s:%d, elapsed %.1fs, est remaining %.1fs, peak mem %dMB, user %.1fs, "
                       "sys %.1fs, output queue size %d\n",
                       pct, shard.contig, (int)(shard.start + 1), elapsed, remaining, (int)(peakMemoryBytes() >> 20),
                       shardTimes.user / 1e6, shardTimes.sys / 1e6, (int)results.size());
    if (len < 0)
        return;
    if (len >= (int)sizeof(line))
        len = sizeof(line) - 1;
    // Through the stream, in one call: the stream's lock keeps the line out
    // of any other thread's line, which a write to the descriptor beside the
    // stream's buffer did not.
    std::lock_guard<std::mutex> lock(progressMutex);
    fwrite(line, 1, static_cast<size_t>(len), stderr);
}

bool Sharder::takeLocked(std::vector<MergeItem>& out)
{
    bool took = false;
    while (!results.empty() && mergeableLocked(results.begin()->first)) {
        auto it = results.begin();
        out.emplace_back(it->first, std::move(it->second));
        results.erase(it);
        took = true;
    }
    return took;
}

bool Sharder::takeMergeable(std::vector<MergeItem>& out)
{
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        if (takeLocked(out))
            return true;
        // Tested only after takeLocked found nothing, so no mergeable result is left behind when
        // the merger is told to stop.
        if (nextEntry < 0 && frontierEntry < 0)
            return false;
        mergerCond.wait(lock);
    }
}

bool Sharder::tryTakeMergeable(std::vector<MergeItem>& out)
{
    std::lock_guard<std::mutex> lock(mutex);
    return takeLocked(out);
}

// Must follow each take, since taking results wakes no held worker. Waking waits until both
// measures are down to 80% of their limits, such as 800000 of 1000000 results, so workers do not
// stop and start around the limit.
void Sharder::releaseMemory(int64 bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    memoryUsed -= bytes;
    if (results.size() <= capacityLow && memoryUsed <= memoryLow)
        workerCond.notify_all();
}

ShardTimes Sharder::times()
{
    std::lock_guard<std::mutex> lock(mutex);
    return shardTimes;
}

int Sharder::frontierEntryNow()
{
    std::lock_guard<std::mutex> lock(mutex);
    return frontierEntry;
}

int Sharder::frontierNumberNow()
{
    std::lock_guard<std::mutex> lock(mutex);
    return frontierNumber;
}
