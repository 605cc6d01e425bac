// Bases per second of the packed comparison of the structural-variant
// pipeline beside a plain loop over the same bases as text, in one run:
// extendForward and checkPartialMatch2 on 150-base overlaps that match
// throughout (every base is compared), in each of the three word
// alignments (same place in the word, sequence 1 ahead, sequence 1
// behind). checkPartialMatch2 and its twin also run on 450-base overlaps:
// a call has a fixed cost (its fifteen arguments, the case arithmetic, the
// decision and outputs) beside its cost per base, and the difference of
// the two lengths' times over 300 is the cost per compared base alone.
// checkPartialMatch2 and its twin are measured alike: both visible to the
// compiler at the call (the packed one's full-match case is inline in its
// header), their arguments unknown to it at each call, so neither loop can
// fold a call's set-up into constants or out of the loop.
// Then connectBySeed per candidate pair, with the heap
// allocations per pair counted: none for a pair that does not connect.
//
// bench/TNsv/sequences.sh runs it with interleaved repetitions and prints
// each routine's ratio to its twin; sequencecounts.sh counts instructions.
//
// Usage: packedmatch_bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#define TV_BENCH_COUNT_NEW
#include "../assembler/benchutil.h"

#include "algo/TNsv/pipeline/breakendconnect.h"
#include "algo/TNsv/pipeline/packedmatch.h"
#include "algo/TNsv/pipeline/packedsequence.h"

using namespace tnsv;

namespace {

constexpr size_t overlapBases = 150;
constexpr size_t longOverlapBases = 450;

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[rng() & 3];
    return s;
}

// One run of `bases` bases (150 unless given) held twice, packed so that it
// starts at in-word place `placeA` in sequence 1 and `placeB` in sequence
// 2, and as text.
struct Pair {
    SequenceWordPool pool;
    PackedSequence one, two;
    std::string text1, text2;
    size_t placeA, placeB;
    Pair(size_t placeA, size_t placeB, size_t bases = overlapBases) : placeA(placeA), placeB(placeB)
    {
        std::mt19937 rng(5);
        const std::string run = randomBases(rng, bases + 40);
        text1 = randomBases(rng, placeA) + run;
        text2 = randomBases(rng, placeB) + run;
        packSequenceParts(one, text1, "", pool);
        packSequenceParts(two, text2, "", pool);
    }
};

const size_t places[3][2] = {{5, 5}, {20, 5}, {5, 20}};
const char* const variantNames[3] = {"same", "ahead", "behind"};

unsigned textForward(const std::string& a, size_t pa, const std::string& b, size_t pb, size_t most)
{
    size_t n = 0;
    while (n < most && a[pa + n] == b[pb + n])
        ++n;
    return unsigned(n);
}

void BM_ExtendForward(benchmark::State& state)
{
    const int v = int(state.range(0));
    Pair p(places[v][0], places[v][1]);
    for (auto _ : state) {
        unsigned n = extendForward(p.one.words, 0, (long long)p.placeA, p.two.words, (long long)p.placeB,
                                   (long long)overlapBases);
        benchmark::DoNotOptimize(n);
        if (n != overlapBases)
            state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * overlapBases));
    state.SetLabel(variantNames[v]);
}

void BM_TextExtendForward(benchmark::State& state)
{
    const int v = int(state.range(0));
    Pair p(places[v][0], places[v][1]);
    for (auto _ : state) {
        benchmark::DoNotOptimize(p.text1.data());
        unsigned n = textForward(p.text1, p.placeA, p.text2, p.placeB, overlapBases);
        benchmark::DoNotOptimize(n);
        if (n != overlapBases)
            state.SkipWithError("wrong count");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * overlapBases));
    state.SetLabel(variantNames[v]);
}

// A value the compiler must take as unknown from here on, left in its
// register (benchmark::DoNotOptimize would move it through memory).
template <class T>
inline void opaque(T& v)
{
    asm volatile("" : "+r"(v));
}

// The arguments of one call, made opaque before each call to either
// routine: a caller's values are not known to the compiler ahead of the
// call, so neither loop may fold the call's set-up (the shift, overlap and
// run arithmetic) out of the loop or into constants. Both routines are
// visible to the compiler here (the packed one's common case is inline in
// its header), so both are measured the same way. Each value is copied
// out and made opaque in its register: made opaque where they lie in
// memory, they were stored back each call, and the compiler could read
// two of them again as one 16-byte load of two 8-byte stores just made, a
// store-forwarding stall in one loop and not the other (the packed loop
// had two a call).
struct PartialArgs {
    size_t len1, len2, off1;
    long shift, minOverlap, break1, break2, minSide;
    // f(len1, len2, off1, shift, minOverlap, break1, break2, minSide).
    template <class F>
    auto apply(F f) const
    {
        size_t l1 = len1, l2 = len2, o1 = off1;
        long s = shift, m = minOverlap, b1 = break1, b2 = break2, side = minSide;
        opaque(l1);
        opaque(l2);
        opaque(o1);
        opaque(s);
        opaque(m);
        opaque(b1);
        opaque(b2);
        opaque(side);
        return f(l1, l2, o1, s, m, b1, b2, side);
    }
};

// Sequence 1 from its in-word place (as the offset of a reverse
// complement), sequence 2 from its start: the shift lines them up, the
// overlap is the pair's run, the break in the middle.
PartialArgs partialArgs(const Pair& p, size_t bases)
{
    const long half = long(bases / 2);
    return {bases, p.placeB + bases, p.placeA, -long(p.placeB), 100, half, long(p.placeB) + half, 10};
}

// Sequence 1 from its in-word place, overlap of range(1) bases.
void BM_CheckPartialMatch2(benchmark::State& state)
{
    const int v = int(state.range(0));
    const size_t bases = size_t(state.range(1));
    Pair p(places[v][0], places[v][1], bases);
    const PartialArgs a = partialArgs(p, bases);
    for (auto _ : state) {
        const BASE_BIN_TYPE *words1 = p.one.words, *words2 = p.two.words;
        opaque(words1);
        opaque(words2);
        unsigned start1 = 0, start2 = 0, forward = 0, backward = 0;
        int overlap = 0;
        const bool rejected = a.apply([&](size_t len1, size_t len2, size_t off1, long shift, long minOverlap,
                                          long break1, long break2, long minSide) {
            return checkPartialMatch2(words1, len1, off1, words2, len2, int(shift), start1, start2, overlap,
                                      unsigned(minOverlap), unsigned(break1), unsigned(break2), unsigned(minSide),
                                      forward, backward);
        });
        opaque(forward);
        opaque(backward);
        if (rejected)
            state.SkipWithError("no full match");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * bases));
    state.SetLabel(variantNames[v]);
}

// The text twin of checkPartialMatch2: the same steps, each base compared
// as one byte.
bool textCheckPartialMatch2(const char* s1, long l1, const char* s2, long l2, long shift, long minOverlap, long b1,
                            long b2, long side, unsigned& forward, unsigned& backward)
{
    const long st1 = std::max(shift, 0L), st2 = std::max(-shift, 0L), ov = std::min(l1 - st1, l2 - st2);
    if (ov < minOverlap || st1 >= l1 || st2 >= l2 || b1 > l1 || b2 > l2)
        return true;
    long p1 = shift + b2, p2 = b2, reach = std::min(l1 - p1, l2 - b2);
    if (p1 <= 0) {
        p1 = 0;
        p2 = -shift;
        reach = std::min(l1, l2 + shift);
    }
    long f = 0;
    while (f < reach && s1[p1 + f] == s2[p2 + f])
        ++f;
    if (reach > 0 && f < reach && (f < side || b2 < side + st2 || b2 + side > st2 + ov))
        return true;
    long from1 = p1 - 1, from2 = p2 - 1, most = b2 - st2;
    if (p1 - 1 >= l1) {
        from1 = l1 - 1;
        from2 = p2 - 1 + l1 - p1;
        most = p2 + l1 - p1 - st2;
    }
    long b = 0;
    while (b < most && s1[from1 - b] == s2[from2 - b])
        ++b;
    forward = unsigned(f);
    backward = unsigned(b + 1);
    if (b + f == ov) {
        forward = unsigned(std::max(ov + st1, b1) - b1);
        backward = b1 >= st1 ? unsigned(b1 - st1) : 0;
        return false;
    }
    return b2 < side + st2 || b2 + side > st2 + ov || f < side || b + 1 <= side || b + 1 + f < minOverlap;
}

void BM_TextPartialMatch(benchmark::State& state)
{
    const int v = int(state.range(0));
    const size_t bases = size_t(state.range(1));
    Pair p(places[v][0], places[v][1], bases);
    const PartialArgs a = partialArgs(p, bases);
    for (auto _ : state) {
        const char *s1 = p.text1.data(), *s2 = p.text2.data();
        opaque(s1);
        opaque(s2);
        unsigned forward = 0, backward = 0;
        const bool rejected = a.apply([&](size_t len1, size_t len2, size_t off1, long shift, long minOverlap,
                                          long break1, long break2, long minSide) {
            return textCheckPartialMatch2(s1 + off1, long(len1), s2, long(len2), shift, minOverlap, break1, break2,
                                          minSide, forward, backward);
        });
        opaque(forward);
        opaque(backward);
        if (rejected)
            state.SkipWithError("no full match");
    }
    state.SetItemsProcessed(int64_t(state.iterations() * bases));
    state.SetLabel(variantNames[v]);
}

// A clipped point and candidates: range(0) 0 for unrelated candidates, 1
// for partners whose clip continues the point's read.
void BM_ConnectBySeed(benchmark::State& state)
{
    const bool partners = state.range(0) != 0;
    const unsigned k = 16;
    std::mt19937 rng(8);
    SequenceWordPool pool;
    const std::string left = randomBases(rng, 100), right = randomBases(rng, 100);
    PointMtStruct a;
    a.seq.orientation = 'R';
    a.position = 1000;
    packSequenceParts(a.seq, right.substr(0, 50), left.substr(30), pool);
    std::vector<PointMtStruct> candidates(64);
    for (size_t i = 0; i < candidates.size(); ++i) {
        PointMtStruct& b = candidates[i];
        b.seq.orientation = 'L';
        b.position = uint32_t(5000 + i);
        const std::string clip = partners ? left.substr(100 - 40 + i % 8) : randomBases(rng, 32 + i % 8);
        packSequenceParts(b.seq, clip, partners ? right.substr(0, 60) : randomBases(rng, 60), pool);
        b.seedOffset = int16_t(b.clipLength() - k / 2);
        b.seedCodes[0] = extractPackedBases(b.seq.words, size_t(b.seedOffset), k, kmerMask(k));
    }
    size_t len1, words1;
    auto seq1 = reverseComplementPacked(a.seq, len1, words1);
    KmerTable table;
    fillKmerTable(seq1.get(), len1, words1 * 32 - len1, k, table);
    long connected = 0, allocations = 0;
    for (auto _ : state) {
        for (const PointMtStruct& b : candidates) {
            std::unique_ptr<BNDIndex> out;
            const long before = heapAllocations().load(std::memory_order_relaxed);
            connected += connectBySeed(table, a, seq1.get(), len1, b, 0, 0, false, 50, 2147483647, out,
                                       std::max(20u, a.clipLength()), 10, k, a.anchorLength());
            allocations += heapAllocations().load(std::memory_order_relaxed) - before;
        }
    }
    const double pairs = double(state.iterations() * candidates.size());
    state.SetItemsProcessed(int64_t(pairs));
    state.counters["connected"] = double(connected) / pairs;
    state.counters["allocs/pair"] = double(allocations) / pairs;
    if (partners && connected == 0)
        state.SkipWithError("the partners did not connect");
    if (!partners && allocations != 0)
        state.SkipWithError("a pair that does not connect allocated");
}

// PACKEDMATCH_ITERATIONS=N runs each comparison benchmark exactly N
// iterations, once: two runs under callgrind with different N give the
// instructions of one call, whatever the load (sequencecounts.sh).
void fixedIterations(benchmark::internal::Benchmark* b)
{
    if (const char* n = std::getenv("PACKEDMATCH_ITERATIONS"))
        b->Iterations(std::atol(n));
}

}  // namespace

BENCHMARK(BM_ExtendForward)->DenseRange(0, 2)->Apply(fixedIterations);
BENCHMARK(BM_TextExtendForward)->DenseRange(0, 2)->Apply(fixedIterations);
BENCHMARK(BM_CheckPartialMatch2)
    ->ArgsProduct({{0, 1, 2}, {long(overlapBases), long(longOverlapBases)}})
    ->Apply(fixedIterations);
BENCHMARK(BM_TextPartialMatch)
    ->ArgsProduct({{0, 1, 2}, {long(overlapBases), long(longOverlapBases)}})
    ->Apply(fixedIterations);
BENCHMARK(BM_ConnectBySeed)->Arg(0)->Arg(1);
BENCHMARK_MAIN();
