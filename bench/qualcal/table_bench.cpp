// Recalibration table files: text write and load of a table of 16 read
// groups with full context and cycle rows, and eight partials of the same
// configuration for a timed merge run (run.sh times the driver on them).
//   table_bench DIR [READ_GROUPS]

#define TV_BENCH_COUNT_NEW
#include "../assembler/benchutil.h"

#include <chrono>
#include <cstdio>
#include <random>
#include <string>

#include "algo/qualcal/alignqualbase.h"
#include "algo/qualcal/readqualcal.h"
#include "algo/qualcal/recaltable.h"

namespace {

// Builds recalibration tables of random counts, writes one as text, reads it back and prints time,
// row count and heap allocations for the load. The main function makes each table through
// makeTables, which registers a read group before fill writes its cells. One random generator runs
// through all of them, so the order of calls decides what each table holds. Timings are
// differences of a monotonic clock in seconds.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Qualities 2..41 for mismatches and the default indel key, every context
// and every cycle of a 151-base read seen at each of them.
void fill(AlignQualBase& t, int rg, std::mt19937_64& rng)
{
    QCalCount* c = t.cells(rg);
    for (int e = 0; e < kRecalEvents; ++e) {
        int qFrom = e == EVENT_MISMATCH ? 2 : kDefaultIndelKey, qTo = e == EVENT_MISMATCH ? 41 : kDefaultIndelKey;
        for (int q = qFrom; q <= qTo; ++q) {
            for (int k = 0; k < t.contextKeys(e); ++k) {
                // The added 1 keeps n at least 1, so the modulus below is not zero. The shift is
                // done in 64 bits because 100000 << 20 is about 1.05e11; n = 3 draws a value below
                // 3145728.
                int64_t n = static_cast<int64_t>(rng() % 100000) + 1;
                c[t.contextCell(e, q, k)] = {n, static_cast<int64_t>(rng() % (static_cast<uint64_t>(n) << 20))};
                // Only the context loop adds to the quality and block totals. The cycle loop
                // leaves them alone, otherwise the same cell would be counted once per covariate.
                c[t.qualityCell(e, q)].observations += n;
                c[t.blockOffset(e)].observations += n;
            }
            // Cycles are signed and have no zero, so each quality gets 302 cycle cells.
            for (int cycle = -151; cycle <= 151; ++cycle) {
                if (!cycle)
                    continue;
                int64_t n = static_cast<int64_t>(rng() % 100000) + 1;
                // Adding maxCycle shifts the signed cycle to an index from zero, which needs a
                // maxCycle of at least 151.
                c[t.cycleCell(e, q, cycle + t.maxCycle())] = {
                    n, static_cast<int64_t>(rng() % (static_cast<uint64_t>(n) << 20))};
            }
        }
    }
}

AlignQualBase makeTables(int readGroups, std::mt19937_64& rng)
{
    AlignQualBase t;
    for (int rg = 0; rg < readGroups; ++rg) {
        std::string id = "rg" + std::to_string(rg);
        // The returned id is dropped and fill uses the loop number instead, so this relies on ids
        // being given out from 0 in call order.
        t.getRGId(id.c_str(), ("unit" + std::to_string(rg)).c_str(), "ILLUMINA");
        fill(t, rg, rng);
    }
    return t;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: table_bench DIR [READ_GROUPS]\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int readGroups = argc > 2 ? atoi(argv[2]) : 16;
    // The fixed seed gives the same tables on each run, which keeps timings comparable.
    std::mt19937_64 rng(1);
    AlignQualBase t = makeTables(readGroups, rng);
    const std::string text = dir + "/table.txt";
    double a = now();
    writeRecalTable(t, text, false);
    double write = now() - a;

    ReadQualCal table(text, true);
    // Read after the write and the constructor, so the difference counts the load's allocations
    // alone.
    long before = heapAllocations().load();
    a = now();
    bool ok = table.loadTextTable(text, ":", true);
    double load = now() - a;
    long allocations = heapAllocations().load() - before;
    if (!ok) {
        fprintf(stderr, "the written table did not load\n");
        return 1;
    }
    long rows = 0;
    for (const auto& rg : table.units)
        for (int e = 0; e < kRecalEvents; ++e) {
            // The 1 stands for the event as a whole. A mismatch event filled above has 40
            // qualities, so its cycle rows alone come to 40 * 302 = 12080.
            rows += 1 + static_cast<long>(rg.second.quality[e].size());
            for (const auto& q : rg.second.context[e])
                rows += static_cast<long>(q.second.size());
            for (const auto& q : rg.second.cycle[e])
                rows += static_cast<long>(q.second.size());
        }
    printf("read groups\t%d\nrows\t%ld\n", readGroups, rows);
    printf("text write\t%.3f s\t%.4f s per read group\n", write, write / readGroups);
    printf("text load\t%.3f s\t%.4f s per read group\n", load, load / readGroups);
    printf("load allocations\t%ld\t%.3f per row\n", allocations, static_cast<double>(allocations) / rows);
    for (int p = 0; p < 8; ++p) {
        // The generator carries on from the table above, so the partials share read group names
        // but differ in their counts.
        AlignQualBase part = makeTables(readGroups, rng);
        writeRecalTable(part, dir + "/part" + std::to_string(p), true);
    }
    return 0;
}
