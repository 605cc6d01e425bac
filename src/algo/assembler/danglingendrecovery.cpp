/*
 * Joins branches that end short of the reference back to it. Both directions run the same stages:
 * walk from the loose end to where the branch meets the rest of the graph, collect a second path
 * from there, align the two base strings, and add one edge where they agree again. Paths begin at
 * the meeting vertex, and string positions double as path positions up to the last vertex, which
 * lets the join steps turn a CIGAR into vertices. Tails are handled by adding edges; heads may
 * also need new vertices, made in extendHeadPath.
 */
#include "algo/assembler/danglingendrecovery.h"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "algo/assembler/cigarutils.h"
#include "readdata/bam/bamrecord.h"

namespace GRAPH {

namespace {

// Scores of the branch alignments.
const SWParameters kDanglingParameters = {25, -50, -110, -6};

int32 weightOf(const SeqKmerGraph& g, SeqKmerGraph::Edge e)
{
    return static_cast<int32>(g[e].pruneWeight());
}

}  // namespace

// The join goes through the final run of matches, so the CIGAR must end in M; three elements leave
// room for one indel between two matches.
bool acceptsTailCigar(const Cigar& c)
{
    return !c.empty() && c.size() <= 3 && cigarOpOf(c.back()) == CIGAR_MATCH;
}

bool acceptsHeadCigar(const Cigar& c)
{
    return !c.empty() && c.size() <= 3 && cigarOpOf(c.front()) == CIGAR_MATCH;
}

void tailPathBases(const SeqKmerGraph& g, const std::vector<SeqKmerGraph::Vertex>& path, std::string& out)
{
    // One base for each vertex, the last of its k-mer, so base i belongs to path[i].
    for (SeqKmerGraph::Vertex v : path) {
        const Kmer* k = g[v].kmer;
        out += k->bases[k->length - 1];
    }
}

void headPathBases(const SeqKmerGraph& g, const std::vector<SeqKmerGraph::Vertex>& path, std::string& out)
{
    // The path runs from the reference out to the head, so the bases come out reversed. A vertex
    // without in-edges is spelled whole: for 3-mers GTA, CGT and ACG this gives ATGCA, the reverse
    // of ACGTA.
    for (SeqKmerGraph::Vertex v : path) {
        const Kmer* k = g[v].kmer;
        if (g.inDegree(v) > 0)
            out += k->bases[k->length - 1];
        else
            for (uint64 i = k->length; i > 0; --i)
                out += k->bases[i - 1];
    }
}

SeqKmerGraph::Edge addKmerEdgeIfAbsent(SeqKmerGraph& g, SeqKmerGraph::Vertex source, SeqKmerGraph::Vertex target,
                                       const MultiSampleEdge& proto)
{
    // An existing edge is returned as it is, without the prototype's weight or reference flag.
    if (SeqKmerGraph::Edge e = g.findEdge(source, target))
        return e;
    SeqKmerGraph::Edge e = g.addEdge(source, target, proto);
    g[e].reset(proto.isRef, proto.multiplicity, proto.singleSampleCapacity);
    if (proto.isRef) {
        g[source].onRef = true;
        g[target].onRef = true;
    }
    return e;
}

void DanglingEndRecovery::recoverDanglingTails(int pruneFactor, int minDanglingLength)
{
    // Walks the live vertex list, which works because tail recovery adds edges and no vertices.
    for (SeqKmerGraph::Vertex v : graph->vertices())
        if (graph->outDegree(v) == 0 && !graph->isRefSink(v))
            recoverDanglingTail(v, pruneFactor, minDanglingLength);
}

void DanglingEndRecovery::recoverDanglingHeads(int pruneFactor, int minDanglingLength)
{
    // Listed first: head recovery adds vertices.
    std::vector<SeqKmerGraph::Vertex> heads;
    for (SeqKmerGraph::Vertex v : graph->vertices())
        if (graph->inDegree(v) == 0 && !graph->isRefSource(v))
            heads.push_back(v);
    for (SeqKmerGraph::Vertex v : heads)
        recoverDanglingHead(v, pruneFactor, minDanglingLength);
}

int DanglingEndRecovery::recoverDanglingTail(SeqKmerGraph::Vertex v, int pruneFactor, int minDanglingLength)
{
    if (graph->outDegree(v) > 0)
        throw std::runtime_error("recover dangling tail for vertex out-degree > 0");
    DanglingAlignment a;
    if (!alignDanglingTail(v, pruneFactor, minDanglingLength, a))
        return 0;
    return acceptsTailCigar(a.cigar) ? joinDanglingTail(a) : 0;
}

int DanglingEndRecovery::recoverDanglingHead(SeqKmerGraph::Vertex v, int pruneFactor, int minDanglingLength)
{
    DanglingAlignment a;
    if (!alignDanglingHead(v, pruneFactor, minDanglingLength, a))
        return 0;
    return acceptsHeadCigar(a.cigar) ? joinDanglingHead(a) : 0;
}

SeqKmerGraph::Vertex DanglingEndRecovery::walkBranch(SeqKmerGraph::Vertex v, int pruneFactor, bool up,
                                                     std::vector<SeqKmerGraph::Vertex>& path)
{
    const SeqKmerGraph& g = *graph;
    startWalk();
    SeqKmerGraph::Vertex s = v;
    path.clear();
    visit(s);
    // Going up, the walk stops at a vertex that branches or has no single in-edge; going down, on
    // the reference or where the out-edges are not exactly one.
    while (up ? g.inDegree(s) == 1 && g.outDegree(s) <= 1 : !g[s].onRef && g.outDegree(s) == 1) {
        SeqKmerGraph::Edge e = up ? s->inHead : s->outHead;
        // A weak edge discards what was collected so far, so the path restarts beyond it and the
        // loose end is left out.
        if (weightOf(g, e) < pruneFactor)
            path.clear();
        else
            path.push_back(s);
        s = up ? e->source : e->target;
        if (!visit(s)) {
            path.clear();
            return nullptr;
        }
    }
    path.push_back(s);
    return s;
}

bool DanglingEndRecovery::walkUpFromTail(SeqKmerGraph::Vertex v, int pruneFactor,
                                         std::vector<SeqKmerGraph::Vertex>& path)
{
    SeqKmerGraph::Vertex s = walkBranch(v, pruneFactor, true, path);
    if (!s)
        return false;
    if (graph->outDegree(s) <= 1) {
        path.clear();
        return false;
    }
    std::reverse(path.begin(), path.end());
    return true;
}

bool DanglingEndRecovery::walkDownFromHead(SeqKmerGraph::Vertex v, int pruneFactor,
                                           std::vector<SeqKmerGraph::Vertex>& path)
{
    SeqKmerGraph::Vertex s = walkBranch(v, pruneFactor, false, path);
    if (!s)
        return false;
    std::reverse(path.begin(), path.end());
    return (*graph)[s].onRef;
}

void DanglingEndRecovery::align(DanglingAlignment& a, bool tail)
{
    const SeqKmerGraph& g = *graph;
    a.branchBases.clear();
    a.referenceBases.clear();
    (tail ? tailPathBases : headPathBases)(g, a.branchPath, a.branchBases);
    (tail ? tailPathBases : headPathBases)(g, a.referencePath, a.referenceBases);
    a.cigar.clear();
    SWAlignmentResult result(&a.cigar);
    aligner_.align(result, a.referenceBases.data(), static_cast<int>(a.referenceBases.size()), a.branchBases.data(),
                   static_cast<int>(a.branchBases.size()), kDanglingParameters);
    // A trailing deletion is just the second path running on past the branch; dropping it lets the
    // CIGAR end in what comes before it.
    if (!a.cigar.empty() && cigarOpOf(a.cigar.back()) == CIGAR_DEL)
        a.cigar.pop_back();
}

bool DanglingEndRecovery::alignDanglingTail(SeqKmerGraph::Vertex v, int pruneFactor, int minDanglingLength,
                                            DanglingAlignment& a)
{
    SeqKmerGraph& g = *graph;
    if (!walkUpFromTail(v, pruneFactor, a.branchPath) || a.branchPath.empty())
        return false;
    if (g.isRefSource(a.branchPath[0]))
        return false;
    // At least two vertices are needed, whatever the minimum, because branchPath[1] is read next.
    if (static_cast<int>(a.branchPath.size()) <= std::max(1, minDanglingLength))
        return false;
    SeqKmerGraph::Vertex excludedTarget = a.branchPath[1];  // its in-edges are excluded
    a.referencePath.clear();
    startWalk();
    for (SeqKmerGraph::Vertex c = a.branchPath[0]; c && visit(c);) {
        a.referencePath.push_back(c);
        SeqKmerGraph::Vertex next = nullptr;
        for (SeqKmerGraph::Edge e : g.outEdges(c))
            if (g[e].isRef) {
                next = e->target;
                break;
            }
        // Off the reference the path goes on only where a single out-edge does not lead into the
        // branch.
        if (!next) {
            int ways = 0;
            for (SeqKmerGraph::Edge e : g.outEdges(c))
                if (e->target != excludedTarget) {
                    ++ways;
                    next = e->target;
                }
            if (ways != 1)
                next = nullptr;
        }
        c = next;
    }
    align(a, true);
    return true;
}

bool DanglingEndRecovery::alignDanglingHead(SeqKmerGraph::Vertex v, int pruneFactor, int minDanglingLength,
                                            DanglingAlignment& a)
{
    SeqKmerGraph& g = *graph;
    if (!walkDownFromHead(v, pruneFactor, a.branchPath))
        return false;
    if (g.isRefSink(a.branchPath[0]))
        return false;
    if (static_cast<int>(a.branchPath.size()) <= minDanglingLength)
        return false;
    a.referencePath.clear();
    startWalk();
    for (SeqKmerGraph::Vertex c = a.branchPath[0]; c && visit(c);) {
        a.referencePath.push_back(c);
        SeqKmerGraph::Vertex next = nullptr;
        for (SeqKmerGraph::Edge e : g.inEdges(c))
            if (g[e].isRef) {
                next = e->source;
                break;
            }
        c = next;
    }
    align(a, false);
    return true;
}

int DanglingEndRecovery::joinDanglingTail(DanglingAlignment& a)
{
    if (a.cigar.empty() || cigarOpOf(a.cigar.back()) != CIGAR_MATCH)
        throw std::runtime_error("The last cigar is not M");
    const int64 refLength = getReferenceLength(a.cigar);
    const int64 lastRefIndex = refLength - 1;
    const int64 n = static_cast<int64>(a.branchBases.size());
    int64 matched = 0;
    // Counts equal bases backwards from the branch's end and the end of the aligned reference
    // span.
    while (matched < n && lastRefIndex - matched >= 0 &&
           a.branchBases[n - 1 - matched] == a.referenceBases[lastRefIndex - matched])
        ++matched;
    const int64 suffix = std::min<int64>(matched, cigarLenOf(a.cigar.back()));
    if (suffix == 0)
        return 0;
    const int64 readLength = getReadLength(a.cigar);
    // Branch ACGTTG against ACCTTG with 6M: three bases match, so refIndex is 5 - 3 + 1 = 3 and
    // branchIndex is 6 - 3 - 1 = 2, and the edge leaves the last branch vertex before the shared
    // bases.
    int64 refIndex = lastRefIndex - suffix + 1;
    // With 2D4M and four matches, refIndex 2 faces branch vertex 0, which the clamp below picks as
    // the edge's source, so the target has to be the vertex after it, 3.
    if (cigarOpOf(a.cigar.front()) == CIGAR_DEL && cigarLenOf(a.cigar.front()) + suffix == refLength)
        ++refIndex;
    if (refIndex == 0)
        return 0;  // back to the branching vertex
    // Past the reference path there is no vertex to join to.
    if (refIndex >= static_cast<int64>(a.referencePath.size()))
        return 0;
    const int64 branchIndex = std::max<int64>(readLength - suffix - 1, 0);
    std::unique_ptr<MultiSampleEdge> proto(graph->makeEdge(false, 1));
    addKmerEdgeIfAbsent(*graph, a.branchPath[branchIndex], a.referencePath[refIndex], *proto);
    return 1;
}

int DanglingEndRecovery::joinDanglingHead(DanglingAlignment& a)
{
    if (a.cigar.empty() || cigarOpOf(a.cigar.front()) != CIGAR_MATCH)
        throw std::runtime_error("The first Cigar element is not M");
    const int64 first = cigarLenOf(a.cigar.front());
    // Without a positive configured limit, one mismatch is allowed per k bases of the first M, and
    // at least one: 30 bases with k = 10 allow 3.
    const int64 limit = headMismatchLimit > 0 ? headMismatchLimit : std::max<int64>(1, first / graph->kmerSize);
    int64 mismatches = 0, last = -1;
    for (int64 j = 0; j < first; ++j) {
        if (a.referenceBases[j] != a.branchBases[j]) {
            if (++mismatches > limit)
                return 0;
            last = j;
        }
    }
    // Neither no mismatch (-1) nor one at the shared vertex (0) calls for a new edge.
    if (last <= 0)
        return 0;
    if (last >= static_cast<int64>(a.referencePath.size()) - 1)
        return 0;
    // The head's whole k-mer was spelled, so a mismatch can lie past the last path vertex. With 4
    // vertices and last = 5, n is 3 and the path grows to 4 - 1 + 3 = 6, making index 5 valid.
    if (last >= static_cast<int64>(a.branchPath.size()) &&
        !extendHeadPath(a, static_cast<int>(last - static_cast<int64>(a.branchPath.size()) + 2)))
        return 0;
    std::unique_ptr<MultiSampleEdge> proto(graph->makeEdge(false, 1));
    addKmerEdgeIfAbsent(*graph, a.referencePath[last + 1], a.branchPath[last], *proto);
    return 1;
}

bool DanglingEndRecovery::extendHeadPath(DanglingAlignment& a, int n)
{
    SeqKmerGraph& g = *graph;
    const size_t r = a.branchPath.size() - 1 + n;
    const int k = g.kmerSize;
    if (r >= a.referencePath.size())
        return false;
    // The new k-mers borrow at most k bases of the reference vertex, and the
    // end vertex hands its one out-edge on; anything else is left alone.
    SeqKmerGraph::Vertex u = a.branchPath.back();
    if (n < 1 || n > k || g.outDegree(u) != 1)
        return false;
    a.branchPath.pop_back();
    std::unique_ptr<std::string> s(new std::string(g[a.referencePath[r]].kmer->bases, n));
    s->append(g[u].kmer->bases, k);
    // Stored before the release, so the unique_ptr still frees the string if push_back throws.
    factory->ownedSequences.push_back(s.get());
    const std::string& bases = *s.release();
    SeqKmerGraph::Edge out = u->outHead;
    SeqKmerGraph::Vertex prev = out->target;
    // Read before the edge is removed, as was its target; the weight is then given to each edge of
    // the new chain.
    const int32 m = g[out].multiplicity;
    g.removeEdge(out);
    std::unique_ptr<MultiSampleEdge> proto(g.makeEdge(false, 1));
    // Offset n spells the old end's k-mer again, and each smaller offset takes in one more
    // borrowed base, so the vertices are appended in path order, away from the meeting vertex.
    for (int i = n; i >= 1; --i) {
        const char* kmer = bases.data() + i;
        const uint64 id = factory->findOrAdd(kmer, k, kmerHash(kmer, k));
        SeqKmerGraph::Vertex v = g.addKmerVertex(factory->kmer(id), static_cast<int32>(id));
        SeqKmerGraph::Edge e = addKmerEdgeIfAbsent(g, v, prev, *proto);
        g[e].multiplicity = m;
        a.branchPath.push_back(v);
        prev = v;
    }
    return true;
}

}  // namespace GRAPH
