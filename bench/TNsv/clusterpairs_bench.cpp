// The read-pair step of the structural-variant pipeline (ClusterPairs) over
// the clipped points of a TNsv data file and the tumor/normal reads: points
// loaded as the tumor/normal mode does (tmapq / rct above 6), seeded at 5
// reads, breakend and insertion discovery on. For each thread count: the
// "BAMTrav" wall (the second read pass), the whole call's wall, the lines
// written (equal at every count, else exit 1), and the resident and peak
// memory after the call.
//
//   clusterpairs_bench REF TUMOR.bam NORMAL.bam DATA.txt MATE.vcf.gz THREADS...
//   (a thread count of 0 runs without a pool)
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/clusterpairs.h"
#include "algo/TNsv/pipeline/svpairchecks.h"
#include "base/coop/threadcoop.h"
#include "base/timer.h"
#include "readdata/alignfiles/alignmentfile.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/window/readcache.h"
#include "svbenchload.h"

using namespace tnsv;

namespace {

struct BenchPool {
    thread_coop pool;
    std::atomic<int> running{1};
    explicit BenchPool(int n)
    {
        for (int i = 0; i < n; ++i)
            pool.startThread([this] {
                while (running.load())
                    pool.run(50);
            });
    }
    ~BenchPool()
    {
        running = 0;
        pool.wake();
        pool.join();
    }
};

std::string runOnce(const char* const* argv, int threads, Locus slice, double& travSeconds, double& callSeconds)
{
    FAHandle ref(argv[1]);
    FAHandle* none = nullptr;
    std::unique_ptr<BAMHandle> tumor(openAlignmentFile(argv[2], none, true));
    std::unique_ptr<BAMHandle> normal(openAlignmentFile(argv[3], none, true));
    if (!tumor || !normal) {
        std::fprintf(stderr, "cannot open the BAMs\n");
        std::exit(1);
    }
    ReadCache reads(std::vector<BAMHandle*>{tumor.get(), normal.get()});
    VCFCache mates(argv[5]);
    SequenceWordPool words;
    PointMap points;
    svbench::loadPoints(argv[4], points, words, false, 6.0f);
    std::vector<Contig> refContigs;
    std::map<std::string, int> refIndex, numbers;
    std::vector<const Contig*> used;
    ref.getContigs(refContigs, refIndex);
    indexContigs(numbers, refContigs, used, points);
    std::vector<PMUGroup> groups;
    BreakendMap pairs;
    InsertionMap insertions;
    SVIntervalIndex intervals = makeIntervalIndex();
    CalledBreakendCounts called = makeCalledBreakendCounts();
    int counter = 0;
    std::unique_ptr<BenchPool> pool;
    if (threads > 0)
        pool = std::make_unique<BenchPool>(threads);

    ClusterPairsInputs in;
    in.pool = pool ? &pool->pool : nullptr;
    in.mateCache = &mates;
    in.reads = &reads;
    in.contigs = &used;
    in.points = &points;
    in.breakends = true;
    in.taskLength = slice;
    in.groups = &groups;
    in.minSvSize = 50;
    in.maxSvSize = 2147483647;
    in.minMatchLen = 40;
    in.minSeedSupport = 5;
    in.minGap = 100;
    in.maxGap = 600;
    in.isizeMargin = 100;
    in.score = &pipelineQualScore;
    in.calledCounts = &called;
    in.insertionCounter = &counter;
    in.contigNumbers = &numbers;
    in.reference = &ref;
    in.pairMap = &pairs;
    in.insertionMap = &insertions;
    in.intervals = &intervals;
    in.minReadPairSupport = 2;
    in.minMapq = 10;
    in.progressOut = std::fopen("/dev/null", "w");
    char* text = nullptr;
    size_t size = 0;
    in.out = open_memstream(&text, &size);
    NamedTimer* trav = findNamedTimer("BAMTrav");
    const uint64 before = trav->wall;
    const double start = nowSeconds();
    ClusterPairs(in);
    callSeconds = nowSeconds() - start;
    travSeconds = double(trav->wall - before) / 1e6;
    std::fclose(in.out);
    std::fclose(in.progressOut);
    std::string written(text, size);
    std::free(text);
    return written;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 7) {
        std::fprintf(stderr,
                     "usage: clusterpairs_bench REF TUMOR.bam NORMAL.bam DATA.txt MATE.vcf.gz THREADS[/SLICE]...\n");
        return 1;
    }
    std::string first;
    for (int i = 6; i < argc; ++i) {
        // "8/50000": 8 threads, the regions cut into tasks of 50000 bases
        // (as the pipeline cuts them for a small genome).
        const int threads = std::atoi(argv[i]);
        const char* slash = std::strchr(argv[i], '/');
        const Locus slice = slash ? Locus(std::strtoul(slash + 1, nullptr, 10)) : 0;
        double trav = 0, call = 0;
        const std::string written = runOnce(argv, threads, slice, trav, call);
        size_t lines = 0;
        for (char c : written)
            lines += c == '\n';
        std::printf(
            "ClusterPairs threads %d, slices %u: BAMTrav %.3f s, call %.3f s, %zu lines, rss %ld MB, peak %ld MB\n",
            threads, unsigned(slice), trav, call, lines, long(residentMemoryBytes() >> 20),
            long(peakMemoryBytes() >> 20));
        std::fflush(stdout);
        if (i == 6)
            first = written;
        else if (written != first) {
            std::fprintf(stderr, "the lines written at %d threads differ from the first run's\n", threads);
            return 1;
        }
    }
    return 0;
}
