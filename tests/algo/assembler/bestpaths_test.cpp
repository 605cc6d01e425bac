/*
 * Checks findBestPaths, which lists the highest-scoring paths through a sequence graph. Random
 * graphs are written as text while they are built, scored by the Python graph model in a single
 * run, and compared with our results path by path. Small hand-made graphs pin the edge weights,
 * the trace text, the renumbering of vertex ids and the handling of a cycle. Graphs draw their
 * vertex ids from a counter that the test owns and whose address they are given.
 */
#include "algo/assembler/bestpaths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"

namespace {

using namespace GRAPH;
typedef SeqGraph::Vertex SeqVertex;

// Takes the id from the graph's counter, so ids rise in the order of the calls.
SeqVertex add(SeqGraph& g, const std::string& seq)
{
    SeqStringVertex d;
    d.sequence = seq;
    d.id = g.takeVertexId();
    return g.addVertex(d);
}

struct Scored {
    double score;
    std::string bases;
};

// A random DAG between a source (first vertex) and a sink (last vertex),
// with a reference chain through some vertices, edges of multiplicity 0 to
// 4 (parallel ones included), and dead ends that never reach the sink.
std::unique_ptr<SeqGraph> randomDag(std::mt19937& rng, int32* counter, std::string& text)
{
    std::unique_ptr<SeqGraph> g(new SeqGraph(5, counter));
    const int n = 3 + rng() % 8;
    std::vector<SeqVertex> vs;
    for (int i = 0; i < n; ++i)
        vs.push_back(add(*g, randomBases(rng, 1 + rng() % 3)));
    int last = 0;
    // The last vertex always joins the chain, so at least one path runs from source to sink; the
    // others join with even odds.
    for (int i = 1; i < n; ++i)
        if (i == n - 1 || rng() % 2) {
            g->addEdge(vs[last], vs[i], SimpleEdge(true, rng() % 5));
            last = i;
        }
    // Edges run only from a lower to a higher index, which keeps the graph free of cycles. About
    // one pair in four gets one or two edges beside the reference chain.
    for (int i = 0; i < n - 1; ++i)
        for (int j = i + 1; j < n; ++j)
            for (int k = rng() % 4 == 0 ? 1 + rng() % 2 : 0; k > 0; --k)
                g->addEdge(vs[i], vs[j], SimpleEdge(false, rng() % 5));
    for (int d = rng() % 3; d > 0; --d)
        g->addEdge(vs[rng() % (n - 1)], add(*g, "T"), SimpleEdge(false, 1 + rng() % 3));
    g->setRefSource(vs[0]);
    g->setRefSink(vs[n - 1]);
    // The model gets the ids as they stand now, before findBestPaths renumbers them, and it gets
    // no reference flags.
    std::ostringstream os;
    for (SeqVertex v : g->vertices())
        os << "v " << (*g)[v].id << " " << (*g)[v].sequence << "\n";
    for (SeqGraph::Edge e : g->edges())
        os << "e " << (*g)[e->source].id << " " << (*g)[e->target].id << " " << (*g)[e].multiplicity << "\n";
    os << "src " << (*g)[vs[0]].id << "\nsink " << (*g)[vs[n - 1]].id << "\n===\n";
    text += os.str();
    return g;
}

// Splits the model's output into one block of scored paths per graph, each block closed by a line
// of ===.
std::vector<std::vector<Scored>> parseModel(const std::string& out)
{
    std::vector<std::vector<Scored>> blocks(1);
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line == "===") {
            blocks.emplace_back();
            continue;
        }
        std::istringstream f(line);
        Scored s;
        f >> s.score >> s.bases;
        blocks.back().push_back(s);
    }
    // The last === opened one more block, which stays empty: two graphs give three blocks, of
    // which two are kept.
    blocks.pop_back();
    return blocks;
}

}  // namespace

// Our best paths are the brute-force top k of every path's score, for k
// above and below the number of paths.
TEST(BestPaths, AgreeWithBruteForce)
{
    std::mt19937 rng(4242);
    std::string text;
    std::vector<std::unique_ptr<SeqGraph>> graphs;
    // Sized before the loop, because growing the vector would move the counters whose addresses
    // the graphs were given.
    std::vector<int32> counters(400, 0);
    for (int t = 0; t < 400; ++t)
        graphs.push_back(randomDag(rng, &counters[t], text));
    int status = -1;
    const std::vector<std::vector<Scored>> model = parseModel(runGraphModel("bestpaths", text, &status));
    ASSERT_EQ(0, status);
    ASSERT_EQ(graphs.size(), model.size());
    int cut = 0;
    for (size_t t = 0; t < graphs.size(); ++t) {
        const std::vector<Scored>& all = model[t];
        // The same graph is searched three times, so the later searches run on vertices that the
        // first has already renumbered.
        for (int maxPaths : {128, 3, 1}) {
            std::vector<HaplotypeInfo> ours;
            findBestPaths(*graphs[t], maxPaths, ours, false);
            const size_t k = std::min<size_t>(maxPaths, all.size());
            cut += k < all.size();
            ASSERT_EQ(k, ours.size()) << "graph " << t << " maxPaths " << maxPaths;
            for (size_t i = 0; i < k; ++i) {
                SCOPED_TRACE("graph " + std::to_string(t) + " path " + std::to_string(i));
                EXPECT_NEAR(all[i].score, ours[i].score, 1e-12);
                // Tied paths may come in either order, so bases are compared only where both
                // neighbours in the full list score differently. The full list matters at the cut:
                // path k-1 may tie with the first one left out.
                const bool tiedBefore = i > 0 && std::fabs(all[i - 1].score - all[i].score) < 1e-9;
                const bool tiedAfter = i + 1 < all.size() && std::fabs(all[i + 1].score - all[i].score) < 1e-9;
                if (!tiedBefore && !tiedAfter) {
                    EXPECT_EQ(all[i].bases, ours[i].bases);
                }
                EXPECT_TRUE(ours[i].atRefStart && ours[i].atRefEnd);
            }
        }
        // EXPECT failures do not end the test, so this stops it at the first bad graph.
        if (HasFailure())
            break;
    }
    // Makes sure that the limit really shortened the list in more than 100 of the 1200 searches.
    EXPECT_GT(cut, 100);
}

TEST(BestPaths, WeightsFlagsAndIds)
{
    int32 counter = 40;
    SeqGraph g(5, &counter);
    SeqVertex s = add(g, "AC"), a = add(g, "G"), b = add(g, "T"), dead = add(g, "C"), e = add(g, "TT");
    g.addEdge(s, a, SimpleEdge(true, 1));
    g.addEdge(s, b, SimpleEdge(false, 0));     // weighs 0.5
    g.addEdge(s, dead, SimpleEdge(false, 7));  // never reaches the end: no weight
    g.addEdge(a, e, SimpleEdge(true, 3));
    g.addEdge(b, e, SimpleEdge(false, 2));
    std::vector<HaplotypeInfo> out;
    testing::internal::CaptureStderr();
    findBestPaths(g, 128, out, true);
    const std::string trace = testing::internal::GetCapturedStderr();
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ("ACGTT", out[0].bases);
    // The edges from s to a and b weigh 1 and 0.5, so the path through a gets the share 1 / 1.5
    // and scores about -0.176. The single edge from a to e adds 0.
    EXPECT_NEAR(std::log10(1 / 1.5), out[0].score, 1e-15);
    EXPECT_TRUE(out[0].isRef);
    EXPECT_EQ("ACTTT", out[1].bases);
    EXPECT_NEAR(std::log10(0.5 / 1.5), out[1].score, 1e-15);
    EXPECT_FALSE(out[1].isRef);
    // Ids are renumbered in list order; the trace names the old ones.
    int id = 0;
    for (SeqVertex v : g.vertices())
        EXPECT_EQ(id++, g[v].id);
    // A vertex is traced after those its paths go through: 41 and 42 come before 40, whose paths
    // extend theirs.
    EXPECT_EQ("id v41\n0 bases=GTT,RSE,score=0*.00000001\n"
              "id v42\n0 bases=TTT,SE,score=0*.00000001\n"
              "id v40\n0 bases=ACGTT,RSE,score=-17609126*.00000001\n1 bases=ACTTT,SE,score=-47712125*.00000001\n",
              trace);

    // One path scores 0 at every step.
    SeqGraph line(5, &counter);
    SeqVertex x = add(line, "A"), y = add(line, "C"), z = add(line, "G");
    line.addEdge(x, y, SimpleEdge(true, 9));
    line.addEdge(y, z, SimpleEdge(true, 1));
    // out still holds the two paths of the first graph, so the size check also shows that the call
    // replaces them.
    findBestPaths(line, 128, out, false);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("ACG", out[0].bases);
    EXPECT_EQ(0.0, out[0].score);
}

// A cycle does not hang the walk: the vertex in progress is a dead end.
TEST(BestPaths, CycleIsADeadEnd)
{
    int32 counter = 0;
    SeqGraph g(5, &counter);
    SeqVertex s = add(g, "A"), m = add(g, "C"), e = add(g, "G");
    g.addEdge(s, m, SimpleEdge(true, 1));
    // Leads back to s while the paths of s are still being collected, so it contributes none.
    g.addEdge(m, s, SimpleEdge(false, 1));
    g.addEdge(m, e, SimpleEdge(true, 1));
    g.setRefSource(s);
    g.setRefSink(e);
    std::vector<HaplotypeInfo> out;
    findBestPaths(g, 128, out, false);
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ("ACG", out[0].bases);
}

TEST(BestPaths, TextForm)
{
    struct Case {
        double score;
        bool isRef, atStart, atEnd;
        const char* text;
    };
    // Scores print as whole numbers of 10^-8: -1.234567891 becomes -123456789 and loses its last
    // digit.
    const Case cases[] = {
        {0, true, true, true, "bases=ACG,RSE,score=0*.00000001"},
        {-0.5, false, true, false, "bases=ACG,S,score=-50000000*.00000001"},
        {-1.234567891, false, false, false, "bases=ACG,,score=-123456789*.00000001"},
        // Past 32 bits the value wraps through 64 bits: 10^10 mod 2^32.
        {100, true, false, true, "bases=ACG,RE,score=1410065408*.00000001"},
    };
    for (const Case& c : cases) {
        HaplotypeInfo h;
        h.bases = "ACG";
        h.score = c.score;
        h.isRef = c.isRef;
        h.atRefStart = c.atStart;
        h.atRefEnd = c.atEnd;
        EXPECT_EQ(c.text, h.toString());
    }
}
