/*
 * Checks how an edge turns per-sample counts into a pruning weight, and how a k-mer graph built
 * from such edges displays its vertices and converts to a sequence graph. Counts gather with
 * addCount until commitSampleCount closes the sample and moves its total into a list bounded by
 * the edge's capacity. Vertex ids come from a counter the caller owns, and the k-mers come from a
 * KMerFactory, so each test declares both ahead of the graph. The conversion is compared as exact
 * text with a Python model, which makes vertex and edge order part of the result.
 */
#include "algo/assembler/kmergraph.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"

namespace {

using GRAPH::MultiSampleEdge;
using GRAPH::SeqGraph;
using GRAPH::SeqKmerGraph;

// Sorts a copy of the kept counts, so expectations don't depend on the order in which the edge
// stores them.
std::vector<uint64> kept(const MultiSampleEdge& e)
{
    std::vector<uint64> v;
    for (size_t i = 0; i < e.keptCount(); ++i)
        v.push_back(e.kept(i));
    std::sort(v.begin(), v.end());
    return v;
}

TEST(MultiSampleEdge, CommitKeepsTheLargestSampleCounts)
{
    // The starting multiplicity counts as the open sample's first 3, so two addCount(1) calls
    // bring it to 5.
    MultiSampleEdge e(false, 3, 1);
    e.addCount(1);
    e.addCount(1);
    EXPECT_EQ(5, e.multiplicity);
    EXPECT_EQ(5u, e.sampleCount);
    e.commitSampleCount();
    EXPECT_EQ((std::vector<uint64>{5}), kept(e));
    EXPECT_EQ(0u, e.sampleCount);
    EXPECT_EQ("5/5", e.label());
    // With room for one count, the second sample's 2 loses to the kept 5, while the total still
    // grows to 7.
    e.addCount(2);
    e.commitSampleCount();
    EXPECT_EQ((std::vector<uint64>{5}), kept(e));
    EXPECT_EQ("7/5", e.label());

    // The initial 1 is already in the kept list at construction. The open sample also starts from
    // it, so 1 + 1 commits 2 and the list becomes {1, 2}; pruneWeight is the smaller.
    MultiSampleEdge two(true, 1, 2);
    two.addCount(1);
    two.commitSampleCount();
    EXPECT_EQ((std::vector<uint64>{1, 2}), kept(two));
    EXPECT_EQ(1u, two.pruneWeight());
    EXPECT_EQ(2, two.multiplicity);

    // A sample that does not touch the edge commits 0, which a capacity
    // above 1 keeps until larger counts push it out.
    MultiSampleEdge three(false, 4, 3);
    three.commitSampleCount();  // 4
    three.commitSampleCount();  // 0
    EXPECT_EQ((std::vector<uint64>{0, 4, 4}), kept(three));
    EXPECT_EQ(0u, three.pruneWeight());
    // The list is full at {0, 4, 4}, so committing 9 drops the 0 and the weight rises from 0 to 4.
    three.addCount(9);
    three.commitSampleCount();
    EXPECT_EQ((std::vector<uint64>{4, 4, 9}), kept(three));
}

TEST(MultiSampleEdge, CopiesAndResetsStartTheHistoryOver)
{
    // The two commits add 7 and then 0 to the initial 2. A copy takes none of that history: it
    // restarts from the total, 7, as both its kept count and its open sample.
    MultiSampleEdge e(true, 2, 3);
    e.addCount(5);
    e.commitSampleCount();
    e.commitSampleCount();
    MultiSampleEdge copy(e);
    EXPECT_TRUE(copy.isRef);
    EXPECT_EQ(7, copy.multiplicity);
    EXPECT_EQ(3u, copy.singleSampleCapacity);
    EXPECT_EQ((std::vector<uint64>{7}), kept(copy));
    EXPECT_EQ(7u, copy.sampleCount);

    MultiSampleEdge one(false, 1, 1);
    one = e;
    EXPECT_EQ((std::vector<uint64>{7}), kept(one));
    one.reset(false, 4, 1);
    EXPECT_EQ((std::vector<uint64>{4}), kept(one));
    EXPECT_EQ(4u, one.sampleCount);
    EXPECT_FALSE(one.isRef);
}

TEST(MultiSampleEdge, ZeroCapacityIsRefused)
{
    auto text = [](const std::function<void()>& f) { return errorOf(f); };
    EXPECT_EQ("singleSampleCapacity <= 0", text([] { MultiSampleEdge e(false, 1, 0); }));
    EXPECT_EQ("singleSampleCapacity <= 0", text([] {
                  MultiSampleEdge e(false, 1, 1);
                  e.reset(true, 2, 0);
              }));
    int32 counter = 0;
    // A graph accepts capacity 0 itself; the error comes only when it makes an edge.
    SeqKmerGraph g(3, &counter, 0);
    EXPECT_EQ("singleSampleCapacity <= 0", text([&] { delete g.makeEdge(false, 1); }));
    EXPECT_EQ("kmerSize must >= 1", text([&] { SeqKmerGraph bad(0, &counter, 1); }));
}

TEST(SeqKmerGraph, VerticesNamesAndDisplay)
{
    const std::string seq = "ACGTTGCAT";
    KMerFactory table;
    const Kmer* k1 = table.kmer(table.findOrAdd(seq.c_str(), 8, kmerHash(seq.c_str(), 8)));
    const Kmer* k2 = table.kmer(table.findOrAdd(seq.c_str() + 1, 8, kmerHash(seq.c_str() + 1, 8)));
    int32 counter = 12;
    SeqKmerGraph g(8, &counter, 1);
    SeqKmerGraph::Vertex a = g.addKmerVertex(k1, 0), b = g.addKmerVertex(k2, 1);
    EXPECT_EQ(14, counter);
    EXPECT_EQ("MV_12_ACGTTGCA", g.kmerVertexName(a));
    EXPECT_EQ(13, g[b].id);
    EXPECT_EQ(1, g[b].kmerId);
    EXPECT_EQ(0, g[b].mark);
    // Without an in-edge a vertex shows its whole k-mer. Once a leads to it, the first seven bases
    // are already spelled by a, and only the last one, T, is shown.
    EXPECT_EQ("CGTTGCAT", std::string(g.displaySequence(b)));
    std::unique_ptr<MultiSampleEdge> proto(g.makeEdge(true, 3));
    SeqKmerGraph::Edge e = g.addOrMergeEdge(a, b, *proto);
    EXPECT_EQ("ACGTTGCA", std::string(g.displaySequence(a)));
    EXPECT_EQ("T", std::string(g.displaySequence(b)));
    EXPECT_TRUE(g[a].onRef);
    EXPECT_EQ("3/3", g[e].label());
    // The loop is both an in-edge and an out-edge of b, so removing b must cope with meeting it
    // twice and still leave an edge count of 0.
    g.addEdge(b, b, *proto);  // a self-loop
    EXPECT_EQ(-1, g.refSourceKmerId);
    EXPECT_TRUE(g.removeVertex(b));
    EXPECT_EQ(0u, g.edgeCount());
    EXPECT_FALSE(g.removeVertex(nullptr));
}

// Random k-mer graphs convert like the Python model converts them.
TEST(SeqKmerGraph, MakeSequenceGraphAgreesWithTheModel)
{
    for (unsigned seed = 1; seed <= 5; ++seed) {
        std::mt19937 rng(seed);
        const std::string bases = randomBases(rng, 200);
        const int k = 5 + seed;
        KMerFactory table;
        int32 counter = 40;
        SeqKmerGraph g(k, &counter, 2);
        std::vector<SeqKmerGraph::Vertex> vs;
        std::string text = "counter 100\n";
        for (int i = 0; i < 60; ++i) {
            const size_t at = rng() % (bases.size() - k);
            // The same k-mer can be drawn twice. It then keeps one table id but gets a second
            // vertex, so there are 60 vertices whatever the draws.
            const uint64 id = table.findOrAdd(bases.c_str() + at, k, kmerHash(bases.c_str() + at, k));
            vs.push_back(g.addKmerVertex(table.kmer(id), static_cast<int32>(id)));
            if (rng() % 4 == 0)
                g[vs.back()].mark = '+';
            text += "kv " + std::to_string(g[vs.back()].id) + " " + std::string(bases.c_str() + at, k) + " " +
                    std::to_string(static_cast<int>(g[vs.back()].mark)) + "\n";
        }
        for (int i = 0; i < 120; ++i) {
            // About one edge in six is forced to be a self-loop.
            const int s = rng() % vs.size(), t = rng() % 6 == 0 ? s : rng() % vs.size();
            const bool ref = rng() % 5 == 0;
            const int mult = 1 + rng() % 9;
            g.addEdge(vs[s], vs[t], MultiSampleEdge(ref, mult, 2));  // parallel edges too
            text += "ke " + std::to_string(s) + " " + std::to_string(t) + " " + std::to_string(mult) + " " +
                    std::to_string(ref) + "\n";
        }
        // Must match the "counter 100" line given to the model. One id per vertex takes it from
        // 100 to 160, separately from the k-mer graph's own counter.
        int32 seqCounter = 100;
        std::unique_ptr<SeqGraph> sg(g.makeSequenceGraph(&seqCounter));
        EXPECT_EQ(160, seqCounter);
        EXPECT_EQ(k, sg->kmerSize);
        // Edges are printed by their vertices' positions in iteration order, so this map has to be
        // filled before the edge loop reads it.
        std::map<SeqGraph::Vertex, int> pos;
        std::string mine;
        for (SeqGraph::Vertex v : sg->vertices()) {
            const int p = static_cast<int>(pos.size());
            pos[v] = p;
            mine += "sv " + std::to_string((*sg)[v].id) + " " + (*sg)[v].sequence + " " +
                    std::to_string(static_cast<int>((*sg)[v].mark)) + " " + std::to_string((*sg)[v].onRef) + "\n";
        }
        for (SeqGraph::Edge e : sg->edges())
            mine += "se " + std::to_string(pos[sg->source(e)]) + " " + std::to_string(pos[sg->target(e)]) + " " +
                    std::to_string((*sg)[e].multiplicity) + " " + std::to_string((*sg)[e].isRef) + "\n";
        int status = -1;
        const std::string theirs = runGraphModel("seqgraph", text, &status);
        ASSERT_EQ(0, status);
        EXPECT_EQ(theirs, mine) << "seed " << seed;
    }
}

}  // namespace
