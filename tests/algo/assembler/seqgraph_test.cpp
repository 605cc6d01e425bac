/*
 * Edits sequence graphs at random and compares them with a networkx model run outside the test,
 * then pins hand-made cases for reference ends, edge merging, vertex removal, names and pooled
 * memory. Tracked pairs a graph with the creation numbers that the model uses, so both sides can
 * print the same text. Its numbers stay right only when edits go through its own methods or, for
 * new edges, are passed to record().
 */
#include "algo/assembler/seqgraph.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"

namespace {

using GRAPH::SeqGraph;
using GRAPH::SimpleEdge;

// The graph as the model prints it: vertices by creation number, edges by
// creation number.
struct Tracked {
    SeqGraph g;
    int32 counter = 0;
    std::map<SeqGraph::Vertex, int> vid;
    std::map<SeqGraph::Edge, int> eid;
    // Removed vertices stay in here, so its size is the next creation number and no number is
    // given twice.
    std::vector<SeqGraph::Vertex> byId;
    int nextEdge = 0;

    Tracked() : g(1, &counter) {}

    void addVertex()
    {
        SeqGraph::Vertex v = g.addVertex();
        g[v].id = g.takeVertexId();
        vid[v] = static_cast<int>(byId.size());
        byId.push_back(v);
    }
    // A merge can return an edge that is already numbered; it keeps its first number, and nextEdge
    // moves on only for a new one.
    void record(SeqGraph::Edge e)
    {
        if (!eid.count(e))
            eid[e] = nextEdge++;
    }
    // The number is dropped along with the edge. A stale entry would pass its old number on to a
    // later edge if that got the same handle.
    void removeEdge(SeqGraph::Edge e)
    {
        eid.erase(e);
        g.removeEdge(g.source(e), e);
    }
    // A self-loop is in both the out and the in list; the second erase by key then finds nothing
    // and does no harm.
    void removeVertex(SeqGraph::Vertex v)
    {
        for (SeqGraph::Edge e : g.outEdges(v))
            eid.erase(e);
        for (SeqGraph::Edge e : g.inEdges(v))
            eid.erase(e);
        vid.erase(v);
        ASSERT_TRUE(g.removeVertex(v));
    }
    // Lists are written in the graph's own iteration order, so a difference in order alone fails
    // the comparison. at() throws if the graph yields a vertex or an edge that was never numbered
    // or is already gone.
    std::string dump() const
    {
        std::string s;
        for (SeqGraph::Vertex v : g.vertices()) {
            std::string out, in;
            for (SeqGraph::Edge e : g.outEdges(v))
                out += (out.empty() ? "" : ",") + std::to_string(eid.at(e));
            for (SeqGraph::Edge e : g.inEdges(v))
                in += (in.empty() ? "" : ",") + std::to_string(eid.at(e));
            s += "vertex " + std::to_string(vid.at(v)) + " out=" + std::to_string(g.outDegree(v)) +
                 " in=" + std::to_string(g.inDegree(v)) + " onRef=" + std::to_string(g[v].onRef) + " outEdges=" + out +
                 " inEdges=" + in + "\n";
        }
        for (SeqGraph::Edge e : g.edges())
            s += "edge " + std::to_string(eid.at(e)) + " " + std::to_string(vid.at(g.source(e))) + "->" +
                 std::to_string(vid.at(g.target(e))) + " mult=" + std::to_string(g[e].multiplicity) +
                 " ref=" + std::to_string(g[e].isRef) + "\n";
        return s;
    }
};

// Random edits, self-loops and parallel edges included, agree with the
// networkx model in edge sets, multiplicities, degrees and every order.
TEST(SeqGraph, EditsAgreeWithNetworkx)
{
    for (unsigned seed = 1; seed <= 6; ++seed) {
        std::mt19937 rng(seed);
        Tracked t;
        std::string ops;
        for (int step = 0; step < 400; ++step) {
            std::vector<SeqGraph::Vertex> live;
            for (SeqGraph::Vertex v : t.g.vertices())
                live.push_back(v);
            const int r = rng() % 20;
            // Fewer than three live vertices force a new one, so the picks from live below never
            // take a remainder by zero. Otherwise, out of 20 draws, 3 add a vertex, 10 add an
            // edge, 4 remove an edge and 3 remove a vertex.
            if (live.size() < 3 || r < 3) {
                t.addVertex();
                ops += "V\n";
            } else if (r < 13) {
                SeqGraph::Vertex s = live[rng() % live.size()];
                SeqGraph::Vertex d = rng() % 8 == 0 ? s : live[rng() % live.size()];
                const int mult = 1 + rng() % 5;
                const bool ref = rng() % 4 == 0;
                const bool merge = rng() % 5 != 0;
                t.record(merge ? t.g.addOrMergeEdge(s, d, SimpleEdge(ref, mult))
                               : t.g.addEdge(s, d, SimpleEdge(ref, mult)));
                ops += std::string(merge ? "M " : "A ") + std::to_string(t.vid[s]) + " " + std::to_string(t.vid[d]) +
                       " " + std::to_string(mult) + " " + std::to_string(ref) + "\n";
            } else if (r < 17) {
                // Without edges the step is skipped and nothing is written to ops, so the model
                // skips it too.
                if (t.g.edgeCount() == 0)
                    continue;
                // The model is told the position in edge order, not the edge's number. If the two
                // orders differed, different edges would go and the dumps would drift apart.
                const size_t k = rng() % t.g.edgeCount();
                size_t i = 0;
                for (SeqGraph::Edge e : t.g.edges())
                    if (i++ == k) {
                        t.removeEdge(e);
                        break;
                    }
                ops += "RE " + std::to_string(k) + "\n";
            } else {
                SeqGraph::Vertex v = live[rng() % live.size()];
                // The number has to be read before the removal erases it; afterwards vid[v] would
                // insert a new entry with 0.
                ops += "RV " + std::to_string(t.vid[v]) + "\n";
                t.removeVertex(v);
            }
        }
        int status = -1;
        const std::string theirs = runGraphModel("ops", ops, &status);
        ASSERT_EQ(0, status);
        EXPECT_EQ(theirs, t.dump()) << "seed " << seed;
    }
}

TEST(SeqGraph, ReferenceEnds)
{
    int32 counter = 0;
    SeqGraph empty(3, &counter);
    EXPECT_EQ(nullptr, empty.getRefSource());
    EXPECT_EQ(nullptr, empty.getRefSink());

    // A lone vertex without edges counts as both ends, though no reference edge has marked it.
    SeqGraph one(3, &counter);
    SeqGraph::Vertex only = one.addVertex();
    EXPECT_EQ(only, one.getRefSource());
    EXPECT_EQ(only, one.getRefSink());

    // a -> b -> c on the reference, plus d -> e on the reference created
    // later, and x off it.
    SeqGraph g(3, &counter);
    SeqGraph::Vertex x = g.addVertex(), a = g.addVertex(), b = g.addVertex(), c = g.addVertex();
    SeqGraph::Vertex d = g.addVertex(), e = g.addVertex();
    g.addOrMergeEdge(a, b, SimpleEdge(true, 1));
    g.addOrMergeEdge(b, c, SimpleEdge(true, 1));
    g.addOrMergeEdge(d, e, SimpleEdge(true, 1));
    g.addOrMergeEdge(x, b, SimpleEdge(false, 1));
    struct Case {
        SeqGraph::Vertex v;
        bool source, sink;
    };
    // Only reference edges decide: b has one on each side and is no end, while x has just a plain
    // edge and is neither source nor sink.
    const Case cases[] = {{x, false, false}, {a, true, false}, {b, false, false},
                          {c, false, true},  {d, true, false}, {e, false, true}};
    for (const Case& k : cases) {
        EXPECT_EQ(k.source, g.isRefSource(k.v));
        EXPECT_EQ(k.sink, g.isRefSink(k.v));
    }
    EXPECT_EQ(a, g.getRefSource());  // the first qualifying vertex wins
    EXPECT_EQ(c, g.getRefSink());

    // A cached end holds for exactly that vertex while it is in the graph.
    g.setRefSource(d);
    EXPECT_FALSE(g.isRefSource(a));
    EXPECT_EQ(d, g.getRefSource());
    g.removeVertex(d);
    // There is no fall back to a search: a would qualify again, yet the answer is null once the
    // cached vertex is gone. The sink, which was not cached by hand, is still found.
    EXPECT_EQ(nullptr, g.getRefSource());
    EXPECT_EQ(c, g.getRefSink());
}

TEST(SeqGraph, AddOrMergeEdgeAddsMultiplicityAndOrsTheFlag)
{
    int32 counter = 0;
    SeqGraph g(3, &counter);
    SeqGraph::Vertex a = g.addVertex(), b = g.addVertex();
    // The second call finds this edge and merges into it: 2 + 3 gives multiplicity 5, and false or
    // true gives a reference edge.
    SeqGraph::Edge e = g.addOrMergeEdge(a, b, SimpleEdge(false, 2));
    EXPECT_EQ(e, g.addOrMergeEdge(a, b, SimpleEdge(true, 3)));
    EXPECT_EQ(1u, g.edgeCount());
    EXPECT_EQ(5, g[e].multiplicity);
    EXPECT_TRUE(g[e].isRef);
    EXPECT_FALSE(g[a].onRef);  // only a new reference edge marks its ends
    EXPECT_FALSE(g[b].onRef);
    EXPECT_EQ("5", g[e].label());
}

TEST(SeqGraph, RemoveVertexTakesItsEdgesAndKeepsTheOthersInOrder)
{
    int32 counter = 0;
    SeqGraph g(3, &counter);
    SeqGraph::Vertex p = g.addVertex(), q = g.addVertex(), v = g.addVertex(), w = g.addVertex();
    SeqGraph::Edge pw = g.addEdge(p, w, SimpleEdge(false, 1));
    g.addEdge(p, v, SimpleEdge(false, 1));
    SeqGraph::Edge pq = g.addEdge(p, q, SimpleEdge(false, 1));
    g.addEdge(q, v, SimpleEdge(false, 1));
    g.addEdge(v, w, SimpleEdge(false, 1));
    // The self-loop must be counted and removed once. Of six edges, four touch v, which leaves p
    // to w and p to q in their old order.
    g.addEdge(v, v, SimpleEdge(false, 1));
    EXPECT_EQ(6u, g.edgeCount());
    EXPECT_FALSE(g.removeVertex(nullptr));
    EXPECT_TRUE(g.removeVertex(v));
    EXPECT_EQ(3u, g.vertexCount());
    ASSERT_EQ(2u, g.edgeCount());
    std::vector<SeqGraph::Edge> out;
    for (SeqGraph::Edge e : g.outEdges(p))
        out.push_back(e);
    EXPECT_EQ((std::vector<SeqGraph::Edge>{pw, pq}), out);
    EXPECT_EQ(0u, g.outDegree(q));
    EXPECT_EQ(1u, g.inDegree(w));
}

TEST(SeqGraph, NamesAndRefusedKmerSize)
{
    int32 counter = 7;
    SeqGraph g(3, &counter);
    SeqGraph::Vertex v = g.addVertex();
    // Adding a vertex draws no id; takeVertexId does, handing out 7 and leaving the counter at 8.
    EXPECT_EQ(-1, g[v].id);
    EXPECT_EQ("", g[v].sequence);
    EXPECT_EQ(0, g[v].mark);
    EXPECT_FALSE(g[v].onRef);
    g[v].id = g.takeVertexId();
    g[v].sequence = "ACGT";
    EXPECT_EQ("SV_7_ACGT", GRAPH::seqVertexName(g, v));
    EXPECT_EQ(8, counter);
    for (int k : {0, -3}) {
        try {
            SeqGraph bad(k, &counter);
            ADD_FAILURE() << k;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ("kmerSize must >= 1", e.what());
        }
    }
}

// Removing vertices and edges while walking the lists, across a shared pool
// that is reset between graphs: handles stay valid (run under ASan).
TEST(SeqGraph, HandlesSurviveEditsAndPoolReuse)
{
    // Declared outside the rounds, because the pools must outlive each graph; the inner braces end
    // the graph before reset() takes its memory back.
    SeqGraph::Pools pools;
    int32 counter = 0;
    for (int round = 0; round < 3; ++round) {
        {
            SeqGraph g(5, &counter, &pools);
            std::vector<SeqGraph::Vertex> vs;
            for (int i = 0; i < 600; ++i)
                vs.push_back(g.addVertex());
            for (int i = 0; i + 1 < 600; ++i)
                g.addOrMergeEdge(vs[i], vs[i + 1], SimpleEdge(i % 2 == 0, 1));
            // Removing vertex 1 leaves 2 without an in-edge, so 2 stays and 3 goes, and so on. The
            // odd vertices up to 597 are removed, 599 stays for want of an out-edge, and only the
            // edge from 598 to 599 is left for the next loop.
            for (SeqGraph::Vertex v : g.vertices())
                if (g[v].onRef && g.outDegree(v) && g.inDegree(v))
                    g.removeVertex(v);
            for (SeqGraph::Edge e : g.edges())
                g.removeEdge(e);
            EXPECT_EQ(0u, g.edgeCount());
            for (SeqGraph::Vertex v : g.vertices())
                EXPECT_EQ(0u, g.outDegree(v) + g.inDegree(v));
        }
        pools.reset();
    }
    EXPECT_EQ(3u, pools.vertices.blockCount());
}

}  // namespace
