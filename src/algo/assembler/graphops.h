#ifndef ALGO_ASSEMBLER_GRAPHOPS_H
#define ALGO_ASSEMBLER_GRAPHOPS_H

// Whole-graph operations applied between building an assembly graph and
// reading haplotypes from it: the cycle test, pruning of weakly supported
// chains, removal of isolated vertices, trimming of non-reference ends,
// removal of everything off the source-to-sink paths, and the check that a
// sequence graph's reference path spells the reference haplotype. They keep
// no state; the graph's own colour and index words are their scratch marks.
// Every walk is iterative (pool threads have small stacks, and chains in
// deep regions are long). Defined for the k-mer graph and the sequence
// graph; failures are std::runtime_error.

#include <string>

#include "algo/assembler/kmergraph.h"
#include "algo/assembler/seqgraph.h"

class Haplotype;

namespace GRAPH {

// True when the graph holds a directed cycle (a self-loop is one).
template <class G>
bool hasCycle(const G& g);

// Removes the edges of every chain none of whose edges is a reference edge
// or weighs pruneFactor or more, then the isolated vertices. A pruneFactor
// below 1 changes nothing.
void pruneLowWeightChains(int pruneFactor, SeqKmerGraph& g);

// Removes isolated vertices other than the reference source.
template <class G>
void removeSingletonOrphanVertices(G& g);

// Removes the non-reference edges behind the reference source and beyond
// the reference sink, then the isolated vertices; without both ends nothing.
template <class G>
void trimNonReferenceEnds(G& g);

// Keeps only the vertices reachable from the reference source that reach
// the reference sink; throws "must have ref source and sink" without them.
template <class G>
void removeOffReferenceVertices(G& g);

// Throws unless the reference path, from source to sink along the first
// reference out-edge of each vertex, begins with the reference haplotype.
void checkReferencePath(const SeqGraph& g, const Haplotype& ref);

// "SeqBaseGraph_kmerSize=<k>_", the graph's name in messages.
std::string graphName(int kmerSize);

}  // namespace GRAPH

#endif
