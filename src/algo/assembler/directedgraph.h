#ifndef ALGO_ASSEMBLER_DIRECTEDGRAPH_H
#define ALGO_ASSEMBLER_DIRECTEDGRAPH_H

// The storage of every assembly graph: a directed multigraph with vertex
// data V and edge data E that walks edges both ways. Vertices sit in a list
// in creation order, all edges in a list in creation order, and each vertex
// threads its out-edges and its in-edges through two lists in insertion
// order; every walk of the assembly code follows these orders, which decide
// vertex numbering and output. Handles are node pointers that stay valid
// while other vertices and edges are added or removed; nodes come from node
// pools (the graph's own, or pools an assembler keeps across regions), so
// adding a vertex or an edge allocates nothing once the pools have grown.
// A graph belongs to one thread; nothing is locked.
//
// `SeqBaseGraph` adds what graphs of sequence share: the k-mer size, the
// cached reference source and sink, the reference-end tests and the vertex
// id counter of the assembler that made the graph.

#include <cstddef>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "algo/assembler/nodepool.h"
#include "base/types.h"

namespace GRAPH {

// Traversal marks of vertices and edges.
enum : uint8 {
    COLOUR_WHITE = 0,
    COLOUR_GRAY = 1,
    COLOUR_BLACK = 4
};

template <class V, class E>
class DirectedGraph {
public:
    struct EdgeNode;
    struct VertexNode {
        V data;
        uint8 colour = COLOUR_WHITE;
        uint64 index = 0;  // scratch word of graph walks
        VertexNode* prev = nullptr;
        VertexNode* next = nullptr;
        EdgeNode* outHead = nullptr;
        EdgeNode* outTail = nullptr;
        EdgeNode* inHead = nullptr;
        EdgeNode* inTail = nullptr;
        uint32 outDegree = 0;
        uint32 inDegree = 0;
        VertexNode() = default;
        explicit VertexNode(const V& d) : data(d) {}
    };
    struct EdgeNode {
        E data;
        uint8 colour = COLOUR_WHITE;
        VertexNode* source;
        VertexNode* target;
        EdgeNode* prev = nullptr;  // edge list
        EdgeNode* next = nullptr;
        EdgeNode* outPrev = nullptr;  // the source's out-edges
        EdgeNode* outNext = nullptr;
        EdgeNode* inPrev = nullptr;  // the target's in-edges
        EdgeNode* inNext = nullptr;
        EdgeNode(VertexNode* s, VertexNode* t, const E& d) : data(d), source(s), target(t) {}
    };
    typedef VertexNode* Vertex;
    typedef EdgeNode* Edge;

    // Node pools sized for this graph type; an assembler may keep one set
    // for all graphs of its region and reuse it across regions.
    struct Pools {
        NodePool vertices{sizeof(VertexNode)};
        NodePool edges{sizeof(EdgeNode)};
        // Only while no graph holds nodes of these pools.
        void reset()
        {
            vertices.reset();
            edges.reset();
        }
    };

    // A walk along one of the lists. The next node is read before the
    // current one is handed out, so the loop body may remove the current
    // vertex or edge.
    template <class Node, Node* Node::*Next>
    class Range {
    public:
        class iterator {
        public:
            explicit iterator(Node* n) : cur_(n), next_(n ? n->*Next : nullptr) {}
            Node* operator*() const { return cur_; }
            iterator& operator++()
            {
                cur_ = next_;
                next_ = cur_ ? cur_->*Next : nullptr;
                return *this;
            }
            bool operator!=(const iterator& o) const { return cur_ != o.cur_; }
            bool operator==(const iterator& o) const { return cur_ == o.cur_; }

        private:
            Node* cur_;
            Node* next_;
        };
        explicit Range(Node* first) : first_(first) {}
        iterator begin() const { return iterator(first_); }
        iterator end() const { return iterator(nullptr); }
        bool empty() const { return !first_; }

    private:
        Node* first_;
    };
    typedef Range<VertexNode, &VertexNode::next> VertexRange;
    typedef Range<EdgeNode, &EdgeNode::next> EdgeRange;
    typedef Range<EdgeNode, &EdgeNode::outNext> OutEdgeRange;
    typedef Range<EdgeNode, &EdgeNode::inNext> InEdgeRange;

    explicit DirectedGraph(Pools* pools = nullptr)
        : ownPools_(pools ? nullptr : new Pools), pools_(pools ? pools : ownPools_.get())
    {}
    virtual ~DirectedGraph() { clear(); }
    DirectedGraph(const DirectedGraph&) = delete;
    DirectedGraph& operator=(const DirectedGraph&) = delete;

    Vertex addVertex() { return linkVertex(new (pools_->vertices.allocate()) VertexNode()); }
    Vertex addVertex(const V& data)
    {
        void* mem = pools_->vertices.allocate();
        VertexNode* v;
        try {
            v = new (mem) VertexNode(data);
        } catch (...) {
            pools_->vertices.release(mem);
            throw;
        }
        return linkVertex(v);
    }

    // Appends an edge source -> target with a copy of `data`.
    Edge addEdge(Vertex source, Vertex target, const E& data)
    {
        void* mem = pools_->edges.allocate();
        EdgeNode* e;
        try {
            e = new (mem) EdgeNode(source, target, data);
        } catch (...) {
            pools_->edges.release(mem);
            throw;
        }
        e->prev = edgeTail_;
        (edgeTail_ ? edgeTail_->next : edgeHead_) = e;
        edgeTail_ = e;
        e->outPrev = source->outTail;
        (source->outTail ? source->outTail->outNext : source->outHead) = e;
        source->outTail = e;
        ++source->outDegree;
        e->inPrev = target->inTail;
        (target->inTail ? target->inTail->inNext : target->inHead) = e;
        target->inTail = e;
        ++target->inDegree;
        ++edgeCount_;
        return e;
    }

    // The first out-edge of source that leads to target, or null.
    Edge findEdge(Vertex source, Vertex target) const
    {
        for (EdgeNode* e = source->outHead; e; e = e->outNext)
            if (e->target == target)
                return e;
        return nullptr;
    }

    // Removes the edge from its source's out-edges, its target's in-edges
    // and the edge list, and destroys its data.
    void removeEdge(Vertex /*source*/, Edge e) { removeEdge(e); }
    void removeEdge(Edge e)
    {
        VertexNode* s = e->source;
        VertexNode* t = e->target;
        (e->outPrev ? e->outPrev->outNext : s->outHead) = e->outNext;
        (e->outNext ? e->outNext->outPrev : s->outTail) = e->outPrev;
        --s->outDegree;
        (e->inPrev ? e->inPrev->inNext : t->inHead) = e->inNext;
        (e->inNext ? e->inNext->inPrev : t->inTail) = e->inPrev;
        --t->inDegree;
        (e->prev ? e->prev->next : edgeHead_) = e->next;
        (e->next ? e->next->prev : edgeTail_) = e->prev;
        --edgeCount_;
        e->~EdgeNode();
        pools_->edges.release(e);
    }

    // Removes every edge into or out of v once (a self-loop is one edge),
    // then v itself; false for a null handle.
    virtual bool removeVertex(Vertex v)
    {
        if (!v)
            return false;
        while (v->outHead)
            removeEdge(v->outHead);
        while (v->inHead)
            removeEdge(v->inHead);
        (v->prev ? v->prev->next : vertexHead_) = v->next;
        (v->next ? v->next->prev : vertexTail_) = v->prev;
        --vertexCount_;
        v->~VertexNode();
        pools_->vertices.release(v);
        return true;
    }

    VertexRange vertices() const { return VertexRange(vertexHead_); }
    EdgeRange edges() const { return EdgeRange(edgeHead_); }
    OutEdgeRange outEdges(Vertex v) const { return OutEdgeRange(v->outHead); }
    InEdgeRange inEdges(Vertex v) const { return InEdgeRange(v->inHead); }
    Vertex firstVertex() const { return vertexHead_; }
    Vertex lastVertex() const { return vertexTail_; }
    Edge firstEdge() const { return edgeHead_; }

    size_t outDegree(Vertex v) const { return v->outDegree; }
    size_t inDegree(Vertex v) const { return v->inDegree; }
    static Vertex source(Edge e) { return e->source; }
    static Vertex target(Edge e) { return e->target; }
    size_t vertexCount() const { return vertexCount_; }
    size_t edgeCount() const { return edgeCount_; }

    V& operator[](Vertex v) { return v->data; }
    const V& operator[](Vertex v) const { return v->data; }
    E& operator[](Edge e) { return e->data; }
    const E& operator[](Edge e) const { return e->data; }

    Pools* pools() const { return pools_; }

protected:
    // Destroys every edge and vertex (their data included).
    void clear()
    {
        while (edgeHead_)
            removeEdge(edgeHead_);
        while (vertexHead_) {
            VertexNode* v = vertexHead_;
            vertexHead_ = v->next;
            v->~VertexNode();
            pools_->vertices.release(v);
        }
        vertexTail_ = nullptr;
        vertexCount_ = 0;
    }

private:
    Vertex linkVertex(VertexNode* v)
    {
        v->prev = vertexTail_;
        (vertexTail_ ? vertexTail_->next : vertexHead_) = v;
        vertexTail_ = v;
        ++vertexCount_;
        return v;
    }

    std::unique_ptr<Pools> ownPools_;
    Pools* pools_;
    VertexNode* vertexHead_ = nullptr;
    VertexNode* vertexTail_ = nullptr;
    EdgeNode* edgeHead_ = nullptr;
    EdgeNode* edgeTail_ = nullptr;
    size_t vertexCount_ = 0;
    size_t edgeCount_ = 0;
};

// V has `onRef`; E has `multiplicity` and `isRef`.
template <class V, class E>
class SeqBaseGraph : public DirectedGraph<V, E> {
public:
    typedef DirectedGraph<V, E> Base;
    typedef typename Base::Vertex Vertex;
    typedef typename Base::Edge Edge;
    typedef typename Base::Pools Pools;

    int32 kmerSize;
    int32* vertexIdCounter;  // the assembler's; not owned

    SeqBaseGraph(int kmerSize_, int32* idCounter, Pools* pools = nullptr)
        : Base((checkKmerSize(kmerSize_), pools)), kmerSize(kmerSize_), vertexIdCounter(idCounter)
    {}

    bool removeVertex(Vertex v) override
    {
        // A removed end stays cached but is no longer in the graph: the
        // tests then hold for no vertex, as for any stale cache.
        if (v && v == refSource_)
            refSource_ = nullptr;
        if (v && v == refSink_)
            refSink_ = nullptr;
        return Base::removeVertex(v);
    }

    void setRefSource(Vertex v)
    {
        refSource_ = v;
        sourceCached_ = true;
    }
    void setRefSink(Vertex v)
    {
        refSink_ = v;
        sinkCached_ = true;
    }

    bool isRefSource(Vertex v) const
    {
        if (sourceCached_)
            return v == refSource_;
        for (Edge e : this->inEdges(v))
            if (e->data.isRef)
                return false;
        for (Edge e : this->outEdges(v))
            if (e->data.isRef)
                return true;
        return this->vertexCount() == 1;
    }
    bool isRefSink(Vertex v) const
    {
        if (sinkCached_)
            return v == refSink_;
        for (Edge e : this->outEdges(v))
            if (e->data.isRef)
                return false;
        for (Edge e : this->inEdges(v))
            if (e->data.isRef)
                return true;
        return this->vertexCount() == 1;
    }
    // The first vertex in creation order that passes the test, or null.
    Vertex getRefSource() const
    {
        if (sourceCached_)
            return refSource_;
        for (Vertex v : this->vertices())
            if (isRefSource(v))
                return v;
        return nullptr;
    }
    Vertex getRefSink() const
    {
        if (sinkCached_)
            return refSink_;
        for (Vertex v : this->vertices())
            if (isRefSink(v))
                return v;
        return nullptr;
    }

    // Adds proto's multiplicity and reference flag to the first edge
    // source -> target, or appends a copy of proto (marking both vertices
    // as on the reference when it is a reference edge).
    Edge addOrMergeEdge(Vertex source, Vertex target, const E& proto)
    {
        if (Edge e = this->findEdge(source, target)) {
            e->data.multiplicity += proto.multiplicity;
            e->data.isRef = e->data.isRef || proto.isRef;
            return e;
        }
        Edge e = this->addEdge(source, target, proto);
        if (proto.isRef) {
            source->data.onRef = true;
            target->data.onRef = true;
        }
        return e;
    }

    // The next vertex id of the assembler's counter.
    int32 takeVertexId() { return (*vertexIdCounter)++; }

private:
    static int checkKmerSize(int k)
    {
        if (k < 1)
            throw std::runtime_error("kmerSize must >= 1");
        return k;
    }

    Vertex refSource_ = nullptr;
    Vertex refSink_ = nullptr;
    bool sourceCached_ = false;
    bool sinkCached_ = false;
};

}  // namespace GRAPH

#endif
