// Read threading and whole-graph operations. Threading: the 300x windows
// of the k-mer benchmark (150-base reads on 600 bases), per k-mer size and build, against
// computing the k-mer ids alone (the builder's preparation) in the same
// run. Operations: hasCycle, pruneLowWeightChains and
// removeOffReferenceVertices on k-mer graphs of about 10^3 and 10^6 edges
// (a reference chain with bubbles and dead ends), time per edge of the large
// graph against the small one, and against a 10^5-edge graph that is also
// out of the caches (linear work keeps that ratio near 1).
//
// Usage: graph_bench [regions, default 20]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "benchutil.h"

#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/graphops.h"
#include "benchregion.h"

namespace {

// A reference chain of n vertices with a bubble or a dead end every few
// vertices; weights 1..3.
std::unique_ptr<GRAPH::SeqKmerGraph> makeGraph(std::mt19937& rng, int n, int32* counter)
{
    std::unique_ptr<GRAPH::SeqKmerGraph> g(new GRAPH::SeqKmerGraph(25, counter, 1));
    std::vector<GRAPH::SeqKmerGraph::Vertex> ref;
    for (int i = 0; i < n; ++i) {
        ref.push_back(g->addVertex());
        if (i)
            g->addEdge(ref[i - 1], ref[i], GRAPH::MultiSampleEdge(true, 1 + rng() % 3, 1));
    }
    for (int i = 0; i + 6 < n; i += 5) {
        GRAPH::SeqKmerGraph::Vertex prev = ref[i];
        const int len = 1 + rng() % 4;
        for (int j = 0; j < len; ++j) {
            GRAPH::SeqKmerGraph::Vertex v = g->addVertex();
            g->addEdge(prev, v, GRAPH::MultiSampleEdge(false, 1 + rng() % 3, 1));
            prev = v;
        }
        if (rng() % 3)
            g->addEdge(prev, ref[i + 5], GRAPH::MultiSampleEdge(false, 1 + rng() % 3, 1));
    }
    return g;
}

}  // namespace

int main(int argc, char** argv)
{
    const int nRegions = argc > 1 ? std::atoi(argv[1]) : 20;
    std::mt19937 rng(31);
    std::vector<std::unique_ptr<Region>> regions;
    for (int i = 0; i < nRegions; ++i) {
        regions.emplace_back(new Region);
        makeRegion(rng, *regions.back());
    }
    std::printf("threading %d windows of 300x 150-base reads on 600 bases\n", nRegions);
    std::printf("%-4s %-14s %12s %12s %8s\n", "k", "build", "ids s", "thread s", "ratio");
    GRAPH::SeqKmerGraph::Pools pools;
    for (int k : {10, 25}) {
        for (int multi = 0; multi < 2; ++multi) {
            double ids = 1e30, threading = 1e30;
            for (int rep = 0; rep < 3; ++rep) {
                double a = 0, b = 0;
                for (auto& r : regions) {
                    KMerFactory table;
                    double t0 = threadSeconds();
                    GRAPH::ReadSequenceKmerGraphBuilder builder(k, &table, &r->list, false, 1, true);
                    builder.pools = &pools;
                    double t1 = threadSeconds();
                    int32 counter = 0;
                    std::unique_ptr<GRAPH::SeqKmerGraph> g(multi ? builder.buildMultiKmerGraph(&counter, 0)
                                                                 : builder.buildReadThreadingGraph(&counter, 0));
                    double t2 = threadSeconds();
                    a += t1 - t0;
                    b += t2 - t1;
                    g.reset();
                    pools.reset();
                }
                ids = std::min(ids, a);
                threading = std::min(threading, b);
            }
            std::printf("%-4d %-14s %12.4f %12.4f %8.2f\n", k, multi ? "multi-k-mer" : "read-threading", ids, threading,
                        threading / ids);
        }
    }

    std::printf("\nwhole-graph operations, seconds per million edges\n");
    std::printf("%-28s %12s %12s %12s %10s %10s\n", "operation", "~1e3 edges", "~1e5 edges", "~1e6 edges", "1e6/1e3",
                "1e6/1e5");
    const char* names[3] = {"hasCycle", "pruneLowWeightChains", "removeOffReferenceVertices"};
    for (int op = 0; op < 3; ++op) {
        double perEdge[3];
        const int sizes[3] = {600, 60000, 600000};
        for (int s = 0; s < 3; ++s) {
            const int reps = s == 2 ? 3 : s == 1 ? 30 : 3000;
            double secs = 0;
            size_t edges = 0;
            for (int r = 0; r < reps; ++r) {
                int32 counter = 0;
                std::unique_ptr<GRAPH::SeqKmerGraph> g = makeGraph(rng, sizes[s], &counter);
                edges += g->edgeCount();
                const double t0 = threadSeconds();
                if (op == 0)
                    heapAllocations() += GRAPH::hasCycle(*g);
                else if (op == 1)
                    GRAPH::pruneLowWeightChains(2, *g);
                else
                    GRAPH::removeOffReferenceVertices(*g);
                secs += threadSeconds() - t0;
            }
            perEdge[s] = secs / edges * 1e6;
        }
        std::printf("%-28s %12.4f %12.4f %12.4f %10.2f %10.2f\n", names[op], perEdge[0], perEdge[1], perEdge[2],
                    perEdge[2] / perEdge[0], perEdge[2] / perEdge[1]);
    }
    return 0;
}
