#include "algo/TNsv/pipeline/clusterpairs.h"

#include <algorithm>
#include <climits>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "algo/TNsv/pipeline/bndemit.h"
#include "algo/TNsv/pipeline/bndintervals.h"
#include "algo/TNsv/pipeline/breakendconnect.h"
#include "algo/TNsv/pipeline/breakendstage.h"
#include "algo/TNsv/pipeline/clippairs.h"
#include "algo/TNsv/pipeline/insertionresolve.h"
#include "algo/TNsv/pipeline/packedsequence.h"
#include "algo/TNsv/pipeline/svpairchecks.h"
#include "base/coop/threadcoop.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/window/readcache.h"

namespace tnsv {

void (*readPairRegionTaskHook)(unsigned contigNumber, Locus sliceStart, Locus sliceEnd, Locus contigEnd) = nullptr;

namespace {

NamedTimer* clusterTimer(const char* name)
{
    return findNamedTimer(name);
}

#define TNSV_CLUSTER_TIMER(fn, text)                                                                                   \
    NamedTimer* fn()                                                                                                   \
    {                                                                                                                  \
        static NamedTimer* t = clusterTimer(text);                                                                     \
        return t;                                                                                                      \
    }
TNSV_CLUSTER_TIMER(bamTravTimer, "BAMTrav")
TNSV_CLUSTER_TIMER(advance2ndTimer, "advance2nd")
TNSV_CLUSTER_TIMER(fetch2ndTimer, "fetch2nd")
TNSV_CLUSTER_TIMER(rpProcessTimer, "RPProcess")
TNSV_CLUSTER_TIMER(brnResolveTimer, "BRNResolve")
TNSV_CLUSTER_TIMER(insResolveTimer, "INSResolve")
TNSV_CLUSTER_TIMER(dcBndTravTimer, "DCBNDTrav")
TNSV_CLUSTER_TIMER(dcInsTravTimer, "DCINSTrav")
TNSV_CLUSTER_TIMER(brnResolve2Timer, "BRNResolve2ndRnd")
TNSV_CLUSTER_TIMER(insResolve2Timer, "INSResolve2ndRnd")
#undef TNSV_CLUSTER_TIMER

// Excluded from the second read pass: unmapped, QC-failed and duplicate
// reads and reads without mapping quality.
constexpr uint32_t secondPassMask = 0x40604;

// One read source per thread for the length of one call: a clone of the
// driver's source (with its own reference reader). Kept by the call rather
// than by the thread, so a later call over other inputs never meets a
// stale clone, and the clones' buffers go when the step ends.
class ThreadReadSources {
public:
    ThreadReadSources(ReadCache& reads, FAHandle* reference) : reads(reads), reference(reference) {}

    ReadCache& mine()
    {
        std::lock_guard<std::mutex> lock(mutex);
        Entry& e = byThread[std::this_thread::get_id()];
        if (!e.cache) {
            if (reference)
                e.reference = std::make_unique<FAHandle>(*reference);
            e.cache.reset(reads.clone(e.reference.get()));
        }
        return *e.cache;
    }

private:
    struct Entry {
        std::unique_ptr<FAHandle> reference;
        std::unique_ptr<ReadCache> cache;
    };
    ReadCache& reads;
    FAHandle* reference;
    std::mutex mutex;
    std::unordered_map<std::thread::id, Entry> byThread;
};

// What every region task reads; nothing here changes while tasks run
// except through the three mutexes.
struct RegionShared {
    const ClusterPairsInputs* in = nullptr;
    ThreadReadSources* sources = nullptr;
    const SeedIndex* seeds = nullptr;
    unsigned k = 0;
    uint64_t kMask = 0;
    unsigned reach[2] = {520, 620};
    Locus lookBack = 0;
    Locus lookAhead = 0;
    uint8_t minMapq = 0;
    uint64_t total = 0;
    uint64_t* progress = nullptr;
    double startTime = 0;
};

// A point's packed reverse complement and the k-mers of it.
struct CachedPoint {
    std::unique_ptr<BASE_BIN_TYPE[]> reversed;
    size_t length = 0;
    size_t words = 0;
    KmerSet kmers;
};

// One task's own state. A task serves one slice of a region: the points
// and windows whose bounds lie in [regionStart, limit) (tallies: below
// tallyLimit), walked on the region's own grid of windows.
struct RegionState {
    unsigned contigNumber = 0;
    const char* contigName = nullptr;
    Locus regionStart = 0;  // the slice's start
    Locus limit = 0;
    Locus tallyLimit = 0;  // limit, or limit + 10 in the slice that ends its region
    std::unique_ptr<VCFCache> mates;
    ReadCache* reads = nullptr;
    std::unordered_map<unsigned, std::unordered_set<unsigned>> tested;
    std::unordered_map<unsigned, CachedPoint> cache;
    std::map<unsigned, std::map<unsigned, std::unique_ptr<BNDIndex>>> partners;
    std::map<unsigned, BNDIndex> tallies[2];  // 0 reverse-strand reads, 1 forward
    // Per-window buffers, reused.
    std::vector<Read*> fetched;
    std::vector<VCFLine*> lines;
    MateLinesByName byName;

    RegionState()
    {
        tested.max_load_factor(1.0f);
        cache.max_load_factor(1.0f);
        tested.rehash(10);
        cache.rehash(10);
    }
};

using WindowMap = std::map<unsigned int, std::pair<unsigned int, unsigned short>>;

const WindowMap* seedWindowsOf(const RegionShared& sh, unsigned side, unsigned contig)
{
    const auto& bySide = sh.seeds->windows[side];
    return contig < bySide.size() ? &bySide[contig] : nullptr;
}

// Calls fn(index) for every point of `side` in the windows [lo, hi).
template <class Fn>
void forEachSeededPoint(const RegionShared& sh, WindowMap::const_iterator lo, WindowMap::const_iterator hi, char side,
                        Fn&& fn)
{
    const std::vector<PointMtStruct*>& list = sh.seeds->seeded;
    for (auto w = lo; w != hi; ++w) {
        unsigned seen = 0;
        for (size_t i = w->second.first; i < list.size() && seen < w->second.second; ++i) {
            if (list[i]->side() != side)
                continue;
            ++seen;
            fn(unsigned(i));
        }
    }
}

CachedPoint& cachedPoint(const RegionShared& sh, RegionState& st, unsigned index)
{
    auto found = st.cache.find(index);
    if (found != st.cache.end())
        return found->second;
    CachedPoint& c = st.cache[index];
    c.reversed = reverseComplementPacked(sh.seeds->seeded[index]->seq, c.length, c.words);
    const size_t offset = c.words * BASE_PER_DATA - c.length;
    if (sh.k > 0 && c.length >= sh.k)
        for (size_t i = 0; i + sh.k <= c.length; ++i)
            c.kmers.insert(extractPackedBases(c.reversed.get(), offset + i, sh.k, sh.kMask));
    return c;
}

// The partners of the read-side points near pos among the mate-side points
// near the mate: a known pair gains the read, an untested one is tested.
void discoverBreakends(const RegionShared& sh, RegionState& st, unsigned pos, unsigned matePos, unsigned mateContig,
                       unsigned readSide, unsigned mateSide, bool isTumor)
{
    const ClusterPairsInputs& in = *sh.in;
    const WindowMap* own = seedWindowsOf(sh, readSide, st.contigNumber);
    const WindowMap* other = seedWindowsOf(sh, mateSide, mateContig);
    if (!own || !other)
        return;
    WindowMap::const_iterator hi, lo, mateHi, mateLo;
    if (!keysInWindow(*own, hi, lo, pos, st.regionStart, st.limit, sh.reach[readSide]) ||
        !keysInWindow(*other, mateHi, mateLo, matePos, 0, UINT_MAX, sh.reach[mateSide]))
        return;
    const char ownChar = readSide ? 'R' : 'L';
    const char mateChar = mateSide ? 'R' : 'L';
    forEachSeededPoint(sh, lo, hi, ownChar, [&](unsigned a) {
        CachedPoint& ca = cachedPoint(sh, st, a);
        if (ca.length < in.minMatchLen)
            return;
        const PointMtStruct& pa = *sh.seeds->seeded[a];
        forEachSeededPoint(sh, mateLo, mateHi, mateChar, [&](unsigned b) {
            if (b <= a)
                return;
            const auto testedA = st.tested.find(a);
            if (testedA != st.tested.end() && testedA->second.count(b))
                return;
            auto known = st.partners.find(a);
            if (known != st.partners.end()) {
                const auto pair = known->second.find(b);
                if (pair != known->second.end()) {
                    ++(isTumor ? pair->second->thirdCount : pair->second->fourthCount);
                    return;
                }
            }
            std::unique_ptr<BNDIndex> found;
            const size_t offset = ca.words * BASE_PER_DATA - ca.length;
            if (tryConnectPoints(pa, *sh.seeds->seeded[b], ca.kmers, ca.reversed.get(), ca.length, offset,
                                 st.contigNumber, mateContig, *in.groups, in.minSvSize, in.maxSvSize, found,
                                 in.minMatchLen, unsigned(in.value10), in.value60, sh.k, sh.kMask)) {
                ++(isTumor ? found->thirdCount : found->fourthCount);
                st.partners[a][b] = std::move(found);
            } else {
                st.tested[a].insert(b);
            }
        });
    });
}

// A mate-unmapped read near points of its side: one more read in each of
// their tallies.
void tallyInsertion(const RegionShared& sh, RegionState& st, unsigned pos, unsigned readSide, bool isTumor)
{
    const WindowMap* own = seedWindowsOf(sh, readSide, st.contigNumber);
    WindowMap::const_iterator hi, lo;
    if (!own || !keysInWindow(*own, hi, lo, pos, st.regionStart, st.tallyLimit, sh.reach[readSide]))
        return;
    std::map<unsigned, BNDIndex>& tallies = st.tallies[readSide];
    forEachSeededPoint(sh, lo, hi, readSide ? 'R' : 'L', [&](unsigned index) {
        auto slot = tallies.find(index);
        if (slot == tallies.end()) {
            BNDIndex r;
            r.firstPoint = sh.seeds->seeded[index];
            r.firstContig = st.contigNumber;
            r.firstPosition = r.firstPoint->position;
            slot = tallies.emplace(index, std::move(r)).first;
        }
        ++(isTumor ? slot->second.firstCount : slot->second.thirdCount);
    });
}

// The interval cells of [start, end): lower bounds in [low, high) of each
// class and side on this contig.
bool selectIntervals(const RegionShared& sh, const RegionState& st, Locus start, Locus end, RangeRows& rows)
{
    const ClusterPairsInputs& in = *sh.in;
    const Locus low = start > in.maxSpan ? std::max<Locus>(st.regionStart, start - in.maxSpan) : st.regionStart;
    const Locus high = std::min(end, st.limit);
    bool any = false;
    for (size_t c = 0; c < 3; ++c)
        for (size_t s = 0; s < 2; ++s) {
            RangeCell& cell = rows[c][s];
            cell = RangeCell();
            if (!in.intervals || c >= in.intervals->size() || s >= (*in.intervals)[c].size())
                continue;
            const auto& byContig = (*in.intervals)[c][s];
            const auto found = byContig.find(st.contigNumber);
            if (found == byContig.end())
                continue;
            cell.map = &found->second;
            if (low >= high)
                continue;
            cell.begin = found->second.lower_bound(low);
            cell.end = found->second.lower_bound(high);
            cell.active = cell.begin != cell.end;
            any = any || cell.active;
        }
    return any;
}

// near[t][s]: a seed window of side s ends in [max(start + 1, region
// start), min(limit (the tally limit for type 2), end + reach)).
bool findNearPoints(const RegionShared& sh, const RegionState& st, Locus start, Locus end, bool near[3][2])
{
    bool any = false;
    for (unsigned t = 0; t < 3; ++t)
        for (unsigned s = 0; s < 2; ++s) {
            near[t][s] = false;
            const WindowMap* m = seedWindowsOf(sh, s, st.contigNumber);
            if (!m)
                continue;
            const uint64_t lo = std::max<uint64_t>(uint64_t(start) + 1, st.regionStart);
            const uint64_t hi = std::min<uint64_t>(t == 2 ? st.tallyLimit : st.limit, uint64_t(end) + sh.reach[s]);
            if (lo >= hi)
                continue;
            const auto it = m->lower_bound(unsigned(lo));
            near[t][s] = it != m->end() && it->first < hi;
            any = any || near[t][s];
        }
    return any;
}

// One window [start, end) of a region task.
void RPProcess(const RegionShared& sh, RegionState& st, Locus start, Locus end)
{
    const ClusterPairsInputs& in = *sh.in;
    static const ReadNameFilter noFilter;
    const ReadNameFilter& readFilter = in.readFilter ? *in.readFilter : noFilter;
    {
        TimerScope t(advance2ndTimer());
        st.reads->advance(start, end);
    }
    st.fetched.clear();
    {
        TimerScope t(fetch2ndTimer());
        st.reads->fetchReads(start, end, secondPassMask, st.fetched);
    }
    st.mates->advance(start, end);
    st.lines.clear();
    st.mates->fetch(start, end, st.lines);
    if (st.lines.empty())
        return;
    TimerScope t(rpProcessTimer());
    st.byName.clear();
    for (VCFLine* line : st.lines)
        if (line->pos >= start)
            st.byName[line->getID()].push_back(line);
    RangeRows rows;
    const bool counting = selectIntervals(sh, st, start, end, rows);
    bool near[3][2];
    const bool discovering = findNearPoints(sh, st, start, end, near);
    // Support is counted whether or not a seeded point is near: a junction
    // whose points have too few reads to be seeded still gets its pairs.
    if (!counting && !discovering)
        return;
    std::string mateContig;
    for (const Read* read : st.fetched) {
        int type = -1, isTumor = 0, isForward = 0, mateEnd = 0;
        unsigned pos = 0, readEnd = 0, matePos = 0;
        if (!matchMateRecord(*read, start, start, end, mateContig, st.contigName, readFilter, type, isTumor, isForward,
                             pos, readEnd, matePos, mateEnd, st.byName, in.tumorIndex, sh.minMapq))
            continue;
        unsigned mateNumber = 0;
        if (type != 2) {
            const auto found = in.contigNumbers->find(mateContig);
            if (found == in.contigNumbers->end())
                continue;
            mateNumber = unsigned(found->second);
        }
        if (counting)
            countPairSupport(rows, mateNumber, pos, unsigned(type), isTumor != 0, isForward != 0, matePos);
        const unsigned side = isForward ? 1 : 0;
        if (!near[type][side])
            continue;
        if (type == 2) {
            if (in.insertions)
                tallyInsertion(sh, st, pos, side, isTumor != 0);
        } else if (in.breakends) {
            discoverBreakends(sh, st, pos, matePos, mateNumber, side, type == 1 ? side : 1 - side, isTumor != 0);
        }
    }
}

// Drops the cached points whose reach ended before windowEnd.
void prunePointTables(const RegionShared& sh, RegionState& st, Locus windowEnd)
{
    auto passed = [&](unsigned index) {
        const PointMtStruct& p = *sh.seeds->seeded[index];
        return uint64_t(p.position) + (p.side() == 'L' ? 19 + 480 : 19) < windowEnd;
    };
    for (auto it = st.cache.begin(); it != st.cache.end();)
        it = passed(it->first) ? st.cache.erase(it) : std::next(it);
    for (auto it = st.tested.begin(); it != st.tested.end();)
        it = passed(it->first) ? st.tested.erase(it) : std::next(it);
}

// A task's discoveries, kept apart until every task has ended and then
// merged region by region in region order: the maps come out the same
// whatever order the tasks ran in and however the regions were sliced.
struct RegionResult {
    const char* contigName = nullptr;
    unsigned contigNumber = 0;
    size_t region = 0;  // the region the task's slice belongs to
    struct Pair {
        unsigned first, second;  // indexes into the seeded list
        unsigned position;       // the first point's
        std::unique_ptr<BNDIndex> found;
    };
    std::vector<Pair> breakends;
    std::map<unsigned, BNDIndex> tallies[2];  // 0 reverse-strand reads, 1 forward
};

void collectDiscoveries(const RegionShared& sh, RegionState& st, RegionResult& result)
{
    const ClusterPairsInputs& in = *sh.in;
    result.contigName = st.contigName;
    result.contigNumber = st.contigNumber;
    if (in.breakends)
        for (auto& first : st.partners)
            for (auto& second : first.second)
                result.breakends.push_back(
                    {first.first, second.first, sh.seeds->seeded[first.first]->position, std::move(second.second)});
    if (in.insertions) {
        result.tallies[0] = std::move(st.tallies[0]);
        result.tallies[1] = std::move(st.tallies[1]);
    }
}

// The insertions of one region's tallies: each forward tally x against the
// reverse ones from the first (the distinct switch off), then each reverse
// tally against the forward ones (on), each x stopping at its first success.
// A tally before x's position (or at it, distinct) fails without effect, and
// the tallies of a side are in position order, so each walk starts at the
// first one that can answer.
void pairInsertionTallies(std::map<unsigned, BNDIndex> (&tallies)[2], int contig, unsigned minSupport,
                          std::map<unsigned int, std::vector<BNDIndex>>& out)
{
    if (tallies[0].empty() || tallies[1].empty())
        return;
    for (const bool distinct : {false, true}) {
        std::map<unsigned, BNDIndex>& xs = tallies[distinct ? 0 : 1];
        std::map<unsigned, BNDIndex>& ys = tallies[distinct ? 1 : 0];
        auto from = ys.begin();
        for (auto& x : xs) {
            const unsigned p = x.second.firstPoint->position;
            while (from != ys.end() &&
                   (from->second.firstPoint->position < p || (distinct && from->second.firstPoint->position == p)))
                ++from;
            for (auto y = from; y != ys.end(); ++y)
                if (pairBreakendRecords(x.second, y->second, contig, 10, minSupport, out, distinct))
                    break;
        }
    }
}

// One region's share of the call's maps from the results of its slices
// [begin, end): its pairs in first, then second point order, appended under
// the first point's position; its insertions at positions not yet held.
void mergeRegion(const ClusterPairsInputs& in, RegionResult* begin, RegionResult* end, BreakendMap& breakends,
                 InsertionMap& insertions)
{
    std::vector<RegionResult::Pair> pairs;
    std::map<unsigned, BNDIndex> tallies[2];
    for (RegionResult* r = begin; r != end; ++r) {
        for (RegionResult::Pair& found : r->breakends)
            pairs.push_back(std::move(found));
        for (int side = 0; side < 2; ++side)
            tallies[side].merge(r->tallies[side]);
    }
    if (!pairs.empty()) {
        std::sort(pairs.begin(), pairs.end(), [](const RegionResult::Pair& x, const RegionResult::Pair& y) {
            return std::tie(x.first, x.second) < std::tie(y.first, y.second);
        });
        auto& byPosition = breakends[begin->contigName];
        for (RegionResult::Pair& found : pairs) {
            std::vector<BNDIndex*>& slot = byPosition[found.position];
            slot.reserve(slot.size() + 1);
            slot.push_back(found.found.release());
        }
    }
    std::map<unsigned int, std::vector<BNDIndex>> found;
    pairInsertionTallies(tallies, int(begin->contigNumber), in.minReadPairSupport, found);
    if (!found.empty()) {
        auto& byPosition = insertions[begin->contigName];
        for (auto& entry : found)
            byPosition.insert(std::move(entry));
    }
}

void mergeDiscoveries(const ClusterPairsInputs& in, std::vector<RegionResult>& results, BreakendMap& breakends,
                      InsertionMap& insertions)
{
    for (size_t i = 0; i < results.size();) {
        size_t j = i + 1;
        while (j < results.size() && results[j].region == results[i].region)
            ++j;
        mergeRegion(in, results.data() + i, results.data() + j, breakends, insertions);
        i = j;
    }
}

void reportRegionProgress(const RegionShared& sh, uint64_t done)
{
    std::lock_guard<std::mutex> lock(svProgressMutex());
    const uint64_t before = *sh.progress;
    *sh.progress += done;
    if (sh.total == 0)
        return;
    const int oldPercent = int(before * 100 / sh.total);
    const int newPercent = int(*sh.progress * 100 / sh.total);
    if (oldPercent / 5 >= newPercent / 5)
        return;
    const double elapsed = nowSeconds() - sh.startTime;
    std::fprintf(sh.in->progressOut,
                 "TNsv 3rd stage: progress %d%%, elapsed %.1fs, est remaining %.1fs, peak mem %dMB\n", newPercent,
                 elapsed, newPercent ? (100 - newPercent) * elapsed / newPercent : 0.0, int(peakMemoryBytes() >> 20));
}

// One task: the slice [start, end) of the region [regionStart, regionEnd)
// of a contig. The region decides what a task finds (which tallies pair,
// and the grid of its windows, since a window without evidence lines does
// nothing); the slice only shares the work out.
struct Region {
    unsigned contig;
    Locus regionStart;
    Locus regionEnd;
    Locus start;
    Locus end;
    Locus contigEnd;
    size_t region;  // the region's number in the call
};

void ProcessReadPairRegion(const RegionShared& sh, const Region& r, const char* contigName, RegionResult& result)
{
    const ClusterPairsInputs& in = *sh.in;
    if (readPairRegionTaskHook)
        readPairRegionTaskHook(r.contig, r.start, r.end, r.contigEnd);
    RegionState st;
    st.contigNumber = r.contig;
    st.contigName = contigName;
    st.regionStart = r.start;
    st.mates = std::make_unique<VCFCache>(*in.mateCache);
    st.mates->setContig(contigName);
    st.reads = &sh.sources->mine();
    st.reads->setContig(contigName);
    const uint64_t reachMost = std::max(sh.reach[0], sh.reach[1]);
    st.limit = Locus(std::min<uint64_t>(r.end, uint64_t(r.contigEnd) + reachMost + 1));
    // Tallies 10 bases past the region's end belong to it as well as to the
    // next region; a slice inside the region leaves them to the slice after.
    st.tallyLimit = r.end == r.regionEnd ? st.limit + 10 : st.limit;
    // The region's windows start its look-back before it; the slice starts
    // at the window that holds its own look-back.
    const uint64_t step = std::max<Locus>(in.step, 1);
    const uint64_t grid = r.regionStart > sh.lookBack ? r.regionStart - sh.lookBack : 0;
    const uint64_t wanted = r.start > sh.lookBack ? r.start - sh.lookBack : 0;
    const uint64_t first = wanted > grid ? grid + (wanted - grid) / step * step : grid;
    const uint64_t stop = std::min<uint64_t>(uint64_t(r.end) + sh.lookAhead, r.contigEnd);
    for (uint64_t w = first; w < stop; w += step) {
        const uint64_t end = std::min<uint64_t>(w + step, UINT32_MAX);
        RPProcess(sh, st, Locus(w), Locus(end));
        prunePointTables(sh, st, Locus(end));
    }
    st.cache.clear();
    st.tested.clear();
    st.mates.reset();
    result.region = r.region;
    collectDiscoveries(sh, st, result);
    reportRegionProgress(sh, std::min<uint64_t>(r.end, r.contigEnd) - r.start);
}

}  // namespace

unsigned clusterSeedLength(unsigned seedBase, unsigned minMatchLen)
{
    const unsigned k = std::min(2 * seedBase, minMatchLen) / 4 * 4;
    return std::min(k, 32u);
}

SeedIndex seedPointsForPairs(PointMap& points, const std::map<std::string, int>& contigNumbers, unsigned k,
                             unsigned minSeedSupport, const std::string& dataFile)
{
    SeedIndex index;
    size_t numbered = 0;
    for (const auto& entry : contigNumbers)
        numbered = std::max(numbered, size_t(std::max(entry.second, 0)) + 1);
    index.windows.assign(2, std::vector<WindowMap>(numbered));
    const uint64_t mask = kmerMask(k);
    for (auto& contig : points) {
        const auto number = contigNumbers.find(contig.first);
        if (number == contigNumbers.end() || number->second < 0)
            continue;
        unsigned last[2] = {0, 0};
        for (PointMtStruct& p : contig.second) {
            const unsigned length = p.anchorLength() + p.clipLength();
            if (p.readCount < minSeedSupport || length < k)
                continue;
            const int offset = int(p.clipLength()) - int(k / 2);
            p.seedOffset = offset <= INT16_MAX ? int16_t(offset) : int16_t(-1);
            if (offset > 0)
                p.seedCodes[0] = extractPackedBases(p.seq.words, size_t(offset), k, mask);
            p.seedCodes[1] = extractPackedBases(p.seq.words, length - k, k, mask);
            p.seedCodes[2] = extractPackedBases(p.seq.words, 0, k, mask);
            const unsigned side = p.side() == 'L' ? 0 : 1;
            const unsigned upper = p.position + (side == 0 ? 499 : 19);
            if (upper < last[side])
                throw std::runtime_error("ClusterPairs: the clipped points of contig " + contig.first + " in " +
                                         dataFile + " are not in position order (" + std::to_string(p.position) +
                                         " after a point at " + std::to_string(last[side] - (side ? 19 : 499)) + ")");
            WindowMap& windows = index.windows[side][size_t(number->second)];
            if (upper == last[side]) {
                auto& window = windows[upper];
                // A window counts its points in 16 bits: one more would
                // hide the others, so it is left out.
                if (window.second == USHRT_MAX)
                    continue;
                ++window.second;
            } else {
                windows[upper] = {unsigned(index.seeded.size()), 1};
                last[side] = upper;
            }
            index.seeded.push_back(&p);
        }
    }
    return index;
}

namespace {

void debugSeedLines(const ClusterPairsInputs& in, double started)
{
    if (!in.debug)
        return;
    std::fprintf(stderr, "Set seed 32 takes %f\n", nowSeconds() - started);
    std::fprintf(stderr, "Before ClusterPairs2: Current mem: %ld; peak mem: %ld\n", long(residentMemoryBytes() >> 20),
                 long(peakMemoryBytes() >> 20));
}

// The regions [start, start + regionLength) for start = the contig's start,
// ... while below its end (a contig whose end is not past its start has
// none), each cut into slices of taskLength; the last slice of a region
// ends where the region does.
std::vector<Region> cutRegions(const std::vector<const Contig*>& contigs, Locus regionLength, Locus taskLength)
{
    std::vector<Region> tasks;
    const uint64_t length = std::max<Locus>(regionLength, 1);
    const uint64_t slice = std::min<uint64_t>(taskLength ? taskLength : length, length);
    size_t region = 0;
    for (size_t c = 0; c < contigs.size(); ++c) {
        const uint64_t end = uint64_t(contigs[c]->start) + contigs[c]->length;
        for (uint64_t s = contigs[c]->start; s < end; s += length, ++region) {
            const uint64_t regionEnd = std::min<uint64_t>(s + length, UINT32_MAX);
            for (uint64_t t = s; t < std::min(regionEnd, end); t += slice) {
                const uint64_t sliceEnd = t + slice >= std::min(regionEnd, end) ? regionEnd : t + slice;
                tasks.push_back(
                    {unsigned(c), Locus(s), Locus(regionEnd), Locus(t), Locus(sliceEnd), Locus(end), region});
            }
        }
    }
    return tasks;
}

void runRegionTasks(const ClusterPairsInputs& in, const RegionShared& sh, std::vector<RegionResult>& results)
{
    TimerScope timer(bamTravTimer());
    const std::vector<Region> regions = cutRegions(*in.contigs, in.regionLength, in.taskLength);
    results.resize(regions.size());
    std::vector<std::future<void>> futures;
    futures.reserve(regions.size());
    try {
        for (size_t i = 0; i < regions.size(); ++i) {
            auto task = [&sh, &in, &regions, &results, i] {
                const Region& r = regions[i];
                ProcessReadPairRegion(sh, r, (*in.contigs)[r.contig]->name, results[i]);
            };
            if (in.pool)
                futures.push_back(in.pool->submit(task));
            else
                task();
        }
    } catch (...) {
        // Tasks already queued read this call's structures: every one
        // ends before they go.
        if (in.pool) {
            try {
                in.pool->waitAll(futures);
            } catch (...) {
            }
        }
        throw;
    }
    if (in.pool)
        in.pool->waitAll(futures);
}

// Deletes the new breakend records however the call ends.
struct OwnedBreakends {
    BreakendMap map;
    ~OwnedBreakends() { deleteBreakends(map); }
};

}  // namespace

void ClusterPairs(const ClusterPairsInputs& in)
{
    const unsigned k = clusterSeedLength(in.seedBase, in.minMatchLen);
    const double started = nowSeconds();
    const SeedIndex seeds = seedPointsForPairs(*in.points, *in.contigNumbers, k, in.minSeedSupport,
                                               in.dataFile.empty() ? "the soft-clip evidence file" : in.dataFile);
    debugSeedLines(in, started);

    OwnedBreakends newBreakends;
    InsertionMap newInsertions;
    uint64_t progress = 0;
    {
        ThreadReadSources sources(*in.reads, in.reference);
        RegionShared sh;
        sh.in = &in;
        sh.sources = &sources;
        sh.seeds = &seeds;
        sh.k = k;
        sh.kMask = kmerMask(k);
        sh.reach[0] = 520;
        sh.reach[1] = unsigned(std::max(in.margin, 0)) + 520;
        sh.lookBack = std::max<Locus>(sh.reach[1], in.maxSpan);
        // Windows go on past the region's end as far as a window of the
        // region may reach, so every read of it is counted.
        sh.lookAhead = std::max<Locus>(Locus(480 + std::max(in.value10, 0)), in.maxSpan);
        sh.minMapq = uint8_t(std::min(std::max(in.minMapq, 0), 255));
        for (const Contig* c : *in.contigs)
            sh.total += c->length;
        sh.progress = &progress;
        sh.startTime = nowSeconds();
        std::vector<RegionResult> results;
        runRegionTasks(in, sh, results);
        mergeDiscoveries(in, results, newBreakends.map, newInsertions);
    }

    std::vector<PMUGroup>& groups = *in.groups;
    const std::vector<const Contig*>& contigs = *in.contigs;
    const QualScore& score = *in.score;
    CalledBreakendCounts& called = *in.calledCounts;
    {
        TimerScope t(brnResolveTimer());
        if (in.breakends)
            ResolveBNDs(*in.pairMap, groups, in.minGap, in.maxGap, in.isizeMargin, in.shiftDivisor, in.qualThreshold,
                        in.filterThreshold, score, called, in.out, in.reference, true, contigs);
    }
    {
        TimerScope t(insResolveTimer());
        if (in.insertions)
            ResolveInsertions(*in.insertionMap, in.out, groups, called, score, in.filterThreshold, in.qualThreshold,
                              *in.insertionCounter, in.minReadPairSupport, in.reference, true, contigs);
    }
    {
        TimerScope t(dcBndTravTimer());
        if (in.breakends)
            emitCloseBreakendPairs(*in.pairMap, called, in.out, in.value300, groups, score, in.filterThreshold,
                                   in.shiftDivisor, in.reference, contigs);
    }
    if (in.breakends)
        deleteBreakends(*in.pairMap);
    {
        TimerScope t(dcInsTravTimer());
        if (in.insertions)
            ResolveDiscordantInsertions(*in.insertionMap, called, in.out, in.value300, groups, score,
                                        in.filterThreshold, *in.insertionCounter, in.minReadPairSupport, in.reference,
                                        contigs);
    }
    {
        // The new pairs: scored with their own read pairs, written
        // uncounted; a pair whose points an earlier step wrote is not.
        TimerScope t(brnResolve2Timer());
        if (in.breakends)
            ResolveBNDs(newBreakends.map, groups, in.minGap, in.maxGap, in.isizeMargin, in.shiftDivisor,
                        in.qualThreshold, in.filterThreshold, score, called, in.out, in.reference, false, contigs);
    }
    deleteBreakends(newBreakends.map);
    {
        TimerScope t(insResolve2Timer());
        if (in.insertions)
            ResolveInsertions(newInsertions, in.out, groups, called, score, in.filterThreshold, in.qualThreshold,
                              *in.insertionCounter, in.minReadPairSupport, in.reference, false, contigs);
    }
}

}  // namespace tnsv
