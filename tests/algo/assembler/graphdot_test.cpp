/*
 * Pins the Graphviz text that writeGraphDot and dumpGraph produce for k-mer graphs and sequence
 * graphs. Two tests build tiny graphs by hand and compare the text, so a change in edge order,
 * names, labels or styling shows up as a string difference. The last one writes graphs built from
 * random reads to a scratch directory and counts their nodes and edges with outside parsers, so it
 * needs dot, python3, networkx and pydot.
 */
#include "algo/assembler/graphdot.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <sstream>
#include <string>

#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/assemblertestutil.h"

namespace {

using GRAPH::MultiSampleEdge;
using GRAPH::SeqGraph;
using GRAPH::SeqKmerGraph;
using GRAPH::SimpleEdge;

// Edges of weight 2, 3 and 0 are written with a limit of 2: the first is dotted grey, the other
// two are plain, so a zero weight is not dotted. The reference edge a to b gets a second, red
// line. Vertex a, with no incoming edge, shows its whole k-mer ACGT, the others their last base
// plus any mark, as in T+.
TEST(GraphDot, KmerGraphText)
{
    const std::string bases = "ACGTTG";
    KMerFactory table;
    int32 counter = 3;
    SeqKmerGraph g(4, &counter, 1);
    SeqKmerGraph::Vertex a = g.addKmerVertex(table.kmer(table.findOrAdd(bases.c_str(), 4, 1)), 0);
    SeqKmerGraph::Vertex b = g.addKmerVertex(table.kmer(table.findOrAdd(bases.c_str() + 1, 4, 2)), 1);
    SeqKmerGraph::Vertex c = g.addKmerVertex(table.kmer(table.findOrAdd(bases.c_str() + 2, 4, 3)), 2);
    g[b].mark = '+';
    g.addEdge(a, b, MultiSampleEdge(true, 2, 1));
    g.addEdge(b, c, MultiSampleEdge(false, 3, 1));
    g.addEdge(a, c, MultiSampleEdge(false, 0, 1));
    std::ostringstream os;
    GRAPH::writeGraphDot(g, os, 2, true);
    EXPECT_EQ("digraph assemblyGraphs {\n"
              "\tMV_3_ACGT -> MV_4_CGTT [style=dotted,color=grey,label=\"2/2\"];\n"
              "\tMV_3_ACGT -> MV_4_CGTT [color=red];\n"
              "\tMV_4_CGTT -> MV_5_GTTG [label=\"3/3\"];\n"
              "\tMV_3_ACGT -> MV_5_GTTG [label=\"0/0\"];\n"
              "\tMV_3_ACGT [label=\"ACGT\",shape=box]\n"
              "\tMV_4_CGTT [label=\"T+\",shape=box]\n"
              "\tMV_5_GTTG [label=\"G\",shape=box]\n"
              "}\n",
              os.str());
    std::ostringstream bare;
    GRAPH::writeGraphDot(g, bare, 0, false);
    EXPECT_EQ(std::string::npos, bare.str().find("digraph"));
    EXPECT_EQ(std::string::npos, bare.str().find("dotted"));
}

TEST(GraphDot, SequenceGraphTextAndDumps)
{
    int32 counter = 0;
    SeqGraph empty(3, &counter);
    std::ostringstream e;
    EXPECT_EQ(&e, &GRAPH::writeGraphDot(empty, e, 2, true));
    EXPECT_EQ("digraph assemblyGraphs {\n}\n", e.str());

    SeqGraph g(3, &counter);
    SeqGraph::Vertex a = g.addVertex(), b = g.addVertex();
    // The last field is the id that ends up in the names SV_7 and SV_8; the second is the mark
    // that turns label T into T+.
    g[a] = {"ACG", 0, false, 7};
    g[b] = {"T", '+', false, 8};
    g.addOrMergeEdge(a, b, SimpleEdge(false, 1));
    std::ostringstream os;
    GRAPH::writeGraphDot(g, os, 1, true);
    EXPECT_EQ("digraph assemblyGraphs {\n"
              "\tSV_7_ACG -> SV_8_T [style=dotted,color=grey,label=\"1\"];\n"
              "\tSV_7_ACG [label=\"ACG\",shape=box]\n"
              "\tSV_8_T [label=\"T+\",shape=box]\n"
              "}\n",
              os.str());

    // At level 3 dumpGraph stays silent; at level 4 it prints the name, a newline and the text
    // writeGraphDot gives for limit 1.
    testing::internal::CaptureStderr();
    GRAPH::dumpGraph(g, "stage.dot", 3, 1);
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    testing::internal::CaptureStderr();
    GRAPH::dumpGraph(g, "stage.dot", 4, 1);
    EXPECT_EQ("stage.dot\n" + os.str(), testing::internal::GetCapturedStderr());
}

// Dumps of threaded graphs read back with graphviz and with networkx's
// pydot reader: every vertex a node, every edge and every red repeat an edge.
TEST(GraphDot, DumpsParseWithGraphvizAndPydot)
{
    std::mt19937 rng(4);
    ScratchDir dir;
    std::string script = "import sys\nfrom networkx.drawing import nx_pydot\n"
                         "for path in sys.argv[1:]:\n"
                         "    g = nx_pydot.read_dot(path)\n"
                         "    print(g.number_of_nodes(), g.number_of_edges())\n";
    writeWhole(dir.path("read.py"), script);
    std::string expected, files;
    for (int i = 0; i < 3; ++i) {
        const std::string ref = randomBases(rng, 60);
        std::vector<std::string> reads;
        GRAPH::ReadSequenceList list;
        list.push("ref", "S", ref.c_str(), 0, static_cast<int>(ref.size()), 1, true);
        for (int r = 0; r < 8; ++r) {
            // Starts run from 0 to 29, so a read has its full 30 bases inside the 60 of ref, as
            // the length passed to list.push requires.
            std::string s = ref.substr(rng() % 30, 30);
            s[rng() % 30] = "ACGT"[rng() % 4];
            reads.push_back(s);
        }
        // The pushes wait until reads is full, because a growing vector may move its strings and
        // invalidate a c_str() pointer handed out earlier.
        for (const std::string& s : reads)
            list.push("read", "S", s.c_str(), 0, 30, 1, false);
        KMerFactory table;
        GRAPH::ReadSequenceKmerGraphBuilder builder(7, &table, &list, false, 1, true);
        int32 counter = 0;
        std::unique_ptr<SeqKmerGraph> g(builder.buildReadThreadingGraph(&counter, 0));
        ASSERT_TRUE(g);
        int32 seqCounter = 0;
        std::unique_ptr<SeqGraph> sg(g->makeSequenceGraph(&seqCounter));
        for (int kind = 0; kind < 2; ++kind) {
            std::ostringstream os;
            size_t refEdges = 0, edges = kind ? sg->edgeCount() : g->edgeCount();
            if (kind) {
                GRAPH::writeGraphDot(*sg, os, 2, true);
                for (SeqGraph::Edge e : sg->edges())
                    refEdges += (*sg)[e].isRef;
            } else {
                GRAPH::writeGraphDot(*g, os, 2, true);
                for (SeqKmerGraph::Edge e : g->edges())
                    refEdges += (*g)[e].isRef;
            }
            const std::string path = dir.path("g" + std::to_string(i) + "_" + std::to_string(kind) + ".dot");
            writeWhole(path, os.str());
            files += " " + path;
            // A reference edge is written twice, so it counts double: 3 edges with 1 on the
            // reference, as in KmerGraphText, read back as 4.
            expected += std::to_string(kind ? sg->vertexCount() : g->vertexCount()) + " " +
                        std::to_string(edges + refEdges) + "\n";
            int status = -1;
            runCommand("dot -Tsvg " + path + " -o " + path + ".svg 2>&1", &status);
            EXPECT_EQ(0, status) << os.str();
        }
    }
    int status = -1;
    // One Python run takes the six files in the order written and prints one line for each, which
    // is the order expected was built in.
    EXPECT_EQ(expected, runCommand("/usr/bin/python3 " + dir.path("read.py") + files, &status));
    EXPECT_EQ(0, status);
}

}  // namespace
