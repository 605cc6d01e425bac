#ifndef ALGO_ASSEMBLER_SEQGRAPH_H
#define ALGO_ASSEMBLER_SEQGRAPH_H

// The sequence graph of local assembly: vertices carry the bases they add
// to a path, edges count the sequence passes that support them. Made from a
// k-mer graph, then cleaned and simplified, then read for haplotypes.
// `SimpleEdge` is also the base of the k-mer graph's edge.

#include <string>

#include "algo/assembler/directedgraph.h"
#include "base/types.h"

namespace GRAPH {

class SimpleEdge {
public:
    int32 multiplicity = 0;  // supporting passes; counts add up when edges merge
    bool isRef = false;

    SimpleEdge() = default;
    SimpleEdge(bool isRef_, int multiplicity_) : multiplicity(multiplicity_), isRef(isRef_) {}
    virtual ~SimpleEdge() = default;
    SimpleEdge(const SimpleEdge&) = default;
    SimpleEdge& operator=(const SimpleEdge&) = default;

    // The multiplicity in decimal.
    virtual std::string label() const;
};

struct SeqStringVertex {
    std::string sequence;  // the bases the vertex adds to a path
    char mark = 0;         // marker copied from a k-mer vertex; 0 for none
    bool onRef = false;    // a reference edge enters or leaves it
    int32 id = -1;         // from the assembler's vertex-id counter
};

typedef SeqBaseGraph<SeqStringVertex, SimpleEdge> SeqGraph;

// "SV_<id>_<sequence>", the name of a sequence-graph vertex in messages and
// dot output.
std::string seqVertexName(const SeqGraph& g, SeqGraph::Vertex v);

}  // namespace GRAPH

extern template class GRAPH::DirectedGraph<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>;
extern template class GRAPH::SeqBaseGraph<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>;

#endif
