// Throughput of BamWriter (whole file with index) at a given level and pool
// size, and latency of random region fetches through BAMImpl fetch states.
//   bamio_bench write IN.bam OUT.bam LEVEL THREADS
//   bamio_bench fetch IN.bam REGIONS_FILE      (lines: tid start end)
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/coop/threadcoop.h"
#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/bam/bamwriter.h"

namespace {

// Times two separate jobs picked by the first argument: writing a BAM file from records held in
// memory, and fetching the records of listed regions. Both do their input reading and setup before
// the clock starts, so the figures leave that out. The write job loads the whole input first and
// therefore needs memory for all its records.
double seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int writeBench(const char* in, const char* out, int level, int threads)
{
    BAMImpl src(in);
    src.open("r");
    src.readHeader();
    std::vector<BamRecord*> records;
    BamRecord* r = nullptr;
    while (src.readRecord(&r) > 0) {
        records.push_back(r);
        // The list now owns that record; a null pointer keeps the next read from reusing it.
        r = nullptr;
    }
    // The read that ended the loop may have left a record that was not stored.
    freeBamRecord(r);
    thread_coop pool;
    // The calling thread counts as one, so THREADS 8 starts 7 pool threads and 1 starts none.
    for (int i = 1; i < threads; ++i)
        pool.startThread([] {});
    auto t0 = std::chrono::steady_clock::now();
    {
        // The inner scope destroys the writer before the clock is read and before the pool it
        // points to is joined.
        BamWriter w(out, {}, level);
        w.open(nullptr, src.header, 1, 1);
        if (threads > 1)
            w.setThreads(&pool);
        for (BamRecord* rec : records)
            w.write(*rec);
        w.close();
    }
    double s = seconds(t0);
    pool.join();
    printf("ours write+index level %d threads %d: %.3f s, %.0f records/s\n", level, threads, s,
           static_cast<double>(records.size()) / s);
    for (BamRecord* rec : records)
        freeBamRecord(rec);
    return 0;
}

int fetchBench(const char* in, const char* regions)
{
    FAHandle* ref = nullptr;
    std::unique_ptr<BAMHandle> h(openAlignmentFile(in, ref, true));
    h->getHeader();
    std::vector<std::array<int, 3>> windows;
    std::ifstream list(regions);
    int t, s, e;
    // Reading stops at the end of the file or at the first field that is not an integer.
    while (list >> t >> s >> e)
        windows.push_back({t, s, e});
    std::unique_ptr<BAMHandle::FetchState> st(h->newFetchState());
    long total = 0;
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& w : windows) {
        st->seek(w[0], w[1], w[2], 0);
        // The record is tested before the first prime, so seek has to leave the first match ready;
        // prime then moves to the next.
        while (st->record()) {
            ++total;
            st->prime();
        }
    }
    double sec = seconds(t0);
    printf(
        "ours fetch: %zu windows, %ld records, %.3f s, %.1f us/window (%ld records read, %ld seeks, %ld block seeks)\n",
        windows.size(), total, sec, 1e6 * sec / static_cast<double>(windows.size()), static_cast<long>(h->records),
        static_cast<long>(h->seeks), static_cast<long>(h->fseeks));
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string mode = argc > 1 ? argv[1] : "";
    // The count includes the program name. A known mode with the wrong number of arguments falls
    // through to the usage text and returns 2.
    if (mode == "write" && argc == 6)
        return writeBench(argv[2], argv[3], atoi(argv[4]), atoi(argv[5]));
    if (mode == "fetch" && argc == 4)
        return fetchBench(argv[2], argv[3]);
    fprintf(stderr, "usage: bamio_bench write IN OUT LEVEL THREADS | fetch IN REGIONS\n");
    return 2;
}
