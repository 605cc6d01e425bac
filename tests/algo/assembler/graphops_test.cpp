/*
 * Checks the graph operations in two ways. Random graph descriptions are both built as real graphs
 * and sent as text to an external model, and the two results are compared as text; this covers
 * cycles, off-reference removal, pruning, trimming and orphans. Small hand-made graphs then pin
 * the edge cases, error messages and the reference path check. A GraphSpec is the common source
 * for both sides, so vertex numbers in the model's output and ids in dump() must mean the same
 * vertex.
 */
#include "algo/assembler/graphops.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/haplotype.h"

namespace {

using GRAPH::MultiSampleEdge;
using GRAPH::SeqGraph;
using GRAPH::SeqKmerGraph;
using GRAPH::SimpleEdge;

// s and t index the vertices of a GraphSpec. mult is the edge's total count, while weight is only
// the part given to the k-mer edge's constructor.
struct EdgeSpec {
    int s, t, mult, weight;
    bool ref;
};

// A random graph: vertices 0 .. n-1, a reference path over some of them,
// other edges (self-loops and parallel edges included), and sometimes
// cached reference ends.
struct GraphSpec {
    int n = 0;
    std::vector<EdgeSpec> edges;
    int source = -1, sink = -1;  // cached ends, -1 for none
};

GraphSpec randomGraph(std::mt19937& rng)
{
    GraphSpec g;
    g.n = 1 + rng() % 12;
    std::vector<int> order(g.n);
    for (int i = 0; i < g.n; ++i)
        order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // A quarter of the graphs get no reference path on purpose, and the others may draw length 0
    // too, so operations that need reference ends also meet graphs without them.
    const int refLen = rng() % 4 == 0 ? 0 : static_cast<int>(rng() % g.n);
    const int extra = rng() % (2 * g.n + 1);
    std::vector<EdgeSpec> refEdges;
    // refLen counts edges, not vertices: 3 links order[0] to order[3] through four vertices.
    for (int i = 0; i + 1 <= refLen && i + 1 < g.n; ++i)
        refEdges.push_back(
            {order[i], order[i + 1], static_cast<int>(1 + rng() % 3), static_cast<int>(rng() % 3), true});
    // Both ends are drawn independently, which is what yields self-loops and parallel edges. One
    // in ten is a reference edge, so the reference can also branch or lie off the path.
    for (int i = 0; i < extra; ++i)
        g.edges.push_back({static_cast<int>(rng() % g.n), static_cast<int>(rng() % g.n), static_cast<int>(rng() % 5),
                           static_cast<int>(rng() % 4), rng() % 10 == 0});
    // Each path edge goes into a random slot, front and back included, so that results cannot
    // depend on reference edges being added first or last.
    for (const EdgeSpec& e : refEdges)
        g.edges.insert(g.edges.begin() + rng() % (g.edges.size() + 1), e);
    if (rng() % 5 == 0 && refLen > 0) {
        g.source = order[0];
        g.sink = order[std::min(refLen, g.n - 1)];
    }
    return g;
}

// Writes one line per vertex and edge in the order the model reads them. The field order differs
// from EdgeSpec: {0, 1, 3, 2, true} becomes "e 0 1 3 1 2", with the reference flag before the
// weight.
std::string specText(const GraphSpec& g, const std::string& op)
{
    std::string s = "op " + op + "\n";
    for (int v = 0; v < g.n; ++v)
        s += "v " + std::to_string(v) + "\n";
    for (const EdgeSpec& e : g.edges)
        s += "e " + std::to_string(e.s) + " " + std::to_string(e.t) + " " + std::to_string(e.mult) + " " +
             std::to_string(e.ref) + " " + std::to_string(e.weight) + "\n";
    if (g.source >= 0)
        s += "source " + std::to_string(g.source) + "\nsink " + std::to_string(g.sink) + "\n";
    return s;
}

// The graph a GraphSpec describes; vertex ids are its vertex numbers. In the
// k-mer graph an edge weighs `weight` (its first count) and carries
// `mult` - `weight` more as the current sample's count.
template <class G>
std::unique_ptr<G> build(const GraphSpec& spec, int32* counter);

// The id is overwritten with the spec's number so that dump() matches the model. Random specs draw
// mult and weight separately, so the count added afterwards can be negative: mult 1 with weight 3
// adds -2.
template <>
std::unique_ptr<SeqKmerGraph> build(const GraphSpec& spec, int32* counter)
{
    std::unique_ptr<SeqKmerGraph> g(new SeqKmerGraph(3, counter, 1));
    std::vector<SeqKmerGraph::Vertex> vs;
    for (int v = 0; v < spec.n; ++v) {
        vs.push_back(g->addVertex());
        (*g)[vs.back()].id = v;
    }
    for (const EdgeSpec& e : spec.edges) {
        SeqKmerGraph::Edge x = g->addEdge(vs[e.s], vs[e.t], MultiSampleEdge(e.ref, e.weight, 1));
        (*g)[x].addCount(e.mult - e.weight);
    }
    if (spec.source >= 0) {
        g->setRefSource(vs[spec.source]);
        g->setRefSink(vs[spec.sink]);
    }
    return g;
}

// A sequence graph edge has a single count, so mult is used and weight plays no part.
template <>
std::unique_ptr<SeqGraph> build(const GraphSpec& spec, int32* counter)
{
    std::unique_ptr<SeqGraph> g(new SeqGraph(3, counter));
    std::vector<SeqGraph::Vertex> vs;
    for (int v = 0; v < spec.n; ++v) {
        vs.push_back(g->addVertex());
        (*g)[vs.back()].id = v;
    }
    for (const EdgeSpec& e : spec.edges)
        g->addEdge(vs[e.s], vs[e.t], SimpleEdge(e.ref, e.mult));
    if (spec.source >= 0) {
        g->setRefSource(vs[spec.source]);
        g->setRefSink(vs[spec.sink]);
    }
    return g;
}

// Lists vertices, then edges, in the graph's own iteration order, so the comparison with the model
// is sensitive to order. Counts and reference flags are not in the text; only the structure is
// compared.
template <class G>
std::string dump(const G& g)
{
    std::string s;
    for (typename G::Vertex v : g.vertices())
        s += "v " + std::to_string(g[v].id) + "\n";
    for (typename G::Edge e : g.edges())
        s += "e " + std::to_string(g[e->source].id) + " " + std::to_string(g[e->target].id) + "\n";
    return s;
}

// Runs one operation over many random graphs and compares every result
// with the networkx model's.
template <class G, class Op>
void compareWithModel(const std::string& op, unsigned seed, int graphs, Op run)
{
    std::mt19937 rng(seed);
    std::string input, mine;
    for (int i = 0; i < graphs; ++i) {
        const GraphSpec spec = randomGraph(rng);
        // Drawn for each graph even when the operation ignores it, and sent on the op line;
        // pruning uses it as its factor, 0 to 3.
        const int arg = static_cast<int>(rng() % 4);
        input += specText(spec, op + " " + std::to_string(arg)) + "===\n";
        int32 counter = 0;
        std::unique_ptr<G> g = build<G>(spec, &counter);
        mine += run(*g, arg) + "===\n";
    }
    int status = -1;
    // The model runs once on the whole batch instead of once per graph, so the "===" lines are
    // what ties a result to its graph.
    const std::string theirs = runGraphModel("graphop", input, &status);
    ASSERT_EQ(0, status);
    // Compare graph by graph, so that a failure shows its own input.
    std::istringstream a(theirs), b(mine), in(input);
    std::string ta, tb, ti, line;
    for (int i = 0; i < graphs; ++i) {
        ta = tb = ti = "";
        while (std::getline(a, line) && line != "===")
            ta += line + "\n";
        while (std::getline(b, line) && line != "===")
            tb += line + "\n";
        while (std::getline(in, line) && line != "===")
            ti += line + "\n";
        // The assertion leaves only this function, at the first graph that differs; a test's next
        // compareWithModel call still runs.
        ASSERT_EQ(ta, tb) << ti;
    }
}

TEST(GraphOps, HasCycleAgreesWithNetworkx)
{
    auto run = [](const auto& g, int) { return std::string("cycle ") + (GRAPH::hasCycle(g) ? "1" : "0") + "\n"; };
    compareWithModel<SeqKmerGraph>("cycle", 1, 400, run);
    compareWithModel<SeqGraph>("cycle", 2, 100, run);
}

TEST(GraphOps, RemoveOffReferenceVerticesAgreesWithNetworkx)
{
    // Graphs without reference ends make the operation throw. The message becomes part of the
    // compared text, so the model has to report the same error for the same graph.
    auto run = [](auto& g, int) {
        try {
            GRAPH::removeOffReferenceVertices(g);
        } catch (const std::runtime_error& e) {
            return std::string("error ") + e.what() + "\n";
        }
        return dump(g);
    };
    compareWithModel<SeqKmerGraph>("offref", 3, 400, run);
    compareWithModel<SeqGraph>("offref", 4, 100, run);
}

TEST(GraphOps, PruneLowWeightChainsAgreesWithTheChainModel)
{
    compareWithModel<SeqKmerGraph>("prune", 5, 400, [](SeqKmerGraph& g, int factor) {
        GRAPH::pruneLowWeightChains(factor, g);
        return dump(g);
    });
}

TEST(GraphOps, TrimNonReferenceEndsAgreesWithTheQueueRule)
{
    auto run = [](auto& g, int) {
        GRAPH::trimNonReferenceEnds(g);
        return dump(g);
    };
    compareWithModel<SeqGraph>("trim", 6, 400, run);
    compareWithModel<SeqKmerGraph>("trim", 7, 100, run);
}

TEST(GraphOps, RemoveSingletonOrphanVerticesAgreesWithTheModel)
{
    compareWithModel<SeqGraph>("orphans", 8, 200, [](SeqGraph& g, int) {
        GRAPH::removeSingletonOrphanVertices(g);
        return dump(g);
    });
}

// The chain cases: a chain is kept when one edge is a reference edge or
// weighs the prune factor.
TEST(GraphOps, PruneChainTable)
{
    // kept is the dump() text after pruning. With factor 2, weights 1,1,3 survive because 3
    // reaches the factor, while 1,1,1 go and only vertex 3 is left. In "branch cut alone" the
    // chain 1-3-4 loses vertices 3 and 4 but vertex 1 stays, as it lies on the reference path.
    // Factor 0 leaves even the unconnected vertex 2 in place.
    struct Case {
        const char* name;
        std::vector<EdgeSpec> edges;  // over vertices 0..n-1
        int n, factor;
        const char* kept;
    };
    const Case cases[] = {
        {"weights 1,1,3 kept",
         {{0, 1, 1, 1, false}, {1, 2, 1, 1, false}, {2, 3, 3, 3, false}},
         4,
         2,
         "v 0\nv 1\nv 2\nv 3\ne 0 1\ne 1 2\ne 2 3\n"},
        {"weights 1,1,1 removed", {{0, 1, 1, 1, false}, {1, 2, 1, 1, false}, {2, 3, 1, 1, false}}, 4, 2, "v 3\n"},
        {"reference chain kept", {{0, 1, 1, 1, true}, {1, 2, 1, 1, true}}, 3, 9, "v 0\nv 1\nv 2\ne 0 1\ne 1 2\n"},
        {"factor 0 changes nothing", {{0, 1, 0, 0, false}}, 3, 0, "v 0\nv 1\nv 2\ne 0 1\n"},
        {"branch cut alone",
         {{0, 1, 5, 5, true}, {1, 2, 5, 5, true}, {1, 3, 1, 1, false}, {3, 4, 1, 1, false}},
         5,
         2,
         "v 0\nv 1\nv 2\ne 0 1\ne 1 2\n"},
    };
    for (const Case& c : cases) {
        GraphSpec spec;
        spec.n = c.n;
        spec.edges = c.edges;
        int32 counter = 0;
        std::unique_ptr<SeqKmerGraph> g = build<SeqKmerGraph>(spec, &counter);
        GRAPH::pruneLowWeightChains(c.factor, *g);
        EXPECT_EQ(c.kept, dump(*g)) << c.name;
    }
}

TEST(GraphOps, CycleAndOffReferenceEdgeCases)
{
    int32 counter = 0;
    SeqGraph g(3, &counter);
    EXPECT_FALSE(GRAPH::hasCycle(g));
    SeqGraph::Vertex a = g.addVertex(), b = g.addVertex();
    EXPECT_FALSE(GRAPH::hasCycle(g));
    // A self-loop alone counts as a cycle.
    g.addEdge(b, b, SimpleEdge(false, 1));
    EXPECT_TRUE(GRAPH::hasCycle(g));
    // No reference edge among two vertices: no ends, and nothing changes.
    try {
        GRAPH::removeOffReferenceVertices(g);
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("must have ref source and sink", e.what());
    }
    // The throw has to come before any removal, so both vertices and the self-loop are still
    // there.
    EXPECT_EQ(2u, g.vertexCount());
    EXPECT_EQ(1u, g.edgeCount());
    (void)a;
}

// A long chain: the walks are iterative and stay linear.
TEST(GraphOps, LongChainsNeedNoDeepStack)
{
    int32 counter = 0;
    SeqKmerGraph g(3, &counter, 1);
    SeqKmerGraph::Vertex prev = g.addVertex();
    for (int i = 0; i < 200000; ++i) {
        SeqKmerGraph::Vertex v = g.addVertex();
        g.addEdge(prev, v, MultiSampleEdge(true, 2, 1));
        prev = v;
    }
    EXPECT_FALSE(GRAPH::hasCycle(g));
    GRAPH::removeOffReferenceVertices(g);
    // The edges weigh 2, below the factor 3, so only their reference flag keeps the 200001
    // vertices from being pruned.
    GRAPH::pruneLowWeightChains(3, g);
    EXPECT_EQ(200001u, g.vertexCount());
}

Haplotype refHaplotype(const std::string& bases)
{
    GenomeLoc loc;
    loc.contig = "chr1";
    loc.stop = static_cast<int32>(bases.size());
    return Haplotype(bases.c_str(), bases.size(), loc, true);
}

// The path spells ACGTA + C + GG = ACGTACGG. The haplotype has to be a prefix of it: 7 bases pass,
// while a ninth base with nothing opposite it in the path raises the mismatch error.
TEST(GraphOps, CheckReferencePath)
{
    int32 counter = 0;
    SeqGraph g(25, &counter);
    SeqGraph::Vertex a = g.addVertex(), b = g.addVertex(), c = g.addVertex();
    g[a].sequence = "ACGTA";
    g[b].sequence = "C";
    g[c].sequence = "GG";
    g.addOrMergeEdge(a, b, SimpleEdge(true, 1));
    g.addOrMergeEdge(b, c, SimpleEdge(true, 1));
    const std::string equal = "ACGTACGG", shorter = "ACGTACG", longer = "ACGTACGGT";
    EXPECT_NO_THROW(GRAPH::checkReferencePath(g, refHaplotype(equal)));
    EXPECT_NO_THROW(GRAPH::checkReferencePath(g, refHaplotype(shorter)));  // the path may run longer
    try {
        GRAPH::checkReferencePath(g, refHaplotype(longer));
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("Mismatch between the reference haplotype and the reference path. for graph "
                     "SeqBaseGraph_kmerSize=25_ graph = ACGTACGG haplotype = ACGTACGGT",
                     e.what());
    }
    SeqGraph empty(25, &counter);
    // Returns the error text, or an empty string when the check passes.
    auto text = [&](const SeqGraph& x) {
        try {
            GRAPH::checkReferencePath(x, refHaplotype(equal));
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ("reference source vertex is NULL_Vertex", text(empty));
    SeqGraph noSink(25, &counter);
    SeqGraph::Vertex x = noSink.addVertex(), y = noSink.addVertex();
    noSink.addEdge(x, y, SimpleEdge(true, 1));
    // Clearing the sink after the reference edge is added leaves a source without a sink, which
    // gets past the source check and reaches the second message.
    noSink.setRefSink(nullptr);
    EXPECT_EQ("reference sink vertex is NULL_Vertex", text(noSink));
    // A reference path that runs in a circle is read once round.
    SeqGraph loop(25, &counter);
    SeqGraph::Vertex p = loop.addVertex(), q = loop.addVertex();
    loop[p].sequence = "ACGTA";
    loop[q].sequence = "C";
    loop.addEdge(p, q, SimpleEdge(true, 1));
    loop.addEdge(q, p, SimpleEdge(true, 1));
    // In a circle each vertex has an incoming reference edge, so the source is set by hand. The
    // sink is an unconnected vertex the walk cannot reach; it must stop on coming back to p. The 6
    // bases read fall short of the 8 in the haplotype, and the resulting error shows them.
    loop.setRefSource(p);
    loop.setRefSink(loop.addVertex());
    EXPECT_NE(std::string::npos, text(loop).find("graph = ACGTAC haplotype"));
}

}  // namespace
