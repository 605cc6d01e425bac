#ifndef ALGO_ASSEMBLER_GRAPHDOT_H
#define ALGO_ASSEMBLER_GRAPHDOT_H

// Graphviz dot text of the assembly graphs, for traced regions: the k-mer
// graph and the sequence graph at the stages of an assembly, and the k-mer
// graph after every sequence that threading adds. Nothing downstream reads
// it. Edges of multiplicity 1 .. pruneFactor are dotted grey, reference
// edges are repeated in red, and nodes carry their marks ('+' on unique
// k-mers).

#include <ostream>
#include <string>

#include "algo/assembler/kmergraph.h"
#include "algo/assembler/seqgraph.h"

namespace GRAPH {

void writeGraphDot(const SeqKmerGraph& graph, std::ostream& os, int pruneFactor, bool withHeader);
std::ostream& writeGraphDot(const SeqGraph& graph, std::ostream& os, int pruneFactor, bool withHeader);

// With bit 4 of the trace mask: the name and a newline, then the graph with
// its header, to standard error. The assemblers' dump members forward here.
void dumpGraph(const SeqKmerGraph& graph, const std::string& name, int traceMask, int pruneFactor);
void dumpGraph(const SeqGraph& graph, const std::string& name, int traceMask, int pruneFactor);

}  // namespace GRAPH

#endif
