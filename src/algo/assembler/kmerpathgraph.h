#ifndef ALGO_ASSEMBLER_KMERPATHGRAPH_H
#define ALGO_ASSEMBLER_KMERPATHGRAPH_H

// The k-mer path graph of the multi-k-mer assembler: the compact form of a
// pruned k-mer graph in which only the k-mers where the graph branches,
// starts, ends, or where the reference begins and ends are vertices, and
// every unbranched chain between two of them is one path carrying the
// chain's bases. Each vertex keeps where its k-mer occurs in the reference
// and in the reads; `fixupKmerPathGraph` (kmerpathfixup.h) uses those
// occurrences to raise the k-mer size by one without threading the reads
// again, and `collectPathCover` reads candidate haplotypes from the final
// graph. Vertices and paths are numbered in creation order, which every
// walk and dump follows. Occurrences point at records of the region's
// sequence list, which must outlive the graph. The graph owns its paths'
// bases; `reset` keeps every vector's storage (vertex path lists, path
// strings and occurrence lists included) for the next k-mer size, so an
// assembler alternating two graphs stops allocating after the first steps.
// All walks are iterative. One thread uses a graph at a time.

#include <cstdio>
#include <string>
#include <vector>

#include "algo/assembler/bestpaths.h"
#include "algo/assembler/readsequencelist.h"
#include "base/types.h"

namespace GRAPH {

struct Occurrence {
    const ReadSequence* seq;
    int32 pos;  // first base of the k-mer in seq->bases
};

struct OccurrenceList {
    int32 length = 0;  // the k-mer size of the occurrences
    std::vector<Occurrence> occurrences;
};

struct KmerVertex {
    std::vector<int32> inPaths;
    std::vector<int32> outPaths;
    int32 refOccurrences = -1;
    int32 readOccurrences = -1;
    uint32 isRef : 1;
    uint32 not_valid : 1;
    uint32 refStart : 1;
    uint32 refEnd : 1;
    uint32 visitState : 3;  // 0 unvisited, 1 in progress, 2 done
    int32 refidx : 16;      // reference position, kept to 16 bits; -1 unset

    KmerVertex() : isRef(0), not_valid(0), refStart(0), refEnd(0), visitState(0), refidx(-1) {}
};

struct KmerPath {
    std::string seq;  // from the start k-mer's first base to the end k-mer's last
    int32 start_kmer_id = -1;
    int32 end_kmer_id = -1;
    uint32 isRef : 1;
    uint32 not_valid : 1;
    uint32 isLoopEdge : 1;

    KmerPath() : isRef(0), not_valid(0), isLoopEdge(0) {}
};

// The low 16 bits of a position, as the vertices keep it.
inline int32 wrapRefidx(int32 pos)
{
    return static_cast<int16_t>(static_cast<uint16_t>(pos));
}

class KmerPathGraph {
public:
    int32 k = 0;
    int32 ref_source = -1;
    int32 ref_sink = -1;
    std::vector<KmerVertex> kmers;
    std::vector<KmerPath> paths;
    std::vector<OccurrenceList> occurrenceLists;
    int32 freeOccurrenceList = -1;

    KmerPathGraph() = default;
    virtual ~KmerPathGraph() = default;
    KmerPathGraph(const KmerPathGraph&) = delete;
    KmerPathGraph& operator=(const KmerPathGraph&) = delete;

    // Empty, size 0, no reference ends, no occurrence lists.
    void init();
    // Drops every vertex and path (keeping their storage), frees every
    // occurrence list and reserves room for the next size.
    void reset(int kmerSize, int kmerCapacity, int pathCapacity);
    // A free list (the highest freed index first) or a new one, emptied.
    int newOccurrenceList(int length);
    int addKmer();
    // Takes over seq (left empty); the id joins the end vertices' lists.
    void addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef);
    // refidx of every reference k-mer from its first reference occurrence;
    // refStart / refEnd on the reference ends that occur once.
    // Both reference ends are set and name valid vertices.
    bool hasReferenceEnds() const;
    void set_refidx_start_end();

    // Marks the paths closing a cycle (isLoopEdge); true when there is one.
    bool hasLoop();
    // True when a non-reference path rejoining the reference adds a number
    // of bases that differs from the reference distance by more than
    // tolerance. Propagates positions to off-reference vertices.
    bool hasLongIndel(int tolerance);
    // Joins the two paths through every vertex with one in-path and one
    // out-path, the reference ends excepted.
    void mergeSimpleVertices();
    // The smallest size that can still change the graph's shape, at most
    // maxKmerSize; k when some vertex both merges and branches.
    int nextTopologyChange(int maxKmerSize) const;
    // The graph as text, then the consistency check of its path lists on
    // standard error.
    void dump(FILE* out) const;

    // Replaces `out` with walks from every source vertex to a sink that
    // together use every reachable path; with `trace` each finished vertex
    // prints its records to standard error. A vertex still in progress (a
    // cycle) is a dead end.
    void collectPathCover(std::vector<HaplotypeInfo>& out, bool trace);

    // Number of valid vertices and paths.
    int validKmerCount() const;
    int validPathCount() const;

private:
    // Storage of dropped vertices' path lists and paths' bases, reused by
    // addKmer and takeString.
    std::vector<std::vector<int32>> spareLists_;
    std::vector<std::string> spareStrings_;
    // Per-vertex records of the path cover and the walk's stack.
    std::vector<std::vector<HaplotypeInfo>> coverLists_;

public:
    // An empty string that may hold storage of a dropped path.
    std::string takeString();
};

}  // namespace GRAPH

#endif
