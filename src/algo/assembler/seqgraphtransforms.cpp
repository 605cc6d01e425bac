/*
 * Finds bases that neighbouring vertices share and rewires a sequence graph so that they sit in
 * fewer vertices. Each rewrite first tests the shape around a vertex or along a chain, then adds
 * replacements that take over the old edges, and reports whether the graph changed. Diamonds and
 * tails go through `SplitSharedSequence`, where `split` must run before `applySplit`. The other
 * rewrites edit the graph directly, and `splitSuffixAt` leaves equal vertices that `mergeSuffixAt`
 * can then join. Ids come from the graph's counter, so the order in which vertices are made
 * decides their ids.
 */
#include "algo/assembler/seqgraphtransforms.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace GRAPH {

namespace {

SeqVertex newVertex(SeqGraph& g, const std::string& sequence)
{
    SeqStringVertex d;
    d.sequence = sequence;
    d.id = g.takeVertexId();
    return g.addVertex(d);
}

// Copied into a list so that a caller can rewire or remove edges and still go through the old
// neighbours.
std::vector<SeqVertex> targetsOf(const SeqGraph& g, SeqVertex v)
{
    std::vector<SeqVertex> out;
    for (SeqGraph::Edge e : g.outEdges(v))
        out.push_back(e->target);
    return out;
}

std::vector<SeqVertex> sourcesOf(const SeqGraph& g, SeqVertex v)
{
    std::vector<SeqVertex> in;
    for (SeqGraph::Edge e : g.inEdges(v))
        in.push_back(e->source);
    return in;
}

// Multiplicity and flag of the only in- (or out-) edge, else {0, onRef}.
SimpleEdge onlyEdge(const SeqGraph& g, SeqVertex v, bool in)
{
    // A tail has no out-edge, so that side counts as multiplicity 0 and takes the vertex's own
    // reference flag.
    if (in ? g.inDegree(v) == 1 : g.outDegree(v) == 1)
        return g[in ? v->inHead : v->outHead];
    return SimpleEdge(g[v].onRef, 0);
}

size_t commonPrefixLength(const std::string& a, const std::string& b, size_t limit)
{
    size_t n = 0;
    while (n < limit && n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

// Counts back from both ends; `limit` lets a caller keep the suffix out of bases already given to
// a prefix.
size_t commonSuffixLength(const std::string& a, const std::string& b, size_t limit)
{
    size_t n = 0;
    while (n < limit && n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n])
        ++n;
    return n;
}

}  // namespace

// The id is carried over, not drawn again, because the vertex already took one when it was made in
// the split graph.
SeqVertex addVertexCopy(SeqGraph& g, const SeqStringVertex& data)
{
    SeqStringVertex d;
    d.sequence = data.sequence;
    d.mark = data.mark;
    d.id = data.id;
    return g.addVertex(d);
}

bool applyUntilNoChange(SeqGraph& g, bool (*step)(SeqGraph&, SeqVertex))
{
    bool any = false;
    for (bool again = true; again;) {
        again = false;
        for (SeqVertex v : g.vertices())
            if (step(g, v)) {
                // A successful step may have removed vertices still ahead in this list, so the
                // walk is dropped and begun afresh. The work ends when a whole walk changes
                // nothing.
                any = again = true;
                break;
            }
    }
    return any;
}

// Starts are gathered before anything is merged, then each chain is traced and joined in turn. A
// closed ring in which each vertex has one way in and one way out has no start and stays as it is.
bool zipChains(SeqGraph& g)
{
    if (g.vertexCount() == 0)
        return false;
    std::vector<SeqVertex> starts;
    for (SeqVertex v : g.vertices()) {
        if (g.outDegree(v) != 1)
            continue;
        // A vertex whose only predecessor leads nowhere else lies inside a chain. In A->B->C just
        // A qualifies; if A also led to D, B would be a start of its own.
        if (g.inDegree(v) == 1 && g.outDegree(v->inHead->source) <= 1)
            continue;
        starts.push_back(v);
    }
    // The later vertices of a traced chain are not starts themselves, so merging one chain does
    // not remove the start of another.
    bool changed = false;
    for (SeqVertex s : starts)
        changed |= mergeChain(g, traceChain(g, s));
    return changed;
}

// Follows single out-edges as long as the next vertex has a single in-edge and the same `onRef` as
// the start, so zipping does not mix reference and other vertices. A start that cannot be extended
// comes back as a chain of one, which `mergeChain` refuses.
std::vector<SeqVertex> traceChain(const SeqGraph& g, SeqVertex start)
{
    std::vector<SeqVertex> chain{start};
    const bool r = g[start].onRef;
    if (g.outDegree(start) != 1)
        return chain;
    SeqVertex q = start->outHead->target;
    if (g.inDegree(q) != 1 || q == start)
        return chain;
    while (g[q].onRef == r) {
        chain.push_back(q);
        if (g.outDegree(q) != 1)
            break;
        SeqVertex n = q->outHead->target;
        // Stopping at the start or at a self-loop keeps a cycle from being followed for ever.
        if (g.inDegree(n) != 1 || n == q || n == start)
            break;
        q = n;
    }
    return chain;
}

bool mergeChain(SeqGraph& g, const std::vector<SeqVertex>& chain)
{
    if (chain.empty() || chain.front() == chain.back())
        return false;
    std::string sequence;
    for (SeqVertex v : chain)
        sequence += g[v].sequence;
    // The new vertex takes over the outer edges while the old ones are still there to be read, so
    // the chain itself is removed last.
    SeqVertex merged = newVertex(g, sequence);
    for (SeqGraph::Edge e : g.outEdges(chain.back()))
        g.addOrMergeEdge(merged, e->target, g[e]);
    // If the chain's end leads back to its front, the loop above has added an edge from `merged`
    // to the front, and this one turns it into a self-edge of `merged`.
    for (SeqGraph::Edge e : g.inEdges(chain.front()))
        g.addOrMergeEdge(e->source, merged, g[e]);
    for (SeqVertex v : chain)
        g.removeVertex(v);
    return true;
}

// Works out the shared ends without touching the graph or its id counter, so a caller can look at
// `prefix` and `suffix` and still give up. `toSplits_` is held by reference and must outlive the
// object.
SplitSharedSequence::SplitSharedSequence(SeqGraph& g, const std::vector<SeqVertex>& toSplits_)
    : graph(&g), toSplits(toSplits_)
{
    if (toSplits.size() < 2)
        throw std::runtime_error("number of toSplits < 2");
    size_t m = g[toSplits[0]].sequence.size();
    for (SeqVertex v : toSplits)
        m = std::min(m, g[v].sequence.size());
    const std::string& first = g[toSplits[0]].sequence;
    size_t p = m, s = m;
    for (SeqVertex v : toSplits)
        p = std::min(p, commonPrefixLength(first, g[v].sequence, m));
    // The suffix may use just what the prefix left of the shortest sequence, so the two cannot
    // overlap. ACT and ACCT share the prefix AC, which leaves one base of three, and then the
    // suffix T.
    for (SeqVertex v : toSplits)
        s = std::min(s, commonSuffixLength(first, g[v].sequence, m - p));
    prefix = first.substr(0, p);
    suffix = first.substr(first.size() - s);
}

SplitSharedSequence::~SplitSharedSequence()
{
    delete splitGraph;
}

void SplitSharedSequence::split()
{
    SeqGraph& g = *graph;
    delete splitGraph;
    splitGraph = nullptr;
    middleVertices.clear();
    // The small graph shares the id counter, so its vertices can later be copied into the main
    // graph with their ids. The prefix takes the first id, the suffix the second, and the middles
    // follow in the order of `toSplits`.
    splitGraph = new SeqGraph(g.kmerSize, g.vertexIdCounter);
    SeqGraph& sg = *splitGraph;
    prefixVertex = newVertex(sg, prefix);
    suffixVertex = newVertex(sg, suffix);
    for (SeqVertex mid : toSplits) {
        const SimpleEdge toMid = onlyEdge(g, mid, true);
        const SimpleEdge fromMid = onlyEdge(g, mid, false);
        const std::string& seq = g[mid].sequence;
        const int64 rest =
            static_cast<int64>(seq.size()) - static_cast<int64>(prefix.size()) - static_cast<int64>(suffix.size());
        // Nothing lies between the shared ends, so the vertex becomes a direct edge with both
        // multiplicities added: 3 in and 2 out give 5. Of ACT and ACCT the first goes this way,
        // while the second leaves the middle vertex C.
        if (rest < 1) {
            sg.addOrMergeEdge(prefixVertex, suffixVertex,
                              SimpleEdge(toMid.isRef || fromMid.isRef, toMid.multiplicity + fromMid.multiplicity));
            continue;
        }
        SeqVertex m = newVertex(sg, seq.substr(prefix.size(), rest));
        middleVertices.push_back(m);
        sg.addOrMergeEdge(prefixVertex, m, SimpleEdge(toMid.isRef, toMid.multiplicity));
        sg.addOrMergeEdge(m, suffixVertex, SimpleEdge(fromMid.isRef, fromMid.multiplicity));
    }
}

void SplitSharedSequence::applySplit(SeqVertex top, SeqVertex bottom)
{
    if (!splitGraph)
        throw std::runtime_error("splitGraph is NULL");
    SeqGraph& g = *graph;
    const SeqGraph& sg = *splitGraph;
    // From here on the old vertices are gone, and their sequences and edges live on in the split
    // graph alone.
    for (SeqVertex v : toSplits)
        g.removeVertex(v);
    std::map<SeqVertex, SeqVertex> paired;
    for (SeqVertex m : middleVertices)
        paired[m] = addVertexCopy(g, sg[m]);
    // True when the vertices to split all had the same sequence, so that one direct edge is the
    // whole split graph.
    const bool onlyPrefixSuffixEdge = sg.findEdge(prefixVertex, suffixVertex) && sg.outDegree(prefixVertex) == 1;
    // An empty prefix vertex is made just when there is no top to hang the middles on; with a top
    // they connect to it directly. The suffix follows the same rule, so tails without a shared
    // suffix meet in one empty vertex unless they were all equal.
    const bool needPrefix = !prefix.empty() || (!top && !onlyPrefixSuffixEdge);
    const bool needSuffix = !suffix.empty() || (!bottom && !onlyPrefixSuffixEdge);
    SeqVertex topForConnect = top, botForConnect = bottom;
    if (needPrefix) {
        topForConnect = addVertexCopy(g, sg[prefixVertex]);
        if (top) {
            // The link to the prefix is a reference edge as soon as one of the paths behind it is.
            bool ref = false;
            for (SeqGraph::Edge e : sg.outEdges(prefixVertex))
                ref = ref || sg[e].isRef;
            g.addOrMergeEdge(top, topForConnect, SimpleEdge(ref, 1));
        }
    }
    paired[prefixVertex] = topForConnect;
    if (needSuffix) {
        botForConnect = addVertexCopy(g, sg[suffixVertex]);
        if (bottom) {
            bool ref = false;
            for (SeqGraph::Edge e : sg.inEdges(suffixVertex))
                ref = ref || sg[e].isRef;
            g.addOrMergeEdge(botForConnect, bottom, SimpleEdge(ref, 1));
        }
    }
    paired[suffixVertex] = botForConnect;
    if (topForConnect)
        for (SeqGraph::Edge e : sg.outEdges(prefixVertex)) {
            if (e->target == suffixVertex) {
                // With neither a suffix vertex nor a bottom the direct edge is dropped, and equal
                // tails collapse into the prefix vertex.
                if (botForConnect)
                    g.addOrMergeEdge(topForConnect, botForConnect, sg[e]);
            } else {
                g.addOrMergeEdge(topForConnect, paired[e->target], sg[e]);
            }
        }
    // The loop above has placed the direct edges, so those coming from the prefix vertex are
    // skipped here.
    if (botForConnect)
        for (SeqGraph::Edge e : sg.inEdges(suffixVertex))
            if (e->source != prefixVertex)
                g.addOrMergeEdge(paired[e->source], botForConnect, sg[e]);
}

// Each middle must be entered from the top alone and lead to one common bottom, which nothing else
// enters; otherwise the rewrite would disturb other paths. Middles ACT and AGT become A, then C or
// G, then T.
bool mergeDiamondAt(SeqGraph& g, SeqVertex top)
{
    const std::vector<SeqVertex> middles = targetsOf(g, top);
    if (middles.size() < 2)
        return false;
    SeqVertex bottom = nullptr;
    for (SeqVertex m : middles) {
        if (g.outDegree(m) < 1 || g.inDegree(m) != 1)
            return false;
        for (SeqGraph::Edge e : g.outEdges(m)) {
            if (bottom && e->target != bottom)
                return false;
            bottom = e->target;
        }
    }
    if (g.inDegree(bottom) != middles.size())
        return false;
    SplitSharedSequence splitter(g, middles);
    if (splitter.prefix.empty() && splitter.suffix.empty()) {
        // The ids of the prefix and suffix vertices are spent all the same.
        *g.vertexIdCounter += 2;
        return false;
    }
    splitter.split();
    splitter.applySplit(top, bottom);
    return true;
}

// Dead ends are joined once they share ten bases at one end: 6 in front and 12 behind pass, and
// both stretches are moved, while 9 and 9 do not. A refusal spends no ids, as they are drawn in
// `split`.
bool mergeTailsAt(SeqGraph& g, SeqVertex top)
{
    const std::vector<SeqVertex> tails = targetsOf(g, top);
    if (tails.size() < 2)
        return false;
    for (SeqVertex t : tails)
        if (g.outDegree(t) != 0 || g.inDegree(t) > 1)
            return false;
    SplitSharedSequence splitter(g, tails);
    if (splitter.prefix.size() < 10 && splitter.suffix.size() < 10)
        return false;
    splitter.split();
    splitter.applySplit(top, nullptr);
    return true;
}

bool splitSuffixes(SeqGraph& g, std::set<int>& triedIds)
{
    bool any = false;
    for (bool again = true; again;) {
        again = false;
        for (SeqVertex v : g.vertices()) {
            // An id counts as tried even when the split fails, and the set belongs to the caller,
            // so later calls with it skip the vertex too. Vertices made by a split carry new ids
            // and get their turn after the restart.
            if (!triedIds.insert(g[v].id).second)
                continue;
            if (splitSuffixAt(g, v)) {
                any = again = true;
                break;
            }
        }
    }
    return any;
}

// Each predecessor must lead to `v` and nowhere else, since it is about to be replaced. A
// self-loop on `v` and a predecessor that `v` leads back to are refused.
bool canSplitSuffixAt(const SeqGraph& g, SeqVertex v, const std::vector<SeqVertex>& list)
{
    const std::vector<SeqVertex> after = targetsOf(g, v);
    for (SeqVertex m : list) {
        if (m == v || g.outDegree(m) != 1 || m->outHead->target != v)
            return false;
        if (std::find(after.begin(), after.end(), m) != after.end())
            return false;
    }
    return true;
}

// Needs a non-empty list. Equal vertices give back their whole sequence, and differing last bases
// give an empty one.
std::string commonSuffixOf(const SeqGraph& g, const std::vector<SeqVertex>& list)
{
    const std::string& first = g[list[0]].sequence;
    size_t shortest = first.size();
    for (SeqVertex m : list)
        shortest = std::min(shortest, g[m].sequence.size());
    size_t n = shortest;
    for (SeqVertex m : list)
        n = std::min(n, commonSuffixLength(first, g[m].sequence, shortest));
    return first.substr(first.size() - n);
}

bool splitSuffixAt(SeqGraph& g, SeqVertex v)
{
    if (!v)
        throw std::runtime_error("v is NULL_Vertex");
    if (g.inDegree(v) < 2)
        return false;
    const std::vector<SeqVertex> list = sourcesOf(g, v);
    if (!canSplitSuffixAt(g, v, list))
        return false;
    const std::string s = commonSuffixOf(g, list);
    g.takeVertexId();  // the template vertex of the suffix
    if (s.empty())
        return false;
    // A reference source made of nothing but the suffix would be replaced by a bare suffix copy,
    // so the split is refused.
    for (SeqVertex m : list)
        if (g.isRefSource(m)) {
            if (g[m].sequence.size() == s.size())
                return false;
            break;
        }
    bool allSuffix = true;
    for (SeqVertex m : list)
        allSuffix = allSuffix && g[m].sequence.size() == s.size();
    // With nothing in front of the suffix anywhere, each vertex would just be swapped for its twin
    // and reported as a change.
    if (allSuffix)
        return false;
    // Old edges are gathered and removed after the loop, because their data and the in-edge lists
    // are still being read in it.
    std::vector<SeqGraph::Edge> removed;
    for (SeqVertex mid : list) {
        // Each predecessor gets a suffix vertex of its own. GAT and AT share AT: the first becomes
        // G->AT, the second a lone AT that takes over its in-edges, and both lead to `v`.
        // `mergeSuffixAt` accepts this shape if each copy has an in-edge.
        SeqVertex copy = newVertex(g, s);
        SeqGraph::Edge out = mid->outHead;
        SeqVertex incoming = copy;
        if (g[mid].sequence.size() > s.size()) {
            incoming = newVertex(g, g[mid].sequence.substr(0, g[mid].sequence.size() - s.size()));
            g.addOrMergeEdge(incoming, copy, SimpleEdge(g[out].isRef, 1));
            removed.push_back(out);
        }
        g.addOrMergeEdge(copy, v, g[out]);
        for (SeqGraph::Edge e : g.inEdges(mid)) {
            g.addOrMergeEdge(e->source, incoming, g[e]);
            removed.push_back(e);
        }
    }
    // An edge may be recorded twice (a predecessor's out-edge that is also
    // another predecessor's in-edge); each is removed once.
    std::sort(removed.begin(), removed.end());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    for (SeqGraph::Edge e : removed)
        g.removeEdge(e);
    for (SeqVertex m : list)
        g.removeVertex(m);
    return true;
}

// One predecessor is enough. All must have the same sequence, lead only to `v` and have an
// in-edge, so that no source of the graph disappears into a vertex that other paths enter.
bool canMergeSuffixAt(const SeqGraph& g, SeqVertex v, const std::vector<SeqVertex>& prevs)
{
    if (prevs.empty())
        return false;
    const std::string& first = g[prevs[0]].sequence;
    for (SeqVertex p : prevs)
        if (g.outDegree(p) != 1 || p->outHead->target != v || g.inDegree(p) < 1 || g[p].sequence != first)
            return false;
    return true;
}

bool mergeSuffixAt(SeqGraph& g, SeqVertex v)
{
    const std::vector<SeqVertex> prevs = sourcesOf(g, v);
    if (!canMergeSuffixAt(g, v, prevs))
        return false;
    // The shared sequence is used once for all predecessors: two AC vertices before GT become one
    // ACGT, entered by the in-edges of both.
    SeqVertex merged = newVertex(g, g[prevs[0]].sequence + g[v].sequence);
    std::vector<SeqGraph::Edge> removed;
    for (SeqVertex p : prevs)
        for (SeqGraph::Edge e : g.inEdges(p)) {
            g.addOrMergeEdge(e->source, merged, g[e]);
            removed.push_back(e);
        }
    for (SeqGraph::Edge e : g.outEdges(v))
        g.addOrMergeEdge(merged, e->target, g[e]);
    std::sort(removed.begin(), removed.end());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    for (SeqGraph::Edge e : removed)
        g.removeEdge(e);
    for (SeqVertex p : prevs)
        g.removeVertex(p);
    g.removeVertex(v);
    return true;
}

}  // namespace GRAPH
