#ifndef ALGO_ASSEMBLER_DANGLINGENDRECOVERY_H
#define ALGO_ASSEMBLER_DANGLINGENDRECOVERY_H

// Dangling-end recovery on a pruned, acyclic k-mer graph: a branch that
// leaves the reference side and never comes back (a tail: a vertex without
// out-edges) or starts off it and joins later (a head: a vertex without
// in-edges) is aligned to the stretch of reference beside it and, when the
// alignment is simple enough, reconnected by one new non-reference edge, so
// that paths through the branch run from the reference source to the sink.
// A head may first be lengthened by new k-mer vertices whose bases the
// k-mer table keeps. Recovery only adds edges and vertices (and moves one
// edge per head extension); it never removes a vertex. One object serves
// one graph on one thread; its aligner's scratch is reused by every branch.

#include <string>
#include <vector>

#include "algo/assembler/kmerfactory.h"
#include "algo/assembler/kmergraph.h"
#include "algo/pairhmm/sw/swpairwise.h"

namespace GRAPH {

// The working record of one recovery attempt.
struct DanglingAlignment {
    std::vector<SeqKmerGraph::Vertex> branchPath;     // element 0 meets the reference side
    std::vector<SeqKmerGraph::Vertex> referencePath;  // from the same vertex
    std::string branchBases;
    std::string referenceBases;
    Cigar cigar;  // branchBases against referenceBases
};

class DanglingEndRecovery {
public:
    // Mismatches tolerated in a head's first aligned block; 0 or below: one
    // per k-mer of the block (at least one).
    int32 headMismatchLimit = -1;
    KMerFactory* factory;  // not owned; head extensions add k-mers
    SeqKmerGraph* graph;   // not owned

    DanglingEndRecovery(KMerFactory* factory_, SeqKmerGraph* graph_) : factory(factory_), graph(graph_) {}

    void recoverDanglingTails(int pruneFactor, int minDanglingLength);
    void recoverDanglingHeads(int pruneFactor, int minDanglingLength);
    int recoverDanglingTail(SeqKmerGraph::Vertex v, int pruneFactor, int minDanglingLength);
    int recoverDanglingHead(SeqKmerGraph::Vertex v, int pruneFactor, int minDanglingLength);
    bool alignDanglingTail(SeqKmerGraph::Vertex v, int pruneFactor, int minDanglingLength, DanglingAlignment& a);
    bool alignDanglingHead(SeqKmerGraph::Vertex v, int pruneFactor, int minDanglingLength, DanglingAlignment& a);
    int joinDanglingTail(DanglingAlignment& a);
    int joinDanglingHead(DanglingAlignment& a);
    bool extendHeadPath(DanglingAlignment& a, int n);

    // The branch walks. A vertex met twice ends a walk as a dead end, so a
    // cycle the caller missed cannot hold the walk forever.
    bool walkUpFromTail(SeqKmerGraph::Vertex v, int pruneFactor, std::vector<SeqKmerGraph::Vertex>& path);
    bool walkDownFromHead(SeqKmerGraph::Vertex v, int pruneFactor, std::vector<SeqKmerGraph::Vertex>& path);

private:
    // From v along single edges, up (against the edges, while the vertex
    // has one in-edge and at most one out-edge) or down (with them, until a
    // reference vertex or a fork), collecting the vertices after the last
    // edge lighter than pruneFactor; the end vertex is pushed last and
    // returned, or null (and no path) when the walk meets a vertex twice.
    SeqKmerGraph::Vertex walkBranch(SeqKmerGraph::Vertex v, int pruneFactor, bool up,
                                    std::vector<SeqKmerGraph::Vertex>& path);
    // The bases of both paths (by their last bases for a tail, first for a
    // head) and their alignment.
    void align(DanglingAlignment& a, bool tail);
    // Marks v visited in the current walk; false when it already was.
    bool visit(SeqKmerGraph::Vertex v) { return v->index == walk_ ? false : (v->index = walk_, true); }
    void startWalk() { ++walk_; }

    SMITHWATERMAN::SWPairwiseAlignment aligner_{SMITHWATERMAN::GAPPED_START};
    // Walk stamps live far above the 0 and 1 that other graph operations
    // leave in the vertices' index words.
    uint64 walk_ = uint64(1) << 62;
};

// The alignments a join accepts: 1 to 3 elements, the last (tails) or the
// first (heads) an M.
bool acceptsTailCigar(const Cigar& cigar);
bool acceptsHeadCigar(const Cigar& cigar);

// The last base of each vertex's k-mer.
void tailPathBases(const SeqKmerGraph& g, const std::vector<SeqKmerGraph::Vertex>& path, std::string& out);
// The last base for a vertex with in-edges, else its whole k-mer reversed:
// head strings read backwards from the joining vertex.
void headPathBases(const SeqKmerGraph& g, const std::vector<SeqKmerGraph::Vertex>& path, std::string& out);

// The first edge source -> target, or a new one made like proto.
SeqKmerGraph::Edge addKmerEdgeIfAbsent(SeqKmerGraph& g, SeqKmerGraph::Vertex source, SeqKmerGraph::Vertex target,
                                       const MultiSampleEdge& proto);

}  // namespace GRAPH

#endif
