/*
 * Checks the transformations that simplify a sequence graph, and the driver that repeats them.
 * Random graphs go to an outside model before and after each transformation, and the strings
 * spelled by their paths must agree. Small hand-made graphs pin exact results, statuses and error
 * texts. Other tests compare traced with untraced runs and stop a simplification that never
 * settles. Vertex ids come from a counter that the caller owns, so several tests also watch how
 * far it moves.
 */
#include "algo/assembler/seqgraphsimplify.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"
#include "algo/assembler/seqgraphtransforms.h"

namespace {

using namespace GRAPH;

// Draws the id from the graph's counter, so each call moves that counter by one.
SeqVertex add(SeqGraph& g, const std::string& seq)
{
    SeqStringVertex d;
    d.sequence = seq;
    d.id = g.takeVertexId();
    return g.addVertex(d);
}

// Input for the path model: vertices by id with their sequence, then edges as pairs of ids. An
// empty sequence is written as "-" so that the field is not lost, and "===" closes the graph,
// which lets many graphs go through one model run.
std::string pathsText(const SeqGraph& g)
{
    std::string s;
    for (SeqVertex v : g.vertices())
        s += "v " + std::to_string(g[v].id) + " " + (g[v].sequence.empty() ? "-" : g[v].sequence) + "\n";
    for (SeqGraph::Edge e : g.edges())
        s += "e " + std::to_string(g[e->source].id) + " " + std::to_string(g[e->target].id) + "\n";
    return s + "===\n";
}

// A random acyclic graph: short sequences over a small alphabet so that
// neighbours share bases, edges from earlier to later vertices only.
std::unique_ptr<SeqGraph> randomDag(std::mt19937& rng, int32* counter)
{
    std::unique_ptr<SeqGraph> g(new SeqGraph(5, counter));
    std::vector<SeqVertex> vs;
    const int n = 3 + rng() % 8;
    for (int i = 0; i < n; ++i)
        vs.push_back(add(*g, randomBases(rng, 1 + rng() % 4, rng() % 2 ? "AC" : "ACGT")));
    // Edges run only from a lower to a higher index, so no cycle can form. The vertices added
    // below hang under top and never lead back up.
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (rng() % 3 == 0)
                g->addOrMergeEdge(vs[i], vs[j], SimpleEdge(rng() % 4 == 0, 1 + rng() % 3));
    // A diamond or a fan of tips below a random vertex, its members sharing
    // leading or trailing bases.
    SeqVertex top = vs[rng() % n];
    // A null bottom leaves the middles as tips without an out-edge; otherwise they close into a
    // diamond.
    SeqVertex bottom = rng() % 2 ? add(*g, randomBases(rng, 2)) : nullptr;
    // Tail merging needs ten shared bases, so half of the graphs get a tail of 11; the rest share
    // two bases at most.
    const std::string head = randomBases(rng, rng() % 3), tail = randomBases(rng, rng() % 2 ? 11 : rng() % 3);
    for (int m = 2 + rng() % 2; m > 0; --m) {
        SeqVertex mid = add(*g, head + randomBases(rng, rng() % 3) + tail);
        g->addOrMergeEdge(top, mid, SimpleEdge(rng() % 4 == 0, 1 + rng() % 3));
        if (bottom)
            g->addOrMergeEdge(mid, bottom, SimpleEdge(false, 1 + rng() % 3));
    }
    return g;
}

// Every transformation keeps the strings that source-to-sink paths spell.
TEST(SeqGraphTransforms, KeepThePathLanguage)
{
    struct Op {
        const char* name;
        std::function<bool(SeqGraph&)> run;
    };
    const Op ops[] = {
        {"zipChains", [](SeqGraph& g) { return zipChains(g); }},
        {"diamonds", [](SeqGraph& g) { return applyUntilNoChange(g, mergeDiamondAt); }},
        {"tails", [](SeqGraph& g) { return applyUntilNoChange(g, mergeTailsAt); }},
        {"splitSuffixes",
         [](SeqGraph& g) {
             // A fresh set for each graph, so that ids remembered from one graph can't affect the
             // next.
             std::set<int> tried;
             return splitSuffixes(g, tried);
         }},
        {"mergeSuffix", [](SeqGraph& g) { return applyUntilNoChange(g, mergeSuffixAt); }},
        // Graphs with several sources can keep re-splitting a suffix that
        // zipping joins again; simplification refuses them after 100 passes
        // and they are left out (the assembler's graphs have one source).
        {"simplifyGraph",
         [](SeqGraph& g) {
             try {
                 simplifyGraph(false, g, "", 2147483647);
             } catch (const std::runtime_error&) {
                 return false;
             }
             return true;
         }},
    };
    for (const Op& op : ops) {
        // The same seed for each operation, and no operation draws from rng, so all of them start
        // from the same 300 graphs.
        std::mt19937 rng(77);
        std::string before, after;
        int changed = 0;
        for (int t = 0; t < 300; ++t) {
            int32 counter = 0;
            std::unique_ptr<SeqGraph> g = randomDag(rng, &counter);
            const std::string original = pathsText(*g);
            std::unique_ptr<SeqGraph> copy(cloneGraph(*g));
            // The trial runs on a copy because a throw can come midway and leave a half-changed
            // graph. Skipping here, before either text grows, keeps the graphs in before and after
            // paired.
            if (std::string(op.name) == "simplifyGraph" && !op.run(*copy))
                continue;
            before += original;
            changed += op.run(*g);
            after += pathsText(*g);
        }
        int status = -1;
        const std::string a = runGraphModel("seqpaths", before, &status);
        ASSERT_EQ(0, status);
        const std::string b = runGraphModel("seqpaths", after, &status);
        ASSERT_EQ(0, status);
        EXPECT_EQ(a, b) << op.name;
        // A transformation that never fires would pass the comparison above trivially.
        EXPECT_GT(changed, 0) << op.name;
    }
}

TEST(SeqGraphTransforms, DiamondExample)
{
    int32 counter = 0;
    SeqGraph g(5, &counter);
    // ACGTA and ACCTA share AC in front and TA behind, which leaves G and C as middles. The old
    // multiplicities 3 to 6 move to the edges around the middles, and the new edges at top and
    // bottom get 1.
    SeqVertex top = add(g, "T"), a = add(g, "ACGTA"), b = add(g, "ACCTA"), bottom = add(g, "G");
    g.addOrMergeEdge(top, a, SimpleEdge(false, 3));
    g.addOrMergeEdge(top, b, SimpleEdge(false, 4));
    g.addOrMergeEdge(a, bottom, SimpleEdge(false, 5));
    g.addOrMergeEdge(b, bottom, SimpleEdge(false, 6));
    ASSERT_TRUE(mergeDiamondAt(g, top));
    std::set<std::string> edges;
    for (SeqGraph::Edge e : g.edges())
        edges.insert(g[e->source].sequence + ">" + g[e->target].sequence + ":" + std::to_string(g[e].multiplicity));
    EXPECT_EQ((std::set<std::string>{"T>AC:1", "AC>G:3", "AC>C:4", "G>TA:5", "C>TA:6", "TA>G:1"}), edges);
    // Six in the end: top, bottom, AC, TA and the two middles.
    EXPECT_EQ(4u + 2u + 2u - 2u, g.vertexCount());

    // Middles with nothing in common: unchanged, but two ids are spent.
    SeqGraph h(5, &counter);
    SeqVertex t2 = add(h, "T"), x = add(h, "AC"), y = add(h, "GT"), b2 = add(h, "G");
    h.addEdge(t2, x, SimpleEdge(false, 1));
    h.addEdge(t2, y, SimpleEdge(false, 1));
    h.addEdge(x, b2, SimpleEdge(false, 1));
    h.addEdge(y, b2, SimpleEdge(false, 1));
    // Ids become part of vertex names, so even a refused merge shifts the names of vertices
    // created after it.
    const int32 before = counter;
    EXPECT_FALSE(mergeDiamondAt(h, t2));
    EXPECT_EQ(before + 2, counter);
}

TEST(SeqGraphTransforms, TailsNeedTenSharedBases)
{
    for (int shared : {9, 10}) {
        int32 counter = 0;
        SeqGraph g(5, &counter);
        SeqVertex top = add(g, "G");
        // The first bases A and C differ, so the run of T's is exactly what the two tips share.
        const std::string tail(shared, 'T');
        g.addEdge(top, add(g, "A" + tail), SimpleEdge(false, 1));
        g.addEdge(top, add(g, "C" + tail), SimpleEdge(false, 1));
        EXPECT_EQ(shared == 10, mergeTailsAt(g, top)) << shared;
    }
}

TEST(SeqGraphTransforms, ChainsAndSuffixMerging)
{
    int32 counter = 0;
    SeqGraph g(5, &counter);
    SeqVertex a = add(g, "AC"), b = add(g, "GT"), c = add(g, "TT");
    g.addOrMergeEdge(a, b, SimpleEdge(true, 1));
    g.addOrMergeEdge(b, c, SimpleEdge(true, 1));
    EXPECT_TRUE(zipChains(g));
    ASSERT_EQ(1u, g.vertexCount());
    EXPECT_EQ("ACGTTT", g[g.firstVertex()].sequence);
    // The reference edges went with the three old vertices, and nothing has marked the joined one.
    EXPECT_FALSE(g[g.firstVertex()].onRef);

    // A chain stops where onRef changes.
    SeqGraph h(5, &counter);
    SeqVertex p = add(h, "A"), q = add(h, "C"), r = add(h, "G"), s = add(h, "T");
    h.addOrMergeEdge(p, q, SimpleEdge(true, 1));
    h.addOrMergeEdge(q, r, SimpleEdge(false, 1));
    h.addOrMergeEdge(r, s, SimpleEdge(false, 1));
    // Only the edge from p to q is on the reference, so p and q are marked and r is not: the chain
    // is p, q.
    EXPECT_EQ(2u, traceChain(h, p).size());

    // Suffix merging refuses a predecessor without in-edge or one byte apart.
    SeqGraph m(5, &counter);
    SeqVertex u1 = add(m, "A"), u2 = add(m, "C"), p1 = add(m, "GG"), p2 = add(m, "GT"), v = add(m, "T");
    m.addEdge(u1, p1, SimpleEdge(false, 1));
    m.addEdge(u2, p2, SimpleEdge(false, 1));
    m.addEdge(p1, v, SimpleEdge(false, 1));
    m.addEdge(p2, v, SimpleEdge(false, 1));
    EXPECT_FALSE(mergeSuffixAt(m, v));
    m[p2].sequence = "GG";
    EXPECT_TRUE(mergeSuffixAt(m, v));
    // Both predecessors and v give way to one vertex, which stands beside u1 and u2.
    EXPECT_EQ(3u, m.vertexCount());
}

TEST(SeqGraphSimplify, StatusesAndErrors)
{
    int32 counter = 0;
    SeqGraph chain(5, &counter);
    SeqVertex a = add(chain, "ACGTA"), b = add(chain, "C"), c = add(chain, "G");
    chain.addOrMergeEdge(a, b, SimpleEdge(true, 2));
    chain.addOrMergeEdge(b, c, SimpleEdge(true, 2));
    EXPECT_EQ(GraphReady, simplifySeqGraph(chain, 0, 2));
    // The chain first zips into the single vertex ACGTACG. It then gets an empty sink behind it,
    // joined by a reference edge of multiplicity 0, so that source and sink are different
    // vertices.
    ASSERT_EQ(2u, chain.vertexCount());
    EXPECT_EQ("ACGTACG", chain[chain.firstVertex()].sequence);
    EXPECT_EQ("", chain[chain.lastVertex()].sequence);
    ASSERT_EQ(1u, chain.edgeCount());
    EXPECT_EQ(0, chain[chain.firstEdge()].multiplicity);
    EXPECT_TRUE(chain[chain.firstEdge()].isRef);

    SeqGraph noRef(5, &counter);
    SeqVertex x = add(noRef, "AC"), y = add(noRef, "GT"), z = add(noRef, "TT");
    noRef.addEdge(x, y, SimpleEdge(false, 1));
    noRef.addEdge(x, z, SimpleEdge(false, 1));
    EXPECT_EQ(NoReferenceEnds, simplifySeqGraph(noRef, 0, 2));
    // Without reference ends the graph is emptied, so x, y and z must not be used as handles any
    // more.
    EXPECT_EQ(0u, noRef.vertexCount());

    EXPECT_EQ("v is NULL_Vertex", errorOf([&] { splitSuffixAt(chain, nullptr); }));
    std::vector<SeqVertex> one{chain.firstVertex()};
    EXPECT_EQ("number of toSplits < 2", errorOf([&] { SplitSharedSequence s(chain, one); }));
    std::vector<SeqVertex> two{x, y};
    SeqGraph pair(5, &counter);
    std::vector<SeqVertex> vs{add(pair, "AC"), add(pair, "AG")};
    // Construction alone does not split anything, so applySplit has no split graph to work with
    // and throws.
    SplitSharedSequence unsplit(pair, vs);
    EXPECT_EQ("splitGraph is NULL", errorOf([&] { unsplit.applySplit(nullptr, nullptr); }));
    (void)two;
}

// Not reset between calls: in the test below, a count that is still 1 after the second call means
// that call ran no pass.
int passesRun = 0;

// Reports a change each time, so only the limit on passes ends the loop.
bool countingPass(SeqGraph&, int, const std::string&, bool)
{
    ++passesRun;
    return true;
}

// The graph without ids: its edges as sequence pairs with their data.
std::multiset<std::string> shape(const SeqGraph& g)
{
    // A multiset, because different vertices may carry the same sequence. Vertices are listed
    // besides the edges so that isolated ones count too.
    std::multiset<std::string> out;
    for (SeqGraph::Edge e : g.edges())
        out.insert(g[e->source].sequence + ">" + g[e->target].sequence + ":" + std::to_string(g[e].multiplicity) +
                   (g[e].isRef ? "r" : ""));
    for (SeqVertex v : g.vertices())
        out.insert(g[v].sequence);
    return out;
}

// Traced and untraced simplification end in the same graph; the traced one
// dumps every stage under its name.
TEST(SeqGraphSimplify, TracedAndUntracedAgree)
{
    std::mt19937 rng(5);
    int ready = 0;
    for (int t = 0; t < 100; ++t) {
        int32 counter = 0;
        SeqGraph g(5, &counter);
        std::vector<SeqVertex> ref;
        for (int i = 0; i < 6; ++i) {
            ref.push_back(add(g, randomBases(rng, 1 + rng() % 3, "ACG")));
            if (i)
                g.addOrMergeEdge(ref[i - 1], ref[i], SimpleEdge(true, 2));
        }
        for (int b = 0; b < 3; ++b) {
            // from is 0 to 4, so the remainder is taken by 1 to 5 and never by zero; to lies after
            // from and is 5 at most.
            const int from = rng() % 5, to = from + 1 + rng() % (5 - from);
            // Starts with the base of the reference vertex that follows from, so the two branches
            // share a prefix that can be split off.
            SeqVertex mid = add(g, g[ref[from + 1]].sequence.substr(0, 1) + randomBases(rng, rng() % 3, "ACG"));
            g.addOrMergeEdge(ref[from], mid, SimpleEdge(false, 1));
            g.addOrMergeEdge(mid, ref[to], SimpleEdge(false, 1));
        }
        // Each run counts on from the same value in its own counter, so ids spent by one do not
        // shift those of the other.
        int32 counter2 = counter;
        std::unique_ptr<SeqGraph> traced(cloneGraph(g));
        traced->vertexIdCounter = &counter2;
        int untracedStatus = 0, tracedStatus = 0;
        const std::string plain = errorOf([&] { untracedStatus = simplifySeqGraph(g, 0, 2); });
        testing::internal::CaptureStderr();
        const std::string withTrace = errorOf([&] { tracedStatus = simplifySeqGraph(*traced, 4, 2); });
        const std::string dumps = testing::internal::GetCapturedStderr();
        EXPECT_EQ(plain, withTrace);
        // Both runs failed with the same text, and a failed run leaves no finished graph to
        // compare.
        if (!plain.empty())
            continue;
        EXPECT_EQ(untracedStatus, tracedStatus);
        EXPECT_EQ(shape(g), shape(*traced)) << t;
        ready += untracedStatus == GraphReady;
        EXPECT_EQ(0u, dumps.find("sequenceGraph.5.1.dot\ndigraph assemblyGraphs {\n"));
        EXPECT_NE(std::string::npos, dumps.find("sequenceGraph.5.1_simplifyGraph.0.2.tails.dot\n"));
        EXPECT_NE(std::string::npos, dumps.find("sequenceGraph.5.5.final.dot\n"));
    }
    // Guards the comparison: more than half of the graphs must reach the ready state, or the loop
    // would mostly compare failures.
    EXPECT_GT(ready, 50);
}

// The added vertex makes the graph differ after each pass, so a check for an unchanged graph can't
// end the loop and the pass limit has to.
bool neverSettles(SeqGraph& g, int, const std::string&, bool)
{
    add(g, "A");  // a new vertex every pass
    return true;
}

TEST(SeqGraphSimplify, PassesAndTheEndlessGraph)
{
    int32 counter = 0;
    SeqGraph g(7, &counter);
    add(g, "A");
    simplifyGraph(false, g, "", 1, countingPass);
    EXPECT_EQ(1, passesRun);  // maxPasses 1: one pass after the zipping
    simplifyGraph(false, g, "", 0, countingPass);
    EXPECT_EQ(1, passesRun);
    EXPECT_EQ("Infinite loop detected in simplification routines for kmer graph 7",
              errorOf([&] { simplifyGraph(false, g, "", 2147483647, neverSettles); }));

    ScratchDir dir;
    const std::string prefix = dir.path("sequenceGraph.7.1_");
    testing::internal::CaptureStderr();
    EXPECT_EQ("Infinite loop detected in simplification routines for kmer graph 7",
              errorOf([&] { simplifyGraph(true, g, prefix, 2147483647, neverSettles); }));
    // Ends the capture and drops its text; a capture must be closed before the next one starts.
    testing::internal::GetCapturedStderr();
    const std::string written = readWhole(prefix + "debugMeMark.dot");
    EXPECT_EQ(0u, written.find("digraph assemblyGraphs {\n"));
    // A second run never overwrites the first file.
    testing::internal::CaptureStderr();
    errorOf([&] { simplifyGraph(true, g, prefix, 2147483647, neverSettles); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(written, readWhole(prefix + "debugMeMark.dot"));
    EXPECT_NE("", readWhole(prefix + "debugMeMark.dot.1"));
}

TEST(SeqGraphSimplify, CloneAndSameGraph)
{
    int32 counter = 0;
    SeqGraph g(5, &counter);
    SeqVertex a = add(g, "AC"), b = add(g, "GT");
    g.addOrMergeEdge(a, b, SimpleEdge(true, 3));
    const int32 before = counter;
    std::unique_ptr<SeqGraph> copy(cloneGraph(g));
    // Cloning copies the ids and draws no new ones.
    EXPECT_EQ(before, counter);
    EXPECT_TRUE(sameGraph(*copy, g));
    g[g.firstEdge()].multiplicity = 4;
    EXPECT_FALSE(sameGraph(*copy, g));
    // Put back first, so that the extra vertex is the only difference in the next check.
    g[g.firstEdge()].multiplicity = 3;
    add(g, "T");
    EXPECT_FALSE(sameGraph(*copy, g));
    SeqGraph e1(5, &counter), e2(5, &counter), e3(6, &counter);
    EXPECT_TRUE(sameGraph(e1, e2));
    // Both graphs are empty, so the k-mer size alone, 5 against 6, makes them differ.
    EXPECT_FALSE(sameGraph(e1, e3));
}

}  // namespace
