/*
 * Checks how a Sharder cuts a plan of contig ranges into numbered shards, deals them to workers
 * and hands finished results back in merge order. The simpler tests call getShard from one thread
 * under made-up worker numbers and compare shards as text. The merge tests add finishShard, then
 * tryTakeMergeable or takeMergeable, and the threaded ones run workers and a merger side by side
 * through runThreads. Expected sequences depend on the shard length and group limits set in each
 * test, so changing either moves the numbers after the '#'.
 */
#include "driver/sharder.h"

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

const char* chrA = "chrA";
const char* chrB = "chrB";
const char* chrC = "chrC";
// Contig name under which the tests plan unmapped reads. A range on it is cut first, as number 0,
// yet merged last.
const char* noCoor = "NO_COOR";

// The number stays 0 here because the Sharder assigns it while cutting; plan entries go in
// unnumbered.
Shard range(const char* contig, uint32 start, uint32 end, int region)
{
    return Shard{contig, start, end, region, 0, nullptr};
}

// Renders a shard as contig:start-end#number, so one string comparison covers both the cut and the
// numbering. The end is exclusive: chrA:0-10 is followed by chrA:10-20.
std::string describe(const Shard& s)
{
    return std::string(s.contig) + ":" + std::to_string(s.start) + "-" + std::to_string(s.end) + "#" +
           std::to_string(s.number);
}

// Sets just the worker count and shard length; the other fields keep their defaults unless a test
// overrides them.
SchedulerSettings settings(int workers, uint32 shardLength)
{
    SchedulerSettings st;
    st.workers = workers;
    st.shardLength = shardLength;
    return st;
}

// Plays one worker until getShard returns false and keeps the order in which shards were dealt.
// Nothing is finished or merged, so it suits tests of cutting alone.
std::vector<std::string> drain(Sharder& s, int worker)
{
    std::vector<std::string> out;
    Shard sh;
    while (s.getShard(&sh, worker))
        out.push_back(describe(sh));
    return out;
}

// A result with a fixed footprint that counts its living instances through a shared counter. The
// counter is atomic because worker threads construct results while the merger thread deletes them,
// and it must outlive every result.
class CountedResult : public Algo::Result {
public:
    CountedResult(int64 bytes, std::atomic<int>* live) : bytes(bytes), live(live) { ++*live; }
    ~CountedResult() override { --*live; }
    int64 memoryFootprint() const override { return bytes; }

private:
    int64 bytes;
    std::atomic<int>* live;
};

// Numbers run on across ranges and contigs instead of restarting, and an empty range such as 5-5
// still yields one shard. In the wrap case, 4294967200 + 200 exceeds the 32-bit maximum and would
// come out as 104, so the end has to be clamped to the range before it can overflow.
TEST(Sharder, CutsRangesIntoNumberedShards)
{
    struct Case {
        std::vector<Shard> plan;
        uint32 length;
        std::vector<std::string> expect;
    } cases[] = {
        {{range(chrA, 0, 2500000, 0)},
         1000000,
         {"chrA:0-1000000#0", "chrA:1000000-2000000#1", "chrA:2000000-2500000#2"}},
        {{range(chrA, 5, 5, 0)}, 1000000, {"chrA:5-5#0"}},
        {{range(chrA, 0, 10, 0), range(chrA, 10, 10, 1), range(chrB, 3, 9, 2)},
         4,
         {"chrA:0-4#0", "chrA:4-8#1", "chrA:8-10#2", "chrA:10-10#3", "chrB:3-7#4", "chrB:7-9#5"}},
        // Unmapped reads are cut first, whatever their place in the plan's tail.
        {{range(chrA, 0, 8, 0), range(chrB, 0, 4, 1), range(noCoor, 0, 0, 2)},
         4,
         {"NO_COOR:0-0#0", "chrA:0-4#1", "chrA:4-8#2", "chrB:0-4#3"}},
        {{range(noCoor, 0, 0, 0)}, 4, {"NO_COOR:0-0#0"}},
        // Near the end of the coordinate space the last shard must not wrap.
        {{range(chrA, 4294967000u, 4294967295u, 0)},
         200,
         {"chrA:4294967000-4294967200#0", "chrA:4294967200-4294967295#1"}},
        {{}, 4, {}},
    };
    for (const Case& c : cases) {
        Sharder s(c.plan, settings(1, c.length));
        EXPECT_EQ(drain(s, 0), c.expect);
    }
}

TEST(Sharder, TraverseGroupsFillOneWorkerQueue)
{
    // Worker 1 sees what worker 0's group left in the plan.
    struct Case {
        // A group closes once its span reaches refLen or it touches chrNum contigs, whichever
        // happens first. With refLen 25, two shards span 20 and a third is still taken, giving 30,
        // so the result equals that for refLen 30.
        int refLen, chrNum;
        const char* second;
    } cases[] = {
        {1000000000, 1, "chrA:10-20#1"},  // one shard per group
        {1000000000, 2, "chrB:10-20#4"},  // group ends with the first shard of the second contig
        {30, 10, "chrB:0-10#3"},          // span reached after three shards
        {25, 10, "chrB:0-10#3"},
        {1000000000, 10, "chrC:10-20#6"},  // one group takes all; worker 1 steals its last
    };
    for (const Case& c : cases) {
        std::vector<Shard> plan = {range(chrA, 0, 30, 0), range(chrB, 0, 20, 1), range(chrC, 0, 20, 2)};
        SchedulerSettings st = settings(2, 10);
        st.groupRefLen = c.refLen;
        st.groupChrNum = c.chrNum;
        // Matters only in the last case, where worker 0's group swallows the whole plan: policy 1
        // steals from the back of the queue, hence shard 6 and not shard 1.
        st.intraPolicy = 1;
        Sharder s(plan, st);
        Shard a, b;
        ASSERT_TRUE(s.getShard(&a, 0));
        EXPECT_EQ(describe(a), "chrA:0-10#0");
        ASSERT_TRUE(s.getShard(&b, 1));
        EXPECT_EQ(describe(b), c.second) << c.refLen << "/" << c.chrNum;
    }
}

// Span is measured from the group's first start to its latest end. After two ranges that is 0 to
// 105, past the limit of 100, so the third range is left for worker 1. Adding up lengths would
// give 5 + 5 = 10 and put all three in one group.
TEST(Sharder, GapsBetweenRangesOfOneContigCountAsSpan)
{
    std::vector<Shard> plan = {range(chrA, 0, 5, 0), range(chrA, 100, 105, 1), range(chrA, 200, 205, 2)};
    SchedulerSettings st = settings(2, 10);
    st.groupRefLen = 100;
    Sharder s(plan, st);
    Shard a, b;
    ASSERT_TRUE(s.getShard(&a, 0));
    ASSERT_TRUE(s.getShard(&b, 1));
    EXPECT_EQ(describe(b), "chrA:200-205#2");
}

TEST(Sharder, StealPolicies)
{
    // Queue 0 holds A0 A1 A2 (A0 taken), queue 1 holds B0 B1 (B0 taken); the
    // plan is then exhausted and worker 2 must steal.
    struct Case {
        int inter, intra;
        const char* stolen;
    } cases[] = {
        {0, 0, "chrB:10-20#4"},
        {0, 1, "chrB:10-20#4"},
        {1, 0, "chrA:10-20#1"},
        {1, 1, "chrA:20-30#2"},
    };
    for (const Case& c : cases) {
        std::vector<Shard> plan = {range(chrA, 0, 30, 0), range(chrB, 0, 20, 1)};
        SchedulerSettings st = settings(3, 10);
        st.groupRefLen = 30;
        st.interPolicy = c.inter;
        st.intraPolicy = c.intra;
        Sharder s(plan, st);
        Shard sh;
        ASSERT_TRUE(s.getShard(&sh, 0));
        ASSERT_TRUE(s.getShard(&sh, 1));
        EXPECT_EQ(describe(sh), "chrB:0-10#3");
        ASSERT_TRUE(s.getShard(&sh, 2));
        EXPECT_EQ(describe(sh), c.stolen) << c.inter << "/" << c.intra;
    }
}

TEST(Sharder, EveryShardOnceUnderEveryPolicy)
{
    std::vector<Shard> plan = {range(chrA, 0, 95, 0), range(chrB, 0, 40, 1), range(chrC, 7, 7, 2),
                               range(noCoor, 0, 0, 3)};
    // Reference set from a lone worker. Both sides are sorted before comparing, since policies may
    // change who gets a shard and when, but not which shards exist.
    std::vector<std::string> all;
    {
        Sharder s(plan, settings(1, 10));
        all = drain(s, 0);
    }
    std::sort(all.begin(), all.end());
    for (int inter = 0; inter < 3; ++inter) {
        for (int intra = 0; intra < 3; ++intra) {
            SchedulerSettings st = settings(4, 10);
            st.groupRefLen = 35;
            st.interPolicy = inter;
            st.intraPolicy = intra;
            Sharder s(plan, st);
            std::vector<std::string> got;
            Shard sh;
            for (int turn = 0;; ++turn) {
                // Visits the workers in the order 3, 2, 1, 0 and repeats, so the highest worker
                // opens the first group and all four queues come into play.
                int w = (turn * 7 + 3) % 4;
                if (!s.getShard(&sh, w)) {
                    // No shard for one worker means none for any.
                    for (int o = 0; o < 4; ++o)
                        EXPECT_FALSE(s.getShard(&sh, o));
                    break;
                }
                got.push_back(describe(sh));
            }
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, all) << inter << "/" << intra;
        }
    }
}

// Worker 1 asks first on purpose, so the lower numbers sit in the higher queue. Serving queues by
// index would give shard 4 first; the expected order 1, 2, 4 shows that the shard number decides.
// The qualified call with worker -1 goes straight to the base class version.
TEST(Sharder, LoneWorkerServesTheLowestQueuedNumber)
{
    std::vector<Shard> plan = {range(chrA, 0, 30, 0), range(chrB, 0, 30, 1)};
    SchedulerSettings st = settings(2, 10);
    st.groupRefLen = 30;
    Sharder s(plan, st);
    Shard sh;
    ASSERT_TRUE(s.getShard(&sh, 1));  // queue 1: A1 A2
    ASSERT_TRUE(s.getShard(&sh, 0));  // queue 0: B1 B2
    ASSERT_TRUE(s.ShardScheduler::getShard(&sh, -1));
    EXPECT_EQ(describe(sh), "chrA:10-20#1");
    ASSERT_TRUE(s.ShardScheduler::getShard(&sh, -1));
    EXPECT_EQ(describe(sh), "chrA:20-30#2");
    ASSERT_TRUE(s.ShardScheduler::getShard(&sh, -1));
    EXPECT_EQ(describe(sh), "chrB:10-20#4");
}

// Finishes the cut shards in a shuffled order and checks that results come
// out strictly in merge order, each as soon as everything before it is in.
TEST(Sharder, MergesInPlanOrderWithUnmappedLast)
{
    std::vector<Shard> plan = {range(chrA, 0, 25, 0), range(chrB, 0, 10, 1), range(chrB, 20, 40, 1),
                               range(chrC, 5, 5, 2), range(noCoor, 0, 0, 3)};
    // Merge order: the mapped shards by rising number, then number 0 for the unmapped reads.
    std::vector<std::string> expect = {"chrA:0-10#1",  "chrA:10-20#2", "chrA:20-25#3", "chrB:0-10#4",
                                       "chrB:20-30#5", "chrB:30-40#6", "chrC:5-5#7",   "NO_COOR:0-0#0"};
    std::mt19937 rng(5);
    for (int round = 0; round < 20; ++round) {
        Sharder s(plan, settings(1, 10));
        // The frontier is the number of the next shard to merge. It is -1 while nothing has been
        // cut, and becomes 1, not 0, after cutting because shard 0 merges last.
        EXPECT_EQ(s.frontierNumberNow(), -1);
        std::vector<Shard> cut;
        Shard sh;
        while (s.getShard(&sh, 0))
            cut.push_back(sh);
        ASSERT_EQ(cut.size(), expect.size());
        EXPECT_EQ(s.frontierNumberNow(), 1);
        std::shuffle(cut.begin(), cut.end(), rng);
        std::vector<std::string> merged;
        std::vector<bool> done(cut.size() + 1);
        for (const Shard& c : cut) {
            s.finishShard(c, Sharder::ResultList(), ShardTimes(), 0);
            done[c.number] = true;
            std::vector<Sharder::MergeItem> items;
            s.tryTakeMergeable(items);
            for (auto& it : items)
                merged.push_back(describe(it.first));
            // Exactly the prefix of merge order that is finished has come out.
            size_t prefix = 0;
            // Maps a place in merge order to a shard number: place 0 is shard 1, place 6 is shard
            // 7, and the last place, 7, is shard 0. If shards 1, 2 and 4 are done, the prefix is 2
            // and shard 4 has to wait for shard 3.
            while (prefix < expect.size() && done[prefix == expect.size() - 1 ? 0 : prefix + 1])
                ++prefix;
            ASSERT_EQ(merged.size(), prefix);
        }
        EXPECT_EQ(merged, expect);
        std::vector<Sharder::MergeItem> rest;
        // With everything taken, the blocking call must return false instead of waiting; that is
        // how a merger loop learns to stop.
        EXPECT_FALSE(s.takeMergeable(rest));
        EXPECT_EQ(s.frontierEntryNow(), -1);
    }
}

// No getShard call comes first, so the merger has to see the end from the empty plan alone and not
// wait for a worker to discover it.
TEST(Sharder, EmptyPlanEndsTheMergerAtOnce)
{
    Sharder s({}, settings(2, 10));
    std::vector<Sharder::MergeItem> items;
    EXPECT_FALSE(s.takeMergeable(items));
    EXPECT_EQ(s.totalBaseCount(), 0);
}

// Workers and a merger on real threads: the merged sequence is the plan's
// whatever the thread count, policy or back-pressure, and every result is
// merged once.
struct ThreadedRun {
    std::vector<std::string> merged;
    int maxWaiting = 0;
};

// Runs st.workers worker threads against one merger and returns the merged sequence. Just the
// merger writes run.merged, and it is read after the join, so it needs no lock. onShard runs on
// the worker's thread between getting and finishing a shard, which lets a test delay a chosen one.
ThreadedRun runThreads(const std::vector<Shard>& plan, const SchedulerSettings& st, std::atomic<int>* live,
                       std::function<void(const Shard&)> onShard = nullptr)
{
    Sharder s(plan, st);
    ThreadedRun run;
    std::thread merger([&] {
        std::vector<Sharder::MergeItem> items;
        while (s.takeMergeable(items)) {
            int64 bytes = 0;
            for (auto& it : items) {
                run.merged.push_back(describe(it.first));
                // Result lists may hold null entries, and whoever takes the items owns the results
                // and must delete them. The footprint is read before the delete.
                for (Algo::Result* r : it.second) {
                    if (!r)
                        continue;
                    bytes += r->memoryFootprint();
                    delete r;
                }
            }
            // Drops the pointers just deleted, so the next round cannot meet them again. The bytes
            // then released are the sum for this batch, 100 per shard.
            items.clear();
            s.releaseMemory(bytes);
        }
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < st.workers; ++w) {
        // The worker number is captured by value because the loop variable changes while the
        // thread runs.
        workers.emplace_back([&, w] {
            Shard sh;
            while (s.getShard(&sh, w)) {
                if (onShard)
                    onShard(sh);
                Sharder::ResultList list = {new CountedResult(100, live), nullptr};
                ShardTimes t;
                t.calls = 1;
                s.finishShard(sh, std::move(list), t, 0);
            }
        });
    }
    for (auto& t : workers)
        t.join();
    merger.join();
    // Each shard reports one call, so the total equals the merged count only if no shard's times
    // were lost or added twice.
    EXPECT_EQ(s.times().calls, (int64)run.merged.size());
    return run;
}

TEST(Sharder, ThreadedRunsMergeTheSameSequence)
{
    std::vector<Shard> plan = {range(chrA, 0, 1000, 0), range(chrB, 0, 300, 1), range(chrB, 400, 900, 1),
                               range(chrC, 0, 0, 2), range(noCoor, 0, 0, 3)};
    std::atomic<int> live(0);
    std::vector<std::string> expect = runThreads(plan, settings(1, 7), &live).merged;
    // Shards of 7 bases, rounded up per range: 1000 gives 143, 300 gives 43 and 500 gives 72; the
    // empty range and the unmapped one add one each.
    ASSERT_EQ(expect.size(), 143u + 43 + 72 + 1 + 1);
    for (int workers : {2, 3, 8}) {
        for (int policy = 0; policy < 3; ++policy) {
            for (uint32 cap : {1u, 1000000u}) {
                SchedulerSettings st = settings(workers, 7);
                st.interPolicy = policy;
                // Runs the intra policy against the inter policy, giving the pairs 0/2, 1/1 and
                // 2/0.
                st.intraPolicy = 2 - policy;
                st.groupRefLen = 20;
                st.capacity = cap;
                st.memoryCapacity = cap == 1 ? 1024 : 6442450944LL;
                EXPECT_EQ(runThreads(plan, st, &live).merged, expect) << workers << " " << policy << " " << cap;
            }
        }
    }
    // Zero means that every result made in any of the runs was deleted, including those under the
    // tight limits.
    EXPECT_EQ(live.load(), 0);
}

TEST(Sharder, StalledFrontierHoldsOtherWorkersBack)
{
    std::vector<Shard> plan = {range(chrA, 0, 100, 0)};
    SchedulerSettings st = settings(2, 10);
    // One shard per group, so the stalled worker keeps nothing queued behind shard 0. The memory
    // limit is set far out of reach, leaving the capacity of 1 as the limit under test.
    st.groupRefLen = 1;
    st.capacity = 1;
    st.memoryCapacity = 1LL << 40;
    std::atomic<bool> release(false);
    std::atomic<int> others(0), live(0);
    std::atomic<bool> stalled(false);
    std::thread releaser([&] {
        // Let the stalled shard go only once another worker has piled up
        // results and, being held back, cannot add a third.
        while (others.load() < 2)
            std::this_thread::yield();
        // Gives a third shard time to show up if the worker is not held back. The count is checked
        // before release is set, as it rises again afterwards.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(others.load(), 2);
        release = true;
    });
    ThreadedRun run = runThreads(plan, st, &live, [&](const Shard& sh) {
        if (sh.number == 0) {
            stalled = true;
            while (!release)
                std::this_thread::yield();
        } else {
            // Counting starts once shard 0 is known to be held, so the two counted shards are ones
            // taken up behind a stalled frontier.
            while (!stalled)
                std::this_thread::yield();
            ++others;
        }
    });
    releaser.join();
    ASSERT_EQ(run.merged.size(), 10u);
    EXPECT_EQ(run.merged.front(), "chrA:0-10#0");
    EXPECT_EQ(live.load(), 0);
}

}  // namespace

namespace {

// Shards of 30 in 1000 bases add 3 percent each, finished in order by one worker. The first stays
// in the 0 to 4 bucket and prints nothing; the second reaches 6 percent and prints its start plus
// one, 31. At 9 percent the bucket is unchanged, and 12 percent opens the next. Level 0 must print
// nothing at all.
TEST(Sharder, ProgressLinesAtEachNewFivePercent)
{
    std::vector<Shard> plan = {range(chrA, 0, 1000, 0)};
    for (int level : {0, 1}) {
        Sharder s(plan, settings(1, 30));
        testing::internal::CaptureStderr();
        Shard sh;
        while (s.getShard(&sh, 0))
            s.finishShard(sh, Sharder::ResultList(), ShardTimes(), level);
        std::string err = testing::internal::GetCapturedStderr();
        std::vector<std::string> heads;
        size_t pos = 0;
        while ((pos = err.find("progress ", pos)) != std::string::npos) {
            size_t comma = err.find(',', pos);
            // Keeps the text up to the first comma, since the elapsed time after it differs from
            // run to run.
            heads.push_back(err.substr(pos, comma - pos));
            pos = comma;
        }
        if (level == 0) {
            EXPECT_EQ(err, "");
            continue;
        }
        // The 5-percent bucket decides: 6 % then 12 %, not 9 %.
        ASSERT_GE(heads.size(), 3u);
        EXPECT_EQ(heads[0], "progress 6% @chrA:31");
        EXPECT_EQ(heads[1], "progress 12% @chrA:91");
        EXPECT_EQ(heads[2], "progress 15% @chrA:121");
        EXPECT_EQ(heads.back(), "progress 100% @chrA:991");
        EXPECT_NE(err.find(", elapsed "), std::string::npos);
        EXPECT_NE(err.find("s, output queue size 1\n"), std::string::npos);  // nothing merged here
    }
}

}  // namespace
