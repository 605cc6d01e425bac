// Bases per second of the packed-sequence routines of the structural-variant
// pipeline beside a plain one-byte-per-base text twin of each, in one run:
// packing two 150-base parts (into a word pool / into a byte arena, each
// record in fresh memory as the pipeline's points are),
// unpacking them (into a reused string, both ways), reading a 16-base
// value at every offset (from the words / from the text), and the reverse
// complement of a 300-base record (eight bases per table lookup / one byte
// at a time). Heap allocations per call are counted: the pool's blocks
// aside, none.
//
// Usage: packedsequence_bench [Google Benchmark options]
#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <random>
#include <string>
#include <vector>

#define TV_BENCH_COUNT_NEW
#include "../assembler/benchutil.h"

#include "algo/TNsv/pipeline/packedsequence.h"

using namespace tnsv;

namespace {

constexpr size_t partBases = 150;

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[rng() & 3];
    return s;
}

constexpr std::array<char, 256> makeComplements()
{
    std::array<char, 256> t{};
    t['A'] = 'T';
    t['C'] = 'G';
    t['G'] = 'C';
    t['T'] = 'A';
    return t;
}
constexpr std::array<char, 256> complements = makeComplements();
constexpr std::array<uint8_t, 256> makeCodes()
{
    std::array<uint8_t, 256> t{};
    t['C'] = 1;
    t['G'] = 2;
    t['T'] = 3;
    return t;
}
constexpr std::array<uint8_t, 256> codes = makeCodes();

void textReverseComplement(const char* in, size_t n, char* out)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = complements[static_cast<unsigned char>(in[n - 1 - i])];
}

struct Texts {
    std::string first, second;
    Texts()
    {
        std::mt19937 rng(4);
        first = randomBases(rng, partBases);
        second = randomBases(rng, partBases);
    }
};

// range(0): 0 orientation 'L', 1 'R'.
void BM_Pack(benchmark::State& state)
{
    Texts t;
    PackedSequence p;
    p.orientation = state.range(0) ? 'R' : 'L';
    auto pool = std::make_unique<SequenceWordPool>();
    long calls = 0, allocations = 0;
    for (auto _ : state) {
        if (++calls % 100000 == 0) {  // keep the pool's memory bounded
            state.PauseTiming();
            pool = std::make_unique<SequenceWordPool>();
            state.ResumeTiming();
        }
        const long before = heapAllocations().load(std::memory_order_relaxed);
        packSequenceParts(p, t.first, t.second, *pool);
        allocations += heapAllocations().load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(p.words);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * 2 * partBases));
    // One block of 131072 words holds about 13000 records of 10 words.
    state.counters["allocs/call"] = double(allocations) / double(state.iterations());
}

// The text twin keeps its records the same way: bytes taken in order from
// 1 MiB blocks, dropped as often as the pool above.
class TextArena {
public:
    char* take(size_t n)
    {
        if (blocks.empty() || used + n > blockBytes) {
            blocks.emplace_back(new char[blockBytes]);
            used = 0;
        }
        char* p = blocks.back().get() + used;
        used += n;
        return p;
    }

private:
    static constexpr size_t blockBytes = 1 << 20;
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t used = 0;
};

void BM_TextPack(benchmark::State& state)
{
    Texts t;
    const bool reverse = state.range(0) != 0;
    auto arena = std::make_unique<TextArena>();
    long calls = 0;
    for (auto _ : state) {
        if (++calls % 100000 == 0) {
            state.PauseTiming();
            arena = std::make_unique<TextArena>();
            state.ResumeTiming();
        }
        char* buffer = arena->take(2 * partBases);
        if (reverse) {
            textReverseComplement(t.first.data(), partBases, buffer);
            textReverseComplement(t.second.data(), partBases, buffer + partBases);
        } else {
            std::copy(t.first.begin(), t.first.end(), buffer);
            std::copy(t.second.begin(), t.second.end(), buffer + partBases);
        }
        benchmark::DoNotOptimize(buffer);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * 2 * partBases));
}

void BM_Unpack(benchmark::State& state)
{
    Texts t;
    SequenceWordPool pool;
    PackedSequence p;
    p.orientation = state.range(0) ? 'R' : 'L';
    packSequenceParts(p, t.first, t.second, pool);
    std::string a, b;
    unpackFirstPartInto(p, a);
    unpackSecondPartInto(p, b);
    long allocations = 0;
    for (auto _ : state) {
        const long before = heapAllocations().load(std::memory_order_relaxed);
        unpackFirstPartInto(p, a);
        unpackSecondPartInto(p, b);
        allocations += heapAllocations().load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * 2 * partBases));
    state.counters["allocs/call"] = double(allocations) / double(state.iterations());
    if (a != t.first || b != t.second)
        state.SkipWithError("unpacked texts differ");
}

void BM_TextUnpack(benchmark::State& state)
{
    Texts t;
    const bool reverse = state.range(0) != 0;
    std::string stored(2 * partBases, 'A');
    if (reverse) {
        textReverseComplement(t.first.data(), partBases, &stored[0]);
        textReverseComplement(t.second.data(), partBases, &stored[partBases]);
    } else {
        stored = t.first + t.second;
    }
    std::string a(partBases, 'A'), b(partBases, 'A');
    for (auto _ : state) {
        benchmark::DoNotOptimize(stored.data());
        if (reverse) {
            textReverseComplement(stored.data(), partBases, &a[0]);
            textReverseComplement(stored.data() + partBases, partBases, &b[0]);
        } else {
            a.assign(stored, 0, partBases);
            b.assign(stored, partBases, partBases);
        }
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations() * 2 * partBases));
}

constexpr unsigned kmer = 16;

void BM_Extract(benchmark::State& state)
{
    Texts t;
    SequenceWordPool pool;
    PackedSequence p;
    packSequenceParts(p, t.first, t.second, pool);
    const size_t n = p.length() - kmer + 1;
    for (auto _ : state) {
        uint64_t sum = 0;
        for (size_t o = 0; o < n; ++o)
            sum += extractPackedBases(p.words, o, kmer, kmerMask(kmer));
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

// The text twin codes the k bases of each window from its letters.
void BM_TextExtract(benchmark::State& state)
{
    Texts t;
    const std::string text = t.first + t.second;
    const size_t n = text.size() - kmer + 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.data());
        uint64_t sum = 0;
        for (size_t o = 0; o < n; ++o) {
            uint64_t v = 0;
            for (unsigned j = 0; j < kmer; ++j)
                v |= uint64_t(codes[static_cast<unsigned char>(text[o + j])]) << (2 * j);
            sum += v;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(int64_t(state.iterations() * n));
}

void BM_ReverseComplement(benchmark::State& state)
{
    Texts t;
    SequenceWordPool pool;
    PackedSequence p;
    packSequenceParts(p, t.first, t.second, pool);
    std::vector<BASE_BIN_TYPE> out(p.wordCount());
    for (auto _ : state) {
        reverseComplementPackedInto(p.words, p.wordCount(), out.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * p.length()));
}

void BM_TextReverseComplement(benchmark::State& state)
{
    Texts t;
    const std::string text = t.first + t.second;
    std::string out(text.size(), 'A');
    for (auto _ : state) {
        benchmark::DoNotOptimize(text.data());
        textReverseComplement(text.data(), text.size(), &out[0]);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_Pack)->Arg(0)->Arg(1);
BENCHMARK(BM_TextPack)->Arg(0)->Arg(1);
BENCHMARK(BM_Unpack)->Arg(0)->Arg(1);
BENCHMARK(BM_TextUnpack)->Arg(0)->Arg(1);
BENCHMARK(BM_Extract);
BENCHMARK(BM_TextExtract);
BENCHMARK(BM_ReverseComplement);
BENCHMARK(BM_TextReverseComplement);
BENCHMARK_MAIN();
