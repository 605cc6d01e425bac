// K-mer ids per second of the region k-mer table (KMerFactory with its
// successor cache) at k = 10 and 25 over the usable segments of 300x reads
// on a 600-base region, beside a std::unordered_map<std::string_view, int>
// model with the same first-sight numbering, in one run; then the memory of
// k-mer graphs built from the same ids with node pools reset per region:
// heap allocations per vertex and edge after the first region, and bytes
// per edge.
//
// Usage: kmer_bench [regions, default 20]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#define TV_BENCH_COUNT_NEW
#include "benchutil.h"

#include "algo/assembler/kmerfactory.h"
#include "algo/assembler/kmergraph.h"
#include "benchregion.h"

namespace {}  // namespace

int main(int argc, char** argv)
{
    const int nRegions = argc > 1 ? std::atoi(argv[1]) : 20;
    std::mt19937 rng(23);
    std::vector<std::unique_ptr<Region>> regions;
    long positions10 = 0;
    for (int i = 0; i < nRegions; ++i) {
        // Each region is its own heap object, so the pointers makeRegion sets up between its reads
        // and strings stay good while the vector grows.
        regions.emplace_back(new Region);
        makeRegion(rng, *regions.back());
    }
    // The first list entry is the reference, hence the minus 1.
    std::printf("%d regions of 600 bases, %zu read segments each (300x of 150-base reads)\n", nRegions,
                regions[0]->list.entries.size() - 1);
    std::printf("%-4s %14s %14s %8s\n", "k", "table ids/s", "map ids/s", "ratio");
    SeqKmers ids;
    for (int k : {10, 25}) {
        // positions restarts with each repetition and so counts one pass, while sink runs on over
        // all passes and both methods to keep their results in use. The times start high because
        // the fastest of three passes is kept.
        long positions = 0;
        uint64 sink = 0;
        double tableSecs = 1e30, mapSecs = 1e30;
        for (int rep = 0; rep < 3; ++rep) {
            positions = 0;
            double t0 = threadSeconds();
            for (auto& r : regions) {
                // A new table per region, built inside the timed span just as the map is below.
                KMerFactory table;
                for (const GRAPH::ReadSequence& e : r->list.entries) {
                    // A segment shorter than k holds no k-mer, and back() below needs at least one
                    // id.
                    if (e.stop - e.start < k)
                        continue;
                    computeKmerIds(ids, k, e, table);
                    positions += static_cast<long>(ids.kmerIds.size());
                    sink += ids.kmerIds.back();
                }
            }
            tableSecs = std::min(tableSecs, threadSeconds() - t0);
            t0 = threadSeconds();
            for (auto& r : regions) {
                // The keys are views into the region's bases, which outlive the map. A new k-mer
                // gets the map's size before insertion and a known one keeps its number, so k-mers
                // X, Y, X get 0, 1, 0.
                std::unordered_map<std::string_view, int> model;
                std::vector<int> out;
                for (const GRAPH::ReadSequence& e : r->list.entries) {
                    if (e.stop - e.start < k)
                        continue;
                    out.clear();
                    for (int p = 0; p + k <= e.stop; ++p)
                        out.push_back(
                            model.try_emplace(std::string_view(e.bases + p, k), static_cast<int>(model.size()))
                                .first->second);
                    sink += out.back();
                }
            }
            mapSecs = std::min(mapSecs, threadSeconds() - t0);
        }
        if (k == 10)
            positions10 = positions;
        // Both rates divide the same position count, so the ratio is above 1 when the table is
        // faster.
        std::printf("%-4d %14.3e %14.3e %8.2f   (checksum %llu)\n", k, positions / tableSecs, positions / mapSecs,
                    mapSecs / tableSecs, static_cast<unsigned long long>(sink));
    }

    // K-mer graphs at k = 25 from the ids, one vertex per k-mer and one
    // edge per successive pair, on pools kept across regions.
    GRAPH::SeqKmerGraph::Pools pools;
    long vertices = 0, edges = 0, allocs = 0, blocksGrown = 0;
    int32 counter = 0;
    for (size_t ri = 0; ri < regions.size(); ++ri) {
        Region& r = *regions[ri];
        KMerFactory table;
        // Ids are computed before the allocation count starts, which leaves the table and the id
        // lists out of it. Segments under 25 bases keep an empty list and add nothing to the
        // graph.
        std::vector<SeqKmers> seqs(r.list.entries.size());
        for (size_t i = 0; i < seqs.size(); ++i)
            if (r.list.entries[i].stop - r.list.entries[i].start >= 25)
                computeKmerIds(seqs[i], 25, r.list.entries[i], table);
        // Indexed by k-mer id, so it can be sized only after the table has seen the segments.
        std::vector<GRAPH::SeqKmerGraph::Vertex> vertexOf(table.size(), nullptr);
        const size_t blocksBefore = pools.vertices.blockCount() + pools.edges.blockCount();
        const long before = heapAllocations().load();
        {
            // The inner scope destroys the graph before pools.reset() takes back the nodes it
            // uses.
            GRAPH::SeqKmerGraph g(25, &counter, 1, &pools);
            const GRAPH::MultiSampleEdge proto(false, 1, 1);
            for (const SeqKmers& s : seqs) {
                // Null at the start of each sequence, so that no edge joins the end of one to the
                // start of the next.
                GRAPH::SeqKmerGraph::Vertex prev = nullptr;
                for (uint64 id : s.kmerIds) {
                    // Taken by reference so that a new vertex lands in its slot and later sights
                    // reuse it. Ids 4, 5, 4, 5 give two vertices and two edges: 4 to 5, met twice,
                    // and 5 to 4, met once.
                    GRAPH::SeqKmerGraph::Vertex& v = vertexOf[id];
                    if (!v)
                        v = g.addKmerVertex(table.kmer(id), static_cast<int32>(id));
                    if (prev) {
                        if (GRAPH::SeqKmerGraph::Edge e = g.findEdge(prev, v))
                            g[e].addCount(1);
                        else
                            g.addEdge(prev, v, proto);
                    }
                    prev = v;
                }
            }
            // Done once per edge after the last sequence, when no more counts will be added.
            for (GRAPH::SeqKmerGraph::Edge e : g.edges())
                g[e].commitSampleCount();
            // The first region has to grow the empty pools, which would hide the steady cost, so
            // the averages need at least two regions.
            if (ri > 0) {
                vertices += static_cast<long>(g.vertexCount());
                edges += static_cast<long>(g.edgeCount());
                allocs += heapAllocations().load() - before;
                blocksGrown += static_cast<long>(pools.vertices.blockCount() + pools.edges.blockCount() - blocksBefore);
            }
        }
        pools.reset();
    }
    std::printf("k-mer graphs (k = 25) after the first region: %ld vertices, %ld edges, %ld heap allocations, "
                "%ld pool blocks grown (%.4f per vertex or edge)\n",
                vertices, edges, allocs, blocksGrown, double(allocs + blocksGrown) / double(vertices + edges));
    std::printf("bytes per edge: %zu (MultiSampleEdge %zu, counts inline at capacity 1); bytes per vertex: %zu\n",
                pools.edges.nodeSize(), sizeof(GRAPH::MultiSampleEdge), pools.vertices.nodeSize());
    (void)positions10;
    return 0;
}
