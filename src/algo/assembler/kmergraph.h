#ifndef ALGO_ASSEMBLER_KMERGRAPH_H
#define ALGO_ASSEMBLER_KMERGRAPH_H

// The k-mer graph (de Bruijn graph) of one active region for one k-mer
// size: vertices are k-mers of the region's k-mer table, an edge joins two
// k-mers that follow each other in the reference or a read, and each edge
// counts its support in total and per sample. Threading fills it, pruning
// and dangling-end recovery edit it, and `makeSequenceGraph` turns it into a
// sequence graph. The graph owns its vertices and edges, not the `Kmer`
// records (the k-mer table's) nor the vertex-id counter (the assembler's).

#include <string>
#include <string_view>

#include "algo/assembler/kmerfactory.h"
#include "algo/assembler/seqgraph.h"

namespace GRAPH {

struct MultiSampleKmerVertex {
    const Kmer* kmer = nullptr;
    char mark = 0;  // '+' for the registered vertex of a unique k-mer
    bool onRef = false;
    int32 id = -1;
    int32 kmerId = -1;
};

// An edge with per-sample support: the counts of the sample being threaded
// gather in sampleCount, and committing the sample keeps the largest
// `singleSampleCapacity` per-sample counts in a min-heap whose smallest
// value is the pruning weight. The heap is never empty (it starts with the
// creation multiplicity) and lives inline up to capacity 1.
class MultiSampleEdge : public SimpleEdge {
public:
    uint64 sampleCount = 0;
    uint64 singleSampleCapacity = 1;

    MultiSampleEdge(bool isRef, int multiplicity, unsigned long singleSampleCapacity);
    // Same flag, multiplicity and capacity; the per-sample history starts
    // over from the multiplicity.
    MultiSampleEdge(const MultiSampleEdge& other);
    MultiSampleEdge& operator=(const MultiSampleEdge& other);
    ~MultiSampleEdge() override;

    // Gives the edge these values and a heap of [multiplicity].
    void reset(bool isRef, int multiplicity, unsigned long singleSampleCapacity);
    void addCount(int count)
    {
        multiplicity += count;
        sampleCount += static_cast<uint64>(static_cast<int64>(count));
    }
    // Closes the current sample: its count joins the heap, which keeps the
    // largest `singleSampleCapacity` values.
    void commitSampleCount();
    uint64 pruneWeight() const { return heap_[0]; }
    // "<multiplicity>/<pruneWeight>".
    std::string label() const override;

    size_t keptCount() const { return heapSize_; }
    uint64 kept(size_t i) const { return heap_[i]; }

private:
    void setHeap(int multiplicity, unsigned long capacity);
    void releaseHeap();

    uint64 inline_[2];
    uint64* heap_ = inline_;
    uint32 heapSize_ = 0;
};

class SeqKmerGraph : public SeqBaseGraph<MultiSampleKmerVertex, MultiSampleEdge> {
public:
    int32 samplesCapacity;       // capacity of the edges makeEdge creates
    int32 refSourceKmerId = -1;  // set when the reference is threaded
    int32 refSinkKmerId = -1;

    SeqKmerGraph(int kmerSize, int32* idCounter, int samplesCapacity, Pools* pools = nullptr);
    ~SeqKmerGraph() override;

    // A new edge the caller owns until it hands it over or deletes it.
    virtual MultiSampleEdge* makeEdge(bool isRef, int multiplicity);

    // Appends the vertex of a k-mer, numbered from the vertex-id counter.
    Vertex addKmerVertex(const Kmer* kmer, int32 kmerId);

    // "MV_<id>_<k-mer>".
    std::string kmerVertexName(Vertex v) const;
    // The whole k-mer for a vertex without in-edges, else its last base.
    std::string_view displaySequence(Vertex v) const;

    // A new sequence graph equal to this one (the caller owns it): one
    // vertex per k-mer vertex in list order, numbered from idCounter, and
    // the edges in list order with multiplicities of parallel edges merged.
    SeqGraph* makeSequenceGraph(int32* idCounter, SeqGraph::Pools* pools = nullptr) const;
};

}  // namespace GRAPH

extern template class GRAPH::DirectedGraph<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>;
extern template class GRAPH::SeqBaseGraph<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>;

#endif
