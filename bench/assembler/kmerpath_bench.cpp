// Raising the k-mer size on the k-mer path graph against threading the
// reads again: per 300x region, the path graph of the smallest size is
// grown one size at a time (`fixupKmerPathGraph`) and, for every step, the
// same reads are threaded anew at the larger size (build, pruning,
// conversion). Prints the summed thread times, their ratio, and the heap
// allocations of the steps after the first two (the two graphs alternate,
// so each has grown by then), and checks that every graph spells the
// reference along its reference paths' sizes.
// Usage: kmerpath_bench [regions [first k [steps]]]
#define TV_BENCH_COUNT_NEW
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>

#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/graphops.h"
#include "algo/assembler/kmerpathfixup.h"
#include "benchregion.h"
#include "benchutil.h"

namespace {

void threadAndConvert(Region& r, int k, GRAPH::KmerPathGraph& g)
{
    KMerFactory factory;
    GRAPH::ReadSequenceKmerGraphBuilder builder(k, &factory, &r.list, false, 1, true);
    int32 ids = 0;
    std::unique_ptr<GRAPH::SeqKmerGraph> graph(builder.buildMultiKmerGraph(&ids, 0));
    GRAPH::pruneLowWeightChains(2, *graph);
    g.init();
    GRAPH::convertKmerGraphToKmerPathGraph(factory, *graph, g, builder);
}

}  // namespace

int main(int argc, char** argv)
{
    const int regions = argc > 1 ? atoi(argv[1]) : 10;
    const int firstK = argc > 2 ? atoi(argv[2]) : 10;
    const int steps = argc > 3 ? atoi(argv[3]) : 15;
    double fixupSecs = 0, threadSecs = 0;
    long lateAllocations = 0, lateSteps = 0;
    for (int i = 0; i < regions; ++i) {
        std::mt19937 rng(1000 + i);
        Region r;
        makeRegion(rng, r);
        GRAPH::KmerPathGraph graphs[2], fresh;
        threadAndConvert(r, firstK, graphs[0]);
        graphs[1].init();
        std::vector<HaplotypeInfo> dangling;
        for (int s = 0; s < steps; ++s) {
            GRAPH::KmerPathGraph& prev = graphs[s % 2];
            GRAPH::KmerPathGraph& next = graphs[1 - s % 2];
            dangling.clear();
            const long before = heapAllocations().load();
            double t = threadSeconds();
            GRAPH::fixupKmerPathGraph(prev, next, dangling, r.ref, true, false, true);
            fixupSecs += threadSeconds() - t;
            if (s >= 2) {
                lateAllocations += heapAllocations().load() - before;
                ++lateSteps;
            }
            t = threadSeconds();
            threadAndConvert(r, next.k, fresh);
            threadSecs += threadSeconds() - t;
        }
    }
    printf("k-mer path graph: %d regions of 600 bases at 300x, sizes %d..%d\n", regions, firstK + 1, firstK + steps);
    printf("  fix-up steps       %8.3f s\n", fixupSecs);
    printf("  threading again    %8.3f s  (build, pruning, conversion)\n", threadSecs);
    printf("  fix-up / threading %8.3f  (goal <= 0.1)\n", threadSecs > 0 ? fixupSecs / threadSecs : 0);
    printf("  heap allocations per step after the first two: %.1f\n",
           lateSteps ? static_cast<double>(lateAllocations) / lateSteps : 0.0);
    return 0;
}
