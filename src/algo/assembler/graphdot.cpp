/*
 * Renders assembly graphs as Graphviz text. Both graph types run through one template, which takes
 * the node name and node text as callables, so the public overloads differ only in those. The dump
 * path tests the trace mask first, builds the whole text in memory and then sends it to standard
 * error.
 */
#include "algo/assembler/graphdot.h"

#include <iostream>
#include <sstream>

namespace GRAPH {

namespace {

template <class G, class Name, class Text>
void writeDot(const G& g, std::ostream& os, int pruneFactor, bool withHeader, Name name, Text text)
{
    if (withHeader)
        os << "digraph assemblyGraphs {\n";
    for (typename G::Edge e : g.edges()) {
        const std::string from = name(e->source), to = name(e->target);
        const int m = g[e].multiplicity;
        // Multiplicity 0 stays solid: with pruneFactor 2, edges of 1 and 2 are dotted, those of 0
        // and 3 are not.
        os << '\t' << from << " -> " << to << " [" << (m >= 1 && m <= pruneFactor ? "style=dotted,color=grey," : "")
           << "label=\"" << g[e].label() << "\"];\n";
        // A second statement for the same pair draws a parallel red edge, so the label above stays
        // visible.
        if (g[e].isRef)
            os << '\t' << from << " -> " << to << " [color=red];\n";
    }
    for (typename G::Vertex v : g.vertices()) {
        os << '\t' << name(v) << " [label=\"" << text(v);
        if (g[v].mark)
            os << g[v].mark;
        os << "\",shape=box]\n";
    }
    if (withHeader)
        os << "}\n";
}

template <class G>
void dump(const G& g, const std::string& name, int traceMask, int pruneFactor)
{
    if (!(traceMask & 4))
        return;
    // One write, so that a dump stays whole between other output lines.
    std::ostringstream text;
    text << name << '\n';
    writeGraphDot(g, text, pruneFactor, true);
    std::cerr << text.str();
    std::cerr.flush();
}

}  // namespace

void writeGraphDot(const SeqKmerGraph& g, std::ostream& os, int pruneFactor, bool withHeader)
{
    writeDot(
        g, os, pruneFactor, withHeader, [&g](SeqKmerGraph::Vertex v) { return g.kmerVertexName(v); },
        [&g](SeqKmerGraph::Vertex v) { return g.displaySequence(v); });
}

std::ostream& writeGraphDot(const SeqGraph& g, std::ostream& os, int pruneFactor, bool withHeader)
{
    // The explicit return type passes the sequence by reference; a deduced one would copy the
    // string for every vertex.
    writeDot(
        g, os, pruneFactor, withHeader, [&g](SeqGraph::Vertex v) { return seqVertexName(g, v); },
        [&g](SeqGraph::Vertex v) -> const std::string& { return g[v].sequence; });
    return os;
}

void dumpGraph(const SeqKmerGraph& g, const std::string& name, int traceMask, int pruneFactor)
{
    dump(g, name, traceMask, pruneFactor);
}

void dumpGraph(const SeqGraph& g, const std::string& name, int traceMask, int pruneFactor)
{
    dump(g, name, traceMask, pruneFactor);
}

}  // namespace GRAPH
