/*
 * Searches for a partner for each usable point and stores the junction found under the point's
 * contig and index. seedPointsForBreakends has to run first, as it sets the skip flags and seed
 * codes the search relies on. runBreakendStage then calls ConnectBreakpoint for the points not
 * skipped, inline or on a pool; each call builds its own k-mer table and lets findPartner walk the
 * later candidates. The tasks only read the points, and share `pairs` and `progress`, each behind
 * its own mutex.
 */
#include "algo/TNsv/pipeline/breakendstage.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "algo/TNsv/pipeline/breakendconnect.h"
#include "algo/TNsv/pipeline/packedsequence.h"
#include "base/coop/threadcoop.h"
#include "base/timer.h"

namespace tnsv {

void (*connectBreakpointTaskHook)(unsigned index) = nullptr;

std::mutex& svProgressMutex()
{
    static std::mutex m;
    return m;
}

namespace {

std::mutex& pairMutex()
{
    static std::mutex m;
    return m;
}

double secondsSinceEpoch()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

unsigned liveCandidatesAfter(const std::vector<PointMtStruct>& points, size_t j)
{
    unsigned n = 0;
    for (size_t i = j + 1; i < points.size(); ++i)
        n += points[i].skip == 0;
    return n;
}

// The first partner of p in (contig name, index) order, searched from the
// entry `from` on; `tested` counts every candidate, the ones left after a
// success included.
std::unique_ptr<BNDIndex> findPartner(PointMap::const_iterator from, unsigned index, const PointMtStruct& p,
                                      unsigned contigNumber, const KmerTable& table, const BASE_BIN_TYPE* reversed,
                                      size_t length, const BreakendStageInputs& in, uint64_t& tested)
{
    const unsigned m = std::max(p.clipLength(), in.minMatchLen);
    std::unique_ptr<BNDIndex> found;
    for (auto c = from; c != in.points->end(); ++c) {
        const auto number = in.contigNumbers->find(c->first);
        if (number == in.contigNumbers->end())
            continue;
        const std::vector<PointMtStruct>& list = c->second;
        // Only later points are tried, so a pair is tested from one side: the own contig starts
        // just after p, the following ones at 0.
        for (size_t j = c == from ? size_t(index) + 1 : 0; j < list.size(); ++j) {
            const PointMtStruct& q = list[j];
            if (q.skip)
                continue;
            ++tested;
            if (!connectBySeed(table, p, reversed, length, q, contigNumber, unsigned(number->second), p.side() == 'L',
                               in.minDistance, in.maxDistance, found, m, in.minSide, in.k, p.anchorLength()))
                continue;
            // The search stops at the first partner, so the candidates it never reached are added
            // here; otherwise the progress would fall short of the total.
            tested += liveCandidatesAfter(list, j);
            for (auto later = std::next(c); later != in.points->end(); ++later) {
                const auto count = in.candidateCounts->find(later->first);
                if (count != in.candidateCounts->end())
                    tested += count->second;
            }
            return found;
        }
    }
    return found;
}

void reportProgress(const BreakendStageInputs& in, uint64_t& progress, uint64_t tested)
{
    std::lock_guard<std::mutex> lock(svProgressMutex());
    const uint64_t before = progress;
    progress += tested;
    if (in.total == 0)
        return;
    const int oldPercent = int(before * 100 / in.total);
    const int newPercent = int(progress * 100 / in.total);
    // A line is printed only when a multiple of 5 percent is crossed: 9 to 10 prints (1 < 2), 10
    // to 14 does not. This also makes newPercent at least 5 below, so the division cannot be by
    // zero.
    if (oldPercent / 5 >= newPercent / 5)
        return;
    const double elapsed = secondsSinceEpoch() - in.startTime;
    std::fprintf(in.progressOut, "TNsv 2nd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, peak mem %dMB\n",
                 newPercent, elapsed, (100 - newPercent) * elapsed / newPercent, int(peakMemoryBytes() >> 20));
}

}  // namespace

void ConnectBreakpoint(PointMap::const_iterator contig, unsigned index, const BreakendStageInputs& in,
                       BreakendMap& pairs, uint64_t& progress)
{
    if (connectBreakpointTaskHook)
        connectBreakpointTaskHook(index);
    const PointMtStruct& p = contig->second[index];
    if (!isLivePoint(p, *in.groups) || int64_t(p.readCount) <= in.minSupport)
        return;
    const auto number = in.contigNumbers->find(contig->first);
    if (number == in.contigNumbers->end())
        return;
    size_t length = 0, words = 0;
    const std::unique_ptr<BASE_BIN_TYPE[]> reversed = reverseComplementPacked(p.seq, length, words);
    KmerTable table;
    table.max_load_factor(1.0f);
    fillKmerTable(reversed.get(), length, words * BASE_PER_DATA - length, in.k, table);
    if (length < in.minMatchLen)
        return;
    uint64_t tested = 0;
    std::unique_ptr<BNDIndex> found =
        findPartner(contig, index, p, unsigned(number->second), table, reversed.get(), length, in, tested);
    if (found) {
        // The lock covers the map lookup too, since it may insert a new entry. The map owns its
        // junctions through raw pointers, so an earlier result in the slot is deleted before
        // release() hands over the new one.
        std::lock_guard<std::mutex> lock(pairMutex());
        std::vector<BNDIndex*>& slot = pairs[contig->first][index];
        for (BNDIndex* old : slot)
            delete old;
        slot.assign(1, found.release());
    }
    if (tested)
        reportProgress(in, progress, tested);
}

// Caps the length at 20 and rounds it up to a multiple of 4: 13 gives 16, 30 gives 20.
unsigned breakendSeedLength(unsigned minMatchLen)
{
    const unsigned k = std::min(minMatchLen, 20u);
    return (k + 3) / 4 * 4;
}

void seedPointsForBreakends(PointMap& points, unsigned minMatchLen, int minSupport, unsigned k)
{
    for (auto& entry : points)
        for (PointMtStruct& p : entry.second) {
            // Points start out skipped and unseeded; the flag is cleared only once every test
            // below has passed.
            p.skip = 1;
            p.seedOffset = -1;
            if (minMatchLen > p.anchorLength() + p.clipLength() || p.clipLength() <= 9)
                continue;
            // The offset is a 16-bit field: a longer clip cannot be seeded.
            if (p.anchorLength() < 10 || p.clipLength() < k / 2 || p.clipLength() - k / 2 > unsigned(INT16_MAX))
                continue;
            // Centres the seed on the breakpoint: a clip of 30 and k 20 give offset 20, so the
            // seed takes 10 clipped and 10 anchored bases. The test above ruled out a clip shorter
            // than k / 2, which would have wrapped the subtraction.
            p.seedOffset = int16_t(p.clipLength() - k / 2);
            if (int64_t(p.readCount) <= minSupport)
                continue;
            p.skip = 0;
            p.seedCodes[0] = extractPackedBases(p.seq.words, size_t(p.seedOffset), k, kmerMask(k));
        }
}

uint64_t countCandidates(const PointMap& points, std::map<std::string, unsigned long>& counts)
{
    counts.clear();
    uint64_t n = 0;
    for (const auto& entry : points) {
        unsigned long c = 0;
        for (const PointMtStruct& p : entry.second)
            c += p.skip == 0;
        counts[entry.first] = c;
        n += c;
    }
    // Number of unordered pairs, matching the one-sided search: 5 candidates give 10.
    return n * (n ? n - 1 : 0) / 2;
}

void runBreakendStage(thread_coop* pool, const BreakendStageInputs& in, BreakendMap& pairs, uint64_t& progress,
                      TimerScope* submitted)
{
    std::vector<std::future<void>> tasks;
    for (auto c = in.points->begin(); c != in.points->end(); ++c)
        for (size_t i = 0; i < c->second.size(); ++i) {
            if (c->second[i].skip)
                continue;
            if (!pool) {
                ConnectBreakpoint(c, unsigned(i), in, pairs, progress);
                continue;
            }
            // The iterator and index are copied because the loop moves on before the task runs.
            // The rest is captured by reference and stays valid because waitAll below keeps this
            // function from returning early.
            tasks.push_back(pool->submit(
                [c, i, &in, &pairs, &progress] { ConnectBreakpoint(c, unsigned(i), in, pairs, progress); }));
        }
    // Stopped before the wait, so with a pool it times the submission alone; without one it covers
    // the whole search.
    if (submitted)
        submitted->stop();
    if (pool)
        pool->waitAll(tasks);
}

}  // namespace tnsv
