/*
 * Implements the k-mer graph's edges, which keep the largest per-sample counts in a small heap,
 * and its conversion to a sequence graph. Counting adds to an edge's sampleCount, and
 * commitSampleCount closes a sample by moving that count into the heap. makeSequenceGraph then
 * keeps only the reference flag and multiplicity of each edge and the bases each vertex
 * contributes.
 */
#include "algo/assembler/kmergraph.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <unordered_map>

template class GRAPH::DirectedGraph<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>;
template class GRAPH::SeqBaseGraph<GRAPH::MultiSampleKmerVertex, GRAPH::MultiSampleEdge>;

namespace GRAPH {

namespace {
// A capacity of 0 would start the heap, which opens with one value, already at its limit, and
// commitSampleCount would never reach the size at which it pops.
void checkCapacity(unsigned long capacity)
{
    if (capacity == 0)
        throw std::runtime_error("singleSampleCapacity <= 0");
}
}  // namespace

MultiSampleEdge::MultiSampleEdge(bool isRef_, int multiplicity_, unsigned long capacity)
    : SimpleEdge(isRef_, multiplicity_)
{
    setHeap(multiplicity_, capacity);
}

// A copy takes over capacity and multiplicity but not the committed counts: heap {3, 5} with
// multiplicity 9 becomes {9}.
MultiSampleEdge::MultiSampleEdge(const MultiSampleEdge& other) : SimpleEdge(other)
{
    setHeap(other.multiplicity, other.singleSampleCapacity);
}

MultiSampleEdge& MultiSampleEdge::operator=(const MultiSampleEdge& other)
{
    // Without this test, self-assignment would replace the edge's own heap by its multiplicity.
    if (this != &other)
        reset(other.isRef, other.multiplicity, other.singleSampleCapacity);
    return *this;
}

MultiSampleEdge::~MultiSampleEdge()
{
    releaseHeap();
}

void MultiSampleEdge::releaseHeap()
{
    if (heap_ != inline_)
        free(heap_);
    // Pointing back at the inline array makes a second release harmless.
    heap_ = inline_;
}

// The heap holds at most capacity + 1 values between a push and its pop;
// up to capacity 1 they fit inline.
void MultiSampleEdge::setHeap(int multiplicity_, unsigned long capacity)
{
    checkCapacity(capacity);
    const unsigned long room = capacity + 1;
    uint64* heap = inline_;
    if (room > 2) {
        heap = static_cast<uint64*>(malloc(sizeof(uint64) * room));
        if (!heap)
            throw std::bad_alloc();
    }
    // The old heap is released only after the new one is allocated, so a failed allocation leaves
    // the edge as it was.
    releaseHeap();
    heap_ = heap;
    singleSampleCapacity = capacity;
    heap_[0] = static_cast<uint64>(static_cast<int64>(multiplicity_));
    heapSize_ = 1;
    sampleCount = heap_[0];
}

void MultiSampleEdge::reset(bool isRef_, int multiplicity_, unsigned long capacity)
{
    checkCapacity(capacity);
    // With an unchanged capacity the existing buffer is reused and nothing is allocated.
    if (capacity != singleSampleCapacity)
        setHeap(multiplicity_, capacity);
    heap_[0] = static_cast<uint64>(static_cast<int64>(multiplicity_));
    heapSize_ = 1;
    sampleCount = heap_[0];
    isRef = isRef_;
    multiplicity = multiplicity_;
}

void MultiSampleEdge::commitSampleCount()
{
    heap_[heapSize_++] = sampleCount;
    // std::greater makes this a min-heap, so the pop drops the smallest count and the largest ones
    // stay. With capacity 2, heap {4, 6} and a count of 5, the 4 goes and {5, 6} remains.
    std::push_heap(heap_, heap_ + heapSize_, std::greater<uint64>());
    sampleCount = 0;
    if (heapSize_ == singleSampleCapacity + 1) {
        std::pop_heap(heap_, heap_ + heapSize_, std::greater<uint64>());
        --heapSize_;
    }
}

std::string MultiSampleEdge::label() const
{
    return std::to_string(multiplicity) + "/" + std::to_string(pruneWeight());
}

SeqKmerGraph::SeqKmerGraph(int kmerSize_, int32* idCounter, int capacity, Pools* pools)
    : SeqBaseGraph(kmerSize_, idCounter, pools), samplesCapacity(capacity)
{}

SeqKmerGraph::~SeqKmerGraph() = default;

MultiSampleEdge* SeqKmerGraph::makeEdge(bool isRef_, int multiplicity_)
{
    // A samplesCapacity of 0 is not refused by the graph's constructor but throws here, at the
    // first edge.
    return new MultiSampleEdge(isRef_, multiplicity_, static_cast<unsigned long>(samplesCapacity));
}

SeqKmerGraph::Vertex SeqKmerGraph::addKmerVertex(const Kmer* kmer, int32 kmerId)
{
    MultiSampleKmerVertex d;
    // Only the pointer is stored, so the k-mer table must outlive the graph. `id` comes from the
    // running vertex counter, `kmerId` from the caller.
    d.kmer = kmer;
    d.id = takeVertexId();
    d.kmerId = kmerId;
    return addVertex(d);
}

std::string SeqKmerGraph::kmerVertexName(Vertex v) const
{
    const MultiSampleKmerVertex& d = (*this)[v];
    std::string s = "MV_" + std::to_string(d.id) + "_";
    if (d.kmer)
        s.append(d.kmer->bases, d.kmer->length);
    return s;
}

std::string_view SeqKmerGraph::displaySequence(Vertex v) const
{
    const Kmer* k = (*this)[v].kmer;
    if (!k || k->length == 0)
        return std::string_view();
    // A vertex without incoming edges shows its whole k-mer, any other just its last base, so a
    // path spells its sequence once: ACG, CGT, GTA give ACG + T + A = ACGTA. The view points into
    // the k-mer's bases.
    if (inDegree(v) == 0)
        return std::string_view(k->bases, k->length);
    return std::string_view(k->bases + k->length - 1, 1);
}

SeqGraph* SeqKmerGraph::makeSequenceGraph(int32* idCounter, SeqGraph::Pools* pools) const
{
    std::unique_ptr<SeqGraph> g(new SeqGraph(kmerSize, idCounter, pools));
    std::unordered_map<Vertex, SeqGraph::Vertex> to;
    to.reserve(vertexCount());
    // All vertices are added before the edges, which look up both ends in `to`.
    for (Vertex v : vertices()) {
        SeqStringVertex d;
        d.sequence = std::string(displaySequence(v));
        d.id = g->takeVertexId();
        d.mark = (*this)[v].mark;
        to.emplace(v, g->addVertex(d));
    }
    for (Edge e : edges()) {
        const MultiSampleEdge& d = (*this)[e];
        g->addOrMergeEdge(to[source(e)], to[target(e)], SimpleEdge(d.isRef, d.multiplicity));
    }
    // Ownership passes to the caller; until here an exception frees the unfinished graph.
    return g.release();
}

}  // namespace GRAPH
