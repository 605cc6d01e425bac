/*
 * Holds the explicit instantiations that the header declares extern, so other sources need not
 * generate them, and builds edge and vertex texts.
 */
#include "algo/assembler/seqgraph.h"

template class GRAPH::DirectedGraph<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>;
template class GRAPH::SeqBaseGraph<GRAPH::SeqStringVertex, GRAPH::SimpleEdge>;

namespace GRAPH {

std::string SimpleEdge::label() const
{
    return std::to_string(multiplicity);
}

std::string seqVertexName(const SeqGraph& g, SeqGraph::Vertex v)
{
    return "SV_" + std::to_string(g[v].id) + "_" + g[v].sequence;
}

}  // namespace GRAPH
