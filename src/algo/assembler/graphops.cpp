/*
 * Cleans and checks assembly graphs by marking vertices or edges with colours and then removing
 * what the marks rule out. The colour word is shared scratch: each walk resets the marks it uses
 * before it starts, so no operation may count on colours left by another. The pruning and trimming
 * functions drop edges first and then call removeSingletonOrphanVertices for the vertices this
 * isolates. The template bodies stay here, and the instantiations at the end supply them for both
 * graph types.
 */
#include "algo/assembler/graphops.h"

#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

#include "algo/assembler/haplotype.h"

namespace GRAPH {

// Depth-first search with an explicit stack. GRAY marks a vertex still on the stack and BLACK a
// finished one, so an edge into a GRAY vertex closes a cycle; an edge into a BLACK one is just a
// second way to it. The colours are written even though the graph is const.
template <class G>
bool hasCycle(const G& g)
{
    typedef typename G::Vertex Vertex;
    typedef typename G::Edge Edge;
    for (Vertex v : g.vertices())
        v->colour = COLOUR_WHITE;
    bool cycle = false;
    // Each frame: a vertex in progress and the next out-edge to follow.
    std::vector<std::pair<Vertex, Edge>> stack;
    for (Vertex root : g.vertices()) {
        if (root->colour != COLOUR_WHITE)
            continue;
        root->colour = COLOUR_GRAY;
        stack.emplace_back(root, root->outHead);
        while (!stack.empty()) {
            Edge& next = stack.back().second;
            if (!next) {
                stack.back().first->colour = COLOUR_BLACK;
                stack.pop_back();
                continue;
            }
            Vertex t = next->target;
            // Advance the frame before any push: `next` refers into the stack, and emplace_back
            // may move the frames and leave it dangling.
            next = next->outNext;
            if (t->colour == COLOUR_GRAY) {
                cycle = true;
            } else if (t->colour == COLOUR_WHITE) {
                t->colour = COLOUR_GRAY;
                stack.emplace_back(t, t->outHead);
            }
        }
    }
    return cycle;
}

// A chain runs from a start vertex through vertices with one way on, and is kept or dropped whole.
// An edge that no chain reaches, as in a separate ring whose vertices each have one edge in and
// one out and none is the reference source, stays WHITE and is removed too, whatever its weight.
void pruneLowWeightChains(int pruneFactor, SeqKmerGraph& g)
{
    typedef SeqKmerGraph::Vertex Vertex;
    typedef SeqKmerGraph::Edge Edge;
    if (pruneFactor < 1)
        return;
    for (Edge e : g.edges())
        e->colour = COLOUR_WHITE;
    std::vector<Vertex> starts;
    for (Vertex v : g.vertices()) {
        const size_t in = g.inDegree(v), out = g.outDegree(v);
        // Chains begin at branches, joins, the reference source and plain heads, which are the
        // places where the walk below stops or could never arrive.
        if (in > 1 || out > 1 || g.isRefSource(v) || (in == 0 && out == 1))
            starts.push_back(v);
    }
    std::vector<Edge> chain;
    for (Vertex s : starts) {
        for (Edge first : g.outEdges(s)) {
            chain.clear();
            chain.push_back(first);
            Vertex w = first->target;
            // The walk cannot circle: returning to a vertex would mean that it has two in-edges or
            // is the start, and either one ends the loop.
            while (g.inDegree(w) <= 1 && g.outDegree(w) == 1 && !g.isRefSource(w)) {
                chain.push_back(w->outHead);
                w = w->outHead->target;
            }
            bool keep = false;
            // One strong edge saves its whole chain: with pruneFactor 3, weights 1, 1, 5 are all
            // kept, while 1, 2, 2 all go. The cast is lossless because pruneFactor is at least 1
            // here.
            for (Edge e : chain)
                if (g[e].isRef || g[e].pruneWeight() >= static_cast<uint64>(pruneFactor))
                    keep = true;
            if (keep)
                for (Edge e : chain)
                    e->colour = COLOUR_BLACK;
        }
    }
    for (Edge e : g.edges())
        if (e->colour != COLOUR_BLACK)
            g.removeEdge(e);
    removeSingletonOrphanVertices(g);
}

template <class G>
void removeSingletonOrphanVertices(G& g)
{
    for (typename G::Vertex v : g.vertices())
        if (g.inDegree(v) == 0 && g.outDegree(v) == 0 && !g.isRefSource(v))
            g.removeVertex(v);
}

template <class G>
void trimNonReferenceEnds(G& g)
{
    typedef typename G::Vertex Vertex;
    typedef typename G::Edge Edge;
    Vertex s = g.getRefSource();
    Vertex t = g.getRefSink();
    if (!s || !t)
        return;
    for (Edge e : g.edges())
        e->colour = COLOUR_WHITE;
    std::vector<Edge> queue;
    // GRAY means queued once, so a cycle of non-reference edges cannot keep the walk going. A
    // reference edge met in the first pass stays GRAY and is skipped in the second, where it would
    // only stop the walk anyway.
    auto enqueue = [&queue](Edge e) {
        if (e->colour == COLOUR_WHITE) {
            e->colour = COLOUR_GRAY;
            queue.push_back(e);
        }
    };
    // Backwards from the source, then forwards from the sink; a reference
    // edge stops the walk.
    for (int pass = 0; pass < 2; ++pass) {
        queue.clear();
        if (pass == 0)
            for (Edge e : g.inEdges(s))
                enqueue(e);
        else
            for (Edge e : g.outEdges(t))
                enqueue(e);
        for (size_t head = 0; head < queue.size(); ++head) {
            Edge e = queue[head];
            if (g[e].isRef)
                continue;
            // Queue the neighbours before removing e, while its end vertices can still be read
            // from it.
            if (pass == 0)
                for (Edge in : g.inEdges(e->source))
                    enqueue(in);
            else
                for (Edge out : g.outEdges(e->target))
                    enqueue(out);
            g.removeEdge(e);
        }
    }
    removeSingletonOrphanVertices(g);
}

namespace {

// Colours BLACK every vertex reachable from `from` along out-edges (forward)
// or in-edges (backward).
template <class G>
void markReachable(const G& g, typename G::Vertex from, bool forward, std::vector<typename G::Vertex>& stack)
{
    for (typename G::Vertex v : g.vertices())
        v->colour = COLOUR_WHITE;
    stack.clear();
    stack.push_back(from);
    from->colour = COLOUR_GRAY;
    while (!stack.empty()) {
        typename G::Vertex v = stack.back();
        stack.pop_back();
        if (forward) {
            for (typename G::Edge e : g.outEdges(v))
                if (e->target->colour == COLOUR_WHITE)
                    stack.push_back(e->target);
        } else {
            for (typename G::Edge e : g.inEdges(v))
                if (e->source->colour == COLOUR_WHITE)
                    stack.push_back(e->source);
        }
        // A vertex is coloured when popped, not when pushed, so it can lie on the stack more than
        // once; by the later pop its neighbours are already coloured and nothing new is pushed.
        v->colour = COLOUR_BLACK;
    }
}

}  // namespace

template <class G>
void removeOffReferenceVertices(G& g)
{
    typedef typename G::Vertex Vertex;
    Vertex s = g.getRefSource();
    Vertex t = g.getRefSink();
    if (!s || !t)
        throw std::runtime_error("must have ref source and sink");
    std::vector<Vertex> stack;
    stack.reserve(g.vertexCount() / 2 > 0 ? g.vertexCount() / 2 : 1);
    markReachable(g, s, true, stack);
    // The backward walk resets the colours, so the forward result moves to the index word first.
    for (Vertex v : g.vertices())
        v->index = v->colour == COLOUR_BLACK ? 1 : 0;
    markReachable(g, t, false, stack);
    // A vertex needs both marks. If the sink cannot be reached from the source, no vertex has both
    // and the graph is emptied, the two ends included.
    for (Vertex v : g.vertices())
        if (v->index == 0 || v->colour != COLOUR_BLACK)
            g.removeVertex(v);
}

std::string graphName(int kmerSize)
{
    return "SeqBaseGraph_kmerSize=" + std::to_string(kmerSize) + "_";
}

void checkReferencePath(const SeqGraph& g, const Haplotype& ref)
{
    typedef SeqGraph::Vertex Vertex;
    Vertex s = g.getRefSource();
    if (!s)
        throw std::runtime_error("reference source vertex is NULL_Vertex");
    Vertex t = g.getRefSink();
    if (!t)
        throw std::runtime_error("reference sink vertex is NULL_Vertex");
    auto firstRefOut = [&g](Vertex v) -> Vertex {
        for (SeqGraph::Edge e : g.outEdges(v))
            if (g[e].isRef)
                return e->target;
        return nullptr;
    };
    // A reference path that runs in a circle is followed once round: a
    // vertex met again ends it.
    for (Vertex v : g.vertices())
        v->colour = COLOUR_WHITE;
    std::string path = g[s].sequence;
    s->colour = COLOUR_BLACK;
    // The sink's sequence is added before the loop stops. Running out of reference edges is no
    // error by itself; the comparison below decides.
    for (Vertex v = firstRefOut(s); v && v->colour == COLOUR_WHITE; v = firstRefOut(v)) {
        v->colour = COLOUR_BLACK;
        path += g[v].sequence;
        if (v == t)
            break;
    }
    // Extra bases at the end of the path are allowed, missing ones are not: for haplotype ACGT,
    // path ACGTTT passes, while ACG differs at its terminating NUL and throws.
    if (strncmp(path.c_str(), ref.bases, ref.len) != 0)
        throw std::runtime_error("Mismatch between the reference haplotype and the reference path. for graph " +
                                 graphName(g.kmerSize) + " graph = " + path +
                                 " haplotype = " + std::string(ref.bases, ref.len));
}

template bool hasCycle(const SeqKmerGraph&);
template bool hasCycle(const SeqGraph&);
template void removeSingletonOrphanVertices(SeqKmerGraph&);
template void removeSingletonOrphanVertices(SeqGraph&);
template void trimNonReferenceEnds(SeqKmerGraph&);
template void trimNonReferenceEnds(SeqGraph&);
template void removeOffReferenceVertices(SeqKmerGraph&);
template void removeOffReferenceVertices(SeqGraph&);

}  // namespace GRAPH
