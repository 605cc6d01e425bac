/*
 * Tests how sequences are threaded into a k-mer graph. Random repeat-free reads are built into a
 * graph and compared, as text, with the output of an external model fed the same sequences; small
 * hand-made inputs then cover short reads, repeats, sample grouping, trace dumps and error
 * messages. A test pushes sequences into a list, hands the list and a k-mer table to a builder,
 * and inspects the graph it returns. Push order matters, since it fixes sample order, vertex ids
 * and what is already in the graph when the reference arrives.
 */
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/assembler/assemblertestutil.h"

namespace {

using GRAPH::ReadSequenceKmerGraphBuilder;
using GRAPH::ReadSequenceList;
using GRAPH::SeqKmerGraph;

// Lists edges in graph order as source>target:label, with r for reference edges. The bases are cut
// at kmerSize explicitly, since the pointer may lead into a longer sequence. The trailing space
// lets a search match a whole label, so "2/1 " does not match a reference edge.
std::string edgeText(const SeqKmerGraph& g)
{
    std::string s;
    for (SeqKmerGraph::Edge e : g.edges())
        s += std::string(g[e->source].kmer->bases, g.kmerSize) + ">" +
             std::string(g[e->target].kmer->bases, g.kmerSize) + ":" + g[e].label() + (g[e].isRef ? "r" : "") + " ";
    return s;
}

// Fails at the first k-mer that was inserted before, leaving seen untouched. A string shorter than
// k passes. Writing p + k <= size avoids the unsigned wrap that size - k would have there.
bool repeatFree(const std::string& s, int k, std::set<std::string>* seen = nullptr)
{
    std::set<std::string> mine;
    for (size_t p = 0; p + k <= s.size(); ++p)
        if (!mine.insert(s.substr(p, k)).second)
            return false;
    if (seen)
        seen->insert(mine.begin(), mine.end());
    return true;
}

// Repeat-free sequences of three samples threaded by the read-threading
// build agree with the networkx de Bruijn model: vertices, edges in order,
// multiplicities with backward reinforcement, per-sample weights, marks and
// reference ends.
TEST(ReadThreading, AgreesWithTheDeBruijnModel)
{
    const char* sampleNames[3] = {"XXX_UNNAMED_XXX", "A", "B"};
    for (unsigned seed = 1; seed <= 12; ++seed) {
        std::mt19937 rng(seed);
        // Seeds 1 to 12 give k = 6, 7, 8, 5, three times over.
        const int k = 5 + seed % 4;
        std::string ref;
        // Redrawn until it is free of repeats: at k = 5 there are 116 windows over 1024 possible
        // k-mers, so a single draw rarely passes.
        do
            ref = randomBases(rng, 120);
        while (!repeatFree(ref, k));
        std::vector<std::string> bases;
        // Entry i describes bases[i]; the two vectors have to grow together.
        struct Spec {
            int sample, count, start, stop;
            bool isRef;
        };
        std::vector<Spec> specs;
        bases.push_back(ref);
        specs.push_back({0, 1, 0, static_cast<int>(ref.size()), true});
        while (bases.size() < 40) {
            // The offset is 1 to 90, so at least 30 reference bases remain and a read has 12 to 51
            // bases, more than the largest k of 8. Offset 0 would begin with the reference's first
            // k-mer.
            const size_t at = 1 + rng() % (ref.size() - 30);
            std::string r = ref.substr(at, 12 + rng() % 40);
            // About half the reads get a substitution, which may draw the base already there. It
            // can also create a repeat, so the checks come after it.
            if (rng() % 2)
                r[rng() % r.size()] = "ACGT"[rng() % 4];
            if (!repeatFree(r, k) || r.substr(0, k) == ref.substr(0, k))
                continue;
            bool refStart = false;
            // Looks for the reference's first k-mer at each position, which keeps that k-mer to
            // the reference alone.
            for (size_t p = 0; p + k <= r.size(); ++p)
                refStart |= r.compare(p, k, ref, 0, k) == 0;
            if (refStart)
                continue;
            // About a third of the reads may skip up to 3 leading bases. At least 9 stay, enough
            // for two k-mers at k = 8.
            const int start = rng() % 3 == 0 ? static_cast<int>(rng() % 4) : 0;
            bases.push_back(r);
            // The read was already added, so the 9th, 18th, 27th and 36th entries get a count of
            // 1000 and make large multiplicities.
            specs.push_back({static_cast<int>(1 + rng() % 2), bases.size() % 9 == 0 ? 1000 : 1, start,
                             static_cast<int>(r.size()), false});
        }
        ReadSequenceList list;
        std::string input = "k " + std::to_string(k) + "\ncap 1\n";
        // The builder groups by sample in order of first sight; give the
        // model the sequences in that grouping.
        std::vector<int> seen;
        for (const Spec& sp : specs)
            if (std::find(seen.begin(), seen.end(), sp.sample) == seen.end())
                seen.push_back(sp.sample);
        for (int s : seen)
            for (size_t i = 0; i < specs.size(); ++i)
                if (specs[i].sample == s)
                    input += "seq " + std::to_string(s) + " " + std::to_string(specs[i].isRef) + " " +
                             std::to_string(specs[i].count) + " " + std::to_string(specs[i].start) + " " +
                             std::to_string(specs[i].stop) + " " + bases[i] + "\n";
        // Pushed in the original, mixed sample order, so the grouping is left to the builder. The
        // vector of bases no longer grows from here on, which keeps these pointers valid.
        for (size_t i = 0; i < specs.size(); ++i)
            list.push("s", sampleNames[specs[i].sample], bases[i].c_str(), specs[i].start, specs[i].stop,
                      specs[i].count, specs[i].isRef);
        KMerFactory table;
        ReadSequenceKmerGraphBuilder builder(k, &table, &list, false, 1, false);
        int32 counter = 0;
        std::unique_ptr<SeqKmerGraph> g(builder.buildReadThreadingGraph(&counter, 0));
        ASSERT_TRUE(g);
        std::map<SeqKmerGraph::Vertex, int> pos;
        std::string mine;
        // Vertices are numbered in iteration order, which must equal their ids; the edge lines
        // below refer to them by that number.
        for (SeqKmerGraph::Vertex v : g->vertices()) {
            const int p = static_cast<int>(pos.size());
            pos[v] = p;
            EXPECT_EQ(p, (*g)[v].id);
            mine += "v " + std::string((*g)[v].kmer->bases, k) + " " + ((*g)[v].mark == '+' ? "+" : "-") + "\n";
        }
        for (SeqKmerGraph::Edge e : g->edges())
            mine += "e " + std::to_string(pos[e->source]) + " " + std::to_string(pos[e->target]) + " " +
                    std::to_string((*g)[e].multiplicity) + " " + std::to_string((*g)[e].isRef) + " " +
                    std::to_string((*g)[e].pruneWeight()) + "\n";
        mine +=
            "source " + std::to_string(pos[g->getRefSource()]) + " sink " + std::to_string(pos[g->getRefSink()]) + "\n";
        // Starts as a failure, so a status that is not filled in cannot pass for success.
        int status = -1;
        const std::string theirs = runGraphModel("threading", input, &status);
        ASSERT_EQ(0, status);
        EXPECT_EQ(theirs, mine) << "seed " << seed;
        EXPECT_TRUE(builder.built);
        EXPECT_EQ(g->refSourceKmerId, builder.refSourceKmerId);
    }
}

// Keeps a build's inputs and results together. Members are destroyed in reverse order, so graph
// and builder go before the table and list whose addresses the builder was given.
struct Threaded {
    ReadSequenceList list;
    KMerFactory table;
    int32 counter = 0;
    std::unique_ptr<ReadSequenceKmerGraphBuilder> builder;
    std::unique_ptr<SeqKmerGraph> graph;
    // If the build throws, reset is not reached and graph stays null, which the error tests rely
    // on. The counter belongs to the fixture and carries over between builds.
    void build(int k, bool multi, bool allowRefNonUnique = false, int trace = 0)
    {
        builder.reset(new ReadSequenceKmerGraphBuilder(k, &table, &list, false, 1, allowRefNonUnique));
        graph.reset(multi ? builder->buildMultiKmerGraph(&counter, trace)
                          : builder->buildReadThreadingGraph(&counter, trace));
    }
};

TEST(ReadThreading, SpecifiedCases)
{
    const char* sample = "S";
    {
        // A reference of exactly k bases: one vertex, both ends.
        Threaded t;
        t.list.push("ref", sample, "ACGTA", 0, 5, 1, true);
        t.build(5, false);
        ASSERT_TRUE(t.graph);
        EXPECT_EQ(1u, t.graph->vertexCount());
        EXPECT_EQ(t.graph->firstVertex(), t.graph->getRefSource());
        EXPECT_EQ(t.graph->firstVertex(), t.graph->getRefSink());
    }
    {
        // Reads of k - 1 and k bases: the first is not prepared, the second
        // prepared but not threaded (its only k-mer is its last).
        Threaded t;
        t.list.push("ref", sample, "ACGTACCA", 0, 8, 1, true);
        t.list.push("short", sample, "GGGG", 0, 4, 1, false);
        t.list.push("exact", sample, "TTTTT", 0, 5, 1, false);
        t.build(5, false);
        // One sample with two prepared sequences, the reference and the read of k bases. The 4
        // vertices are the reference's own, 8 - 5 + 1, so neither read added one.
        ASSERT_EQ(1u, t.builder->samples.size());
        EXPECT_EQ(2u, t.builder->samples[0].seqs.size());
        EXPECT_EQ(4u, t.graph->vertexCount());
    }
    {
        // A read equal to the reference adds counts only.
        Threaded t;
        t.list.push("ref", sample, "ACGTACCA", 0, 8, 1, true);
        t.list.push("read", sample, "ACGTACCA", 0, 8, 1, false);
        t.build(4, false);
        EXPECT_EQ(5u, t.graph->vertexCount());
        // The reference and the read give 1 each to the 4 edges, hence 2/2, and the reference mark
        // stays.
        EXPECT_EQ("ACGT>CGTA:2/2r CGTA>GTAC:2/2r GTAC>TACC:2/2r TACC>ACCA:2/2r ", edgeText(*t.graph));
    }
    {
        // A repeated reference k-mer: no read-threading graph unless allowed.
        Threaded t;
        t.list.push("ref", sample, "ACGTTACGTG", 0, 10, 1, true);
        t.build(4, false);
        EXPECT_FALSE(t.graph);
        // The build gives up before samples are recorded, so the caller can tell from either the
        // null graph or the empty list.
        EXPECT_TRUE(t.builder->samples.empty());
        Threaded allowed;
        allowed.list.push("ref", sample, "ACGTTACGTG", 0, 10, 1, true);
        allowed.build(4, false, true);
        ASSERT_TRUE(allowed.graph);
        EXPECT_EQ(7u, allowed.graph->vertexCount());  // the repeated k-mer gets two vertices
        // The multi-k-mer build returns to the vertex of the first visit.
        Threaded multi;
        multi.list.push("ref", sample, "ACGTTACGTG", 0, 10, 1, true);
        multi.build(4, true);
        ASSERT_TRUE(multi.graph);
        EXPECT_EQ(6u, multi.graph->vertexCount());
        // Of the 7 k-mers 6 are distinct. The path comes back to ACGT, which therefore has two
        // outgoing edges, to CGTT and to CGTG.
        EXPECT_EQ("ACGT>CGTT:1/1r CGTT>GTTA:1/1r GTTA>TTAC:1/1r TTAC>TACG:1/1r TACG>ACGT:1/1r ACGT>CGTG:1/1r ",
                  edgeText(*multi.graph));
    }
    {
        // Equal sample names under different pointers are two samples,
        // committed apart: each contributes 1 to the read's edges.
        std::string a = "S", b = "S";
        // Two string objects hold equal text at different addresses; two equal literals might
        // share one.
        Threaded two, one;
        for (Threaded* t : {&two, &one}) {
            t->list.push("ref", "R", "ACGTACCA", 0, 8, 1, true);
            t->list.push("r1", a.c_str(), "GGCATGCA", 0, 8, 1, false);
            t->list.push("r2", t == &two ? b.c_str() : a.c_str(), "GGCATGCA", 0, 8, 1, false);
            t->build(4, false);
        }
        EXPECT_EQ(3u, two.builder->samples.size());
        EXPECT_EQ(2u, one.builder->samples.size());
        // The total is 2 in both graphs. The second number is 1 when the reads are committed as
        // two samples and 2 when they are counted together.
        EXPECT_NE(std::string::npos, edgeText(*two.graph).find("GGCA>GCAT:2/1 "));
        EXPECT_NE(std::string::npos, edgeText(*one.graph).find("GGCA>GCAT:2/2 "));
    }
}

TEST(ReadThreading, TraceNamesEachDump)
{
    Threaded t;
    std::string sample = "NA1";
    t.list.push("ref", sample.c_str(), "ACGTACCA", 0, 8, 1, true);
    // The null sample shows up as an empty name, hence the two dots in the second dump's title,
    // and the start of 1 appears in _1_8.
    t.list.push("read7", nullptr, "ACGTACGA", 1, 8, 1, false);
    testing::internal::CaptureStderr();
    t.build(4, false, false, 0x20);
    const std::string err = testing::internal::GetCapturedStderr();
    // Position 0 also proves that nothing is written ahead of the first dump. The titles carry k,
    // the dump number, sample, sequence name and its start and stop.
    EXPECT_EQ(0u, err.find("threading_4.0.NA1.ref_0_8.dot\ndigraph assemblyGraphs {\n"));
    EXPECT_NE(std::string::npos, err.find("}\nthreading_4.1..read7_1_8.dot\ndigraph assemblyGraphs {\n"));
    EXPECT_EQ(2, t.builder->dumpCounter);
}

TEST(ReadThreading, InternalErrors)
{
    KMerFactory table;
    ReadSequenceList list;
    const char* sample = "S";
    auto text = [](const std::function<void()>& f) { return errorOf(f); };
    EXPECT_EQ("bad minkKmerSize", text([&] { ReadSequenceKmerGraphBuilder b(0, &table, &list, false, 1, false); }));
    {
        Threaded t;
        t.list.push("ref", sample, "ACGTACCA", 0, 8, 1, true);
        t.list.push("ref2", sample, "TTGCATGG", 0, 8, 1, true);
        // The first reference has 8 - 4 + 1 = 5 vertices, ids 0 to 4, so the second one begins at
        // id 5 with TTGC.
        EXPECT_EQ("Found two refSources! prev: 0, new: 5 MV_5_TTGC", text([&] { t.build(4, false); }));
        EXPECT_FALSE(t.graph);
    }
    {
        // A read makes ACGT unique before the reference reaches it from GACG.
        Threaded t;
        // Pushed first, the read takes ids 0 to 5 with ACGT as 4. The reference then adds GGGG,
        // GGGA, GGAC and GACG as 6 to 9 before it meets ACGT, which gives the ids in the message.
        t.list.push("read", sample, "TTTTACGTA", 0, 9, 1, false);
        t.list.push("ref", sample, "GGGGACGTA", 0, 9, 1, true);
        EXPECT_EQ("unique vertex merged into the reference graph MV_9_GACG -> MV_4_ACGT",
                  text([&] { t.build(4, false); }));
        EXPECT_FALSE(t.graph);
    }
}

}  // namespace
