// The second stage of the structural-variant pipeline (breakend pairing)
// over the clipped points of a TNsv data file, loaded as the tumor/normal
// mode does (tmapq / rct above 6), seeded with minMatchLen 40 and support
// above 3: the stage's wall time without a pool and on pools of the given
// thread counts, with the pairs found (equal at every count, else exit 1).
//
//   breakendstage_bench DATA.txt THREADS...   (the first run has no pool)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/breakendstage.h"
#include "algo/TNsv/pipeline/svpairchecks.h"
#include "base/coop/threadcoop.h"
#include "svbenchload.h"

using namespace tnsv;

namespace {

// "contig index -> partner position" of every pair.
std::map<std::string, uint32_t> describe(const BreakendMap& pairs)
{
    std::map<std::string, uint32_t> out;
    for (const auto& c : pairs)
        for (const auto& e : c.second)
            out[c.first + " " + std::to_string(e.first)] = e.second.front()->secondPosition;
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: breakendstage_bench DATA.txt [THREADS...]\n");
        return 1;
    }
    SequenceWordPool words;
    PointMap points;
    svbench::loadPoints(argv[1], points, words, false, 6.0f);
    std::map<std::string, int> numbers;
    int n = 0;
    for (const auto& e : points)
        numbers[e.first] = n++;
    std::vector<PMUGroup> groups;
    std::map<std::string, unsigned long> counts;
    BreakendStageInputs in;
    in.points = &points;
    in.groups = &groups;
    in.minSupport = 3;
    in.minMatchLen = 40;
    in.k = breakendSeedLength(40);
    in.minDistance = 150;
    in.contigNumbers = &numbers;
    seedPointsForBreakends(points, in.minMatchLen, in.minSupport, in.k);
    const uint64_t total = countCandidates(points, counts);
    in.candidateCounts = &counts;
    in.total = 0;  // no progress lines
    size_t all = 0, seeded = 0;
    for (const auto& e : points) {
        all += e.second.size();
        seeded += counts[e.first];
    }
    std::printf("points %zu seeded %zu candidate_pairs %llu\n", all, seeded, (unsigned long long)total);
    std::map<std::string, uint32_t> first;
    for (int a = 1; a <= argc - 1; ++a) {
        const int threads = a == 1 ? 0 : std::atoi(argv[a]);
        thread_coop pool;
        std::atomic<int> running{1};
        for (int t = 0; t < threads; ++t)
            pool.startThread([&pool, &running] {
                while (running.load())
                    pool.run(50);
            });
        BreakendMap pairs;
        uint64_t progress = 0;
        const auto t0 = std::chrono::steady_clock::now();
        runBreakendStage(threads ? &pool : nullptr, in, pairs, progress);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        running = 0;
        pool.wake();
        pool.join();
        const std::map<std::string, uint32_t> found = describe(pairs);
        if (a == 1)
            first = found;
        else if (found != first) {
            std::fprintf(stderr, "breakendstage_bench: pairs differ at %d threads\n", threads);
            return 1;
        }
        std::printf("threads %d seconds %.4f pairs %zu tested %llu\n", threads, s, found.size(),
                    (unsigned long long)progress);
        deleteBreakends(pairs);
    }
    return 0;
}
