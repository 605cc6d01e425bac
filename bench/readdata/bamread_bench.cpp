// Records per second of turning a BAM record into a BAMRead, the step every
// loaded read takes, beside the floor of copying the record's bytes alone.
// Records are 150-base reads with the auxiliary fields of a typical aligner.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"

namespace {

// Makes 100000 synthetic paired records once and times several ways of consuming them, from a
// plain byte copy to a full decode with indel qualities. The benchmarks share one record list and
// step through it in order, wrapping at the end, so their rates can be set side by side. The fixed
// seed makes the bases the same on each run.
std::vector<BamRecord*> makeRecords(int count)
{
    std::mt19937 rng(11);
    std::vector<BamRecord*> records;
    std::string bases(150, 'A');
    std::string quals(150, 30);
    for (int k = 0; k < count; ++k) {
        for (char& c : bases)
            c = "ACGT"[rng() & 3];
        // Each word holds the length above a 4-bit operation code. 100 matched, 2 inserted and 48
        // matched bases add up to the 150 of the read.
        uint32_t cigar[3] = {100u << 4 | CIGAR_MATCH, 2u << 4 | CIGAR_INS, 48u << 4 | CIGAR_MATCH};
        // Every fourth record (k = 0, 4, 8...) keeps all three operations; the others use a single
        // 150-base match.
        int nCigar = (k & 3) ? 1 : 3;
        if (nCigar == 1)
            cigar[0] = 150u << 4 | CIGAR_MATCH;
        std::vector<uint8_t> aux;
        auto add = [&](const char* tag, char type, const void* v, size_t n) {
            aux.insert(aux.end(),
                       {static_cast<uint8_t>(tag[0]), static_cast<uint8_t>(tag[1]), static_cast<uint8_t>(type)});
            const uint8_t* p = static_cast<const uint8_t*>(v);
            aux.insert(aux.end(), p, p + n);
        };
        add("NM", 'C', "\x02", 1);
        // The lengths of Z fields include the closing NUL: 5 characters and 1 here, 13 and 1 for
        // RG.
        add("MD", 'Z', "75A74", 6);
        add("AS", 'C', "\x8c", 1);
        add("XS", 'C', "\x14", 1);
        add("RG", 'Z', "sample1.lane3", 14);
        char name[32];
        int nameLen = snprintf(name, sizeof name, "run7:3:1101:%d:%d", 1000 + k % 9000, k);
        BamRecord* r = newBamRecord();
        // Starts are 3 bases apart, so the records are in coordinate order: k = 10 starts at
        // 1000030.
        int32_t pos = 1000000 + k * 3;
        r->build(name, nameLen, BAM_FPAIRED | BAM_FPROPER_PAIR, 0, pos, pos + 150, 60, nCigar, cigar, 0, pos + 200, 350,
                 bases.size(), bases.c_str(), quals.c_str(), aux.size(), aux.data());
        records.push_back(r);
    }
    return records;
}

const std::vector<BamRecord*>& records()
{
    // Built on the first call and kept until the process ends. The benchmarks call this ahead of
    // their timed loop, so construction is not measured.
    static std::vector<BamRecord*> all = makeRecords(100000);
    return all;
}

void BM_CopyRecordBytes(benchmark::State& state)
{
    const auto& rs = records();
    size_t k = 0;
    for (auto _ : state) {
        const BamRecord& r = *rs[k++ % rs.size()];
        uint8_t* copy = static_cast<uint8_t*>(malloc(r.dataLen + r.seqLen));
        memcpy(copy, r.data, r.dataLen);
        // Makes the copy count as used, so the compiler cannot drop it.
        benchmark::DoNotOptimize(copy);
        free(copy);
    }
    // One item is one record, so the reported item rate is records per second.
    state.SetItemsProcessed(state.iterations());
}

void BM_BAMReadDecode(benchmark::State& state)
{
    const auto& rs = records();
    size_t k = 0;
    for (auto _ : state) {
        // Allocation and deletion are both inside the timed loop and are part of the cost per
        // record.
        BAMRead* read = new BAMRead(*rs[k++ % rs.size()], nullptr, false, 0);
        benchmark::DoNotOptimize(read->end);
        delete read;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BAMReadDecodeWithBases(benchmark::State& state)
{
    const auto& rs = records();
    size_t k = 0;
    for (auto _ : state) {
        BAMRead* read = new BAMRead(*rs[k++ % rs.size()], nullptr, false, 0);
        // Differs from the plain decode only in asking for the bases, so the gap between the two
        // is the price of that call.
        benchmark::DoNotOptimize(read->bases());
        delete read;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_BAMReadDecodeWithIndelQuals(benchmark::State& state)
{
    const auto& rs = records();
    size_t k = 0;
    for (auto _ : state) {
        // The third argument is true here alone, and the getBITag result is consumed as well.
        BAMRead* read = new BAMRead(*rs[k++ % rs.size()], nullptr, true, 0);
        benchmark::DoNotOptimize(read->getBITag());
        delete read;
    }
    state.SetItemsProcessed(state.iterations());
}

// The read-group lookup walks to the RG field without building a string.
void BM_FindReadGroupTag(benchmark::State& state)
{
    const auto& rs = records();
    size_t k = 0;
    // RG is the last of the five fields added to each record, so the lookup passes the other four
    // and always finds it.
    for (auto _ : state)
        benchmark::DoNotOptimize(auxToString(rs[k++ % rs.size()]->findAux("RG")));
    state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_CopyRecordBytes);
BENCHMARK(BM_BAMReadDecode);
BENCHMARK(BM_BAMReadDecodeWithBases);
BENCHMARK(BM_BAMReadDecodeWithIndelQuals);
BENCHMARK(BM_FindReadGroupTag);
BENCHMARK_MAIN();
