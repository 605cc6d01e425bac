#include "algo/assembler/kmerpathfixup.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/basecodes.h"
#include "base/timer.h"
#include "base/timerlaps.h"

namespace GRAPH {

namespace {

const uint64 kNotAVertex = ~uint64(0);

bool isPathVertex(const SeqKmerGraph& g, SeqKmerGraph::Vertex v)
{
    const int32 id = g[v].kmerId;
    return g.inDegree(v) == 1 && g.outDegree(v) == 1 && id != g.refSourceKmerId && id != g.refSinkKmerId;
}

// Tables of one fix-up, kept per thread across steps and regions.
struct FixupScratch {
    std::vector<int32> pathStart, pathEnd;  // per path of prev: its vertices in next
    std::string bases;                      // k + 1 bases per vertex of next
    std::vector<uint8> links;               // in-path x out-path link bits of one vertex
    std::vector<int32> rowLists, colLists;  // occurrence lists of one vertex's paths
    std::vector<int32> kmerIndex;           // conversion: k-mer id -> vertex
    // Advance: per vertex its anchor path (-1 when invalid), whether it ends
    // that path, the base its k-mer gains and its new reference flag; per
    // path the bases gained on the left (nearest first) and on the right,
    // `steps` of room each, and its reference flag; the filtered reference
    // occurrences of one step per vertex.
    std::vector<int32> anchor;
    std::vector<uint8> anchorEnd, vertexRef, pathRef, linkRef;
    std::string ext, leftBuf, rightBuf, grown;
    std::vector<int32> leftLen, rightLen;
    std::vector<std::vector<Occurrence>> refLists;
};

FixupScratch& scratch()
{
    thread_local FixupScratch s;
    return s;
}

}  // namespace

int countNonPathVertices(const SeqKmerGraph& graph)
{
    int n = 0;
    for (SeqKmerGraph::Vertex v : graph.vertices())
        n += !isPathVertex(graph, v);
    return n;
}

void convertKmerGraphToKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& graph, KmerPathGraph& target,
                                     const ReadSequenceKmerGraphBuilder& builder)
{
    const int k = builder.kmerSize;
    std::vector<int32>& index = scratch().kmerIndex;
    index.assign(factory.size(), -1);
    std::vector<bool> onRef;
    int32 n = 0;
    // A vertex's own index sits in its scratch word: the map by k-mer id
    // serves the occurrences, and a graph may hold a k-mer twice.
    for (SeqKmerGraph::Vertex v : graph.vertices()) {
        if (isPathVertex(graph, v)) {
            v->index = kNotAVertex;
            continue;
        }
        v->index = static_cast<uint64>(n);
        index[graph[v].kmerId] = n;
        onRef.push_back(graph[v].onRef);
        ++n;
    }
    assert(n > 0 && "non_path_vertex_num > 0");
    target.reset(k, 5 * n, 5 * n);
    for (int32 e = 0; e < n; ++e)
        target.addKmer();
    for (int32 i = 0; i < 2 * n; ++i)
        target.newOccurrenceList(k);
    for (const ReadSequenceKmerGraphBuilder::Sample& sample : builder.samples)
        for (const SeqKmers* s : sample.seqs)
            for (size_t i = static_cast<size_t>(s->seq->start); i < s->kmerIds.size(); ++i) {
                const int32 e = index[s->kmerIds[i]];
                if (e >= 0)
                    target.occurrenceLists[s->seq->isRef ? e : n + e].occurrences.push_back(
                        Occurrence{s->seq, static_cast<int32>(i)});
            }
    for (int32 e = 0; e < n; ++e) {
        KmerVertex& v = target.kmers[e];
        v.isRef = onRef[e];
        v.refOccurrences = onRef[e] ? e : -1;
        v.readOccurrences = n + e;
    }
    target.ref_source = graph.refSourceKmerId >= 0 ? index[graph.refSourceKmerId] : -1;
    target.ref_sink = graph.refSinkKmerId >= 0 ? index[graph.refSinkKmerId] : -1;
    assert(target.ref_source >= 0 && "kmerPathGraph.ref_source>=0");
    assert(target.ref_sink >= 0 && "kmerPathGraph.ref_sink>=0");
    for (SeqKmerGraph::Vertex v : graph.vertices()) {
        if (v->index == kNotAVertex)
            continue;
        for (SeqKmerGraph::Edge e : graph.outEdges(v)) {
            std::string seq = target.takeString();
            seq.assign(graph[v].kmer->bases, static_cast<size_t>(k));
            SeqKmerGraph::Vertex t = e->target;
            seq += graph[t].kmer->bases[k - 1];
            while (t->index == kNotAVertex) {
                t = t->outHead->target;
                seq += graph[t].kmer->bases[k - 1];
            }
            target.addPath(static_cast<int>(v->index), static_cast<int>(t->index), seq, graph[e].isRef);
        }
    }
    target.set_refidx_start_end();
}

bool dumpAsKmerPathGraph(const KMerFactory& factory, const SeqKmerGraph& graph,
                         const ReadSequenceKmerGraphBuilder& builder, FILE* out)
{
    bool source = false, sink = false;
    int n = 0;
    for (SeqKmerGraph::Vertex v : graph.vertices()) {
        source |= graph[v].kmerId == graph.refSourceKmerId;
        sink |= graph[v].kmerId == graph.refSinkKmerId;
        n += !isPathVertex(graph, v);
    }
    if (!source || !sink || n == 0)
        return false;
    KmerPathGraph g;
    g.init();
    convertKmerGraphToKmerPathGraph(factory, graph, g, builder);
    // One write, so that the dump stays whole beside other threads' output.
    char* text = nullptr;
    size_t size = 0;
    FILE* buffer = open_memstream(&text, &size);
    if (!buffer)
        return false;
    g.dump(buffer);
    fclose(buffer);
    fwrite(text, 1, size, out);
    free(text);
    return true;
}

namespace {

// Step one: the paths of prev become paths of next, which has (k+1)-mer
// vertices: a path's first and last (k+1)-mers are its vertices there (one
// when it is a single (k+1)-mer), joined by the path itself.
void lowerPrevPaths(KmerPathGraph& prev, KmerPathGraph& next, FixupScratch& s, bool verbose)
{
    const int k = prev.k;
    const size_t w = static_cast<size_t>(k) + 1;  // bases of a vertex of next
    next.reset(k + 1, static_cast<int>(prev.kmers.capacity()), static_cast<int>(prev.paths.capacity()));
    s.pathStart.assign(prev.paths.size(), -1);
    s.pathEnd.assign(prev.paths.size(), -1);
    s.bases.clear();
    auto newVertex = [&](const KmerPath& p, const char* bases, bool refStart, bool refEnd) {
        const int v = next.addKmer();
        KmerVertex& x = next.kmers[v];
        x.isRef = p.isRef;
        x.refStart = refStart;
        x.refEnd = refEnd;
        s.bases.append(bases, w);
        return v;
    };
    for (size_t id = 0; id < prev.paths.size(); ++id) {
        KmerPath& p = prev.paths[id];
        if (p.not_valid)
            continue;
        const bool refStart = prev.kmers[p.start_kmer_id].refStart;
        const bool refEnd = prev.kmers[p.end_kmer_id].refEnd;
        if (p.seq.size() == w) {
            s.pathStart[id] = s.pathEnd[id] = newVertex(p, p.seq.data(), refStart, refEnd);
        } else {
            s.pathStart[id] = newVertex(p, p.seq.data(), refStart, false);
            s.pathEnd[id] = newVertex(p, p.seq.data() + p.seq.size() - w, false, refEnd);
            next.addPath(s.pathStart[id], s.pathEnd[id], p.seq, p.isRef);
        }
        if (p.isRef && p.start_kmer_id == prev.ref_source)
            next.ref_source = s.pathStart[id];
        if (p.isRef && p.end_kmer_id == prev.ref_sink)
            next.ref_sink = s.pathEnd[id];
    }
    if (verbose) {
        fprintf(stderr, "After kmerpth add path:\n");
        next.dump(stderr);
    }
}

// Step two, at vertex xi of prev: the paths of next across it, one for
// each in-path and out-path of xi that a read or the reference joins
// there (or every one, with forceLinks, where xi has a single path on one
// side), with the occurrences of the (k+1)-mers at its ends.
void linkAcrossVertex(const KmerPathGraph& prev, KmerPathGraph& next, FixupScratch& s, size_t xi, bool forceLinks,
                      bool verbose)
{
    const int k = prev.k;
    const size_t w = static_cast<size_t>(k) + 1;
    const KmerVertex& x = prev.kmers[xi];
    if (x.not_valid)
        return;
    const std::vector<int32>& ins = x.inPaths;
    const std::vector<int32>& outs = x.outPaths;
    const size_t a = ins.size(), b = outs.size();
    // Base code -> in-path row (the base before x) and out-path
    // column (the base after x); a later path takes a code over.
    int inTable[5] = {-1, -1, -1, -1, -1}, outTable[5] = {-1, -1, -1, -1, -1};
    for (size_t r = 0; r < a; ++r)
        inTable[baseCode(s.bases[s.pathEnd[ins[r]] * w])] = static_cast<int>(r);
    for (size_t c = 0; c < b; ++c)
        outTable[baseCode(s.bases[s.pathStart[outs[c]] * w + k])] = static_cast<int>(c);
    s.links.assign(a * b, 0);
    // The occurrences of x as (k+1)-mers of the paths around it, and
    // the links the (k+2)-base windows across x make.
    auto scan = [&](int32 listId, uint8 bit, bool reference) {
        const std::vector<Occurrence>& found = prev.occurrenceLists[listId].occurrences;
        // A list takes at most one entry per occurrence of x: room for
        // all at once instead of growing entry by entry (the lists are
        // recycled with their room across the sizes).
        s.rowLists.resize(a);
        s.colLists.resize(b);
        for (size_t r = 0; r < a; ++r) {
            s.rowLists[r] = next.newOccurrenceList(k + 1);
            next.occurrenceLists[s.rowLists[r]].occurrences.reserve(found.size());
        }
        for (size_t c = 0; c < b; ++c) {
            s.colLists[c] = next.newOccurrenceList(k + 1);
            next.occurrenceLists[s.colLists[c]].occurrences.reserve(found.size());
        }
        for (const Occurrence& o : found) {
            const ReadSequence& q = *o.seq;
            const int32 m = o.pos;
            if (q.start > m || m + k > q.stop)
                continue;
            int r = -1;
            if (q.start < m) {
                r = inTable[baseCode(q.bases[m - 1])];
                if (r >= 0)
                    next.occurrenceLists[s.rowLists[r]].occurrences.push_back(Occurrence{o.seq, m - 1});
            }
            if (m + k < q.stop) {
                const int c = outTable[baseCode(q.bases[m + k])];
                if (c >= 0) {
                    next.occurrenceLists[s.colLists[c]].occurrences.push_back(Occurrence{o.seq, m});
                    if (r >= 0)
                        s.links[r * b + c] |= bit;
                }
                // A sequence of a single k-mer has no base after it:
                // no path leaves the reference there.
                // (Without a path carrying it the start is lost:
                // the check after the scans says so.)
                if (reference && m == q.start) {
                    const int out_idx = outTable[baseCode(q.bases[m + k])];
                    if (out_idx >= 0)
                        next.ref_source = s.pathStart[outs[out_idx]];
                }
            }
            if (reference && m + k == q.stop && q.start < m) {
                const int in_idx = inTable[baseCode(q.bases[m - 1])];
                if (in_idx >= 0)
                    next.ref_sink = s.pathEnd[ins[in_idx]];
            }
        }
        for (size_t r = 0; r < a; ++r)
            if (!next.occurrenceLists[s.rowLists[r]].occurrences.empty()) {
                KmerVertex& v = next.kmers[s.pathEnd[ins[r]]];
                (reference ? v.refOccurrences : v.readOccurrences) = s.rowLists[r];
            }
        for (size_t c = 0; c < b; ++c)
            if (!next.occurrenceLists[s.colLists[c]].occurrences.empty()) {
                KmerVertex& v = next.kmers[s.pathStart[outs[c]]];
                (reference ? v.refOccurrences : v.readOccurrences) = s.colLists[c];
            }
    };
    if (x.isRef && x.refOccurrences >= 0)
        scan(x.refOccurrences, 2, true);
    if (x.readOccurrences >= 0)
        scan(x.readOccurrences, 1, false);
    const int32 self = static_cast<int32>(xi);
    if (forceLinks && self != prev.ref_source && self != prev.ref_sink) {
        if (a == 1)
            for (size_t c = 0; c < b; ++c)
                s.links[c] |= 4;
        if (b == 1)
            for (size_t r = 0; r < a; ++r)
                s.links[r * b] |= 4;
    }
    for (size_t r = 0; r < a; ++r)
        for (size_t c = 0; c < b; ++c) {
            const uint8 cell = s.links[r * b + c];
            if (!cell)
                continue;
            const int from = s.pathEnd[ins[r]], to = s.pathStart[outs[c]];
            std::string seq = next.takeString();
            seq.assign(s.bases, from * w, w);
            seq += s.bases[to * w + k];
            next.addPath(from, to, seq, (cell & 2) != 0);
            if (verbose)
                fprintf(stderr, "link vertex %d to %d with flag %d\n", from, to, cell);
        }
}

// Step three, after the merge: vertices of next that no path touches are
// dropped, their bases kept as dangling haplotypes with keepIsolated.
void dropIsolatedVertices(KmerPathGraph& next, const FixupScratch& s, size_t w, std::vector<HaplotypeInfo>& dangling,
                          bool keepIsolated, bool verbose)
{
    for (size_t i = 0; i < next.kmers.size(); ++i) {
        KmerVertex& v = next.kmers[i];
        if (v.not_valid || !v.inPaths.empty() || !v.outPaths.empty())
            continue;
        v.not_valid = 1;
        if (keepIsolated) {
            dangling.emplace_back();
            HaplotypeInfo& h = dangling.back();
            h.score = 0;
            h.bases.assign(s.bases, i * w, w);
            h.isRef = h.atRefStart = h.atRefEnd = false;
        }
        if (verbose)
            fprintf(stderr, "remove iso kmer : %.*s\n", static_cast<int>(w), s.bases.data() + i * w);
    }
}

}  // namespace

bool fixupKmerPathGraph(KmerPathGraph& prev, KmerPathGraph& next, std::vector<HaplotypeInfo>& dangling,
                        const std::string& refBases, bool keepIsolated, bool verbose, bool forceLinks, TimerLaps* laps)
{
    (void)refBases;
    static NamedTimer* lowerTimer = findNamedTimer("\"kmerpath_add_lower_path\"");
    static NamedTimer* connectTimer = findNamedTimer("\"kmerpath_connect\"");
    static NamedTimer* mergeTimer = findNamedTimer("\"kmerpath_merge\"");
    FixupScratch& s = scratch();
    const int k = prev.k;
    const size_t w = static_cast<size_t>(k) + 1;  // bases of a vertex of next
    std::optional<TimerLaps> ownLaps;
    if (!laps)
        laps = &ownLaps.emplace();
    if (verbose) {
        fprintf(stderr, "prev kmerpath graph:\n");
        prev.dump(stderr);
        laps->restart();
    }
    lowerPrevPaths(prev, next, s, verbose);
    laps->lap(lowerTimer);
    {
        for (size_t xi = 0; xi < prev.kmers.size(); ++xi)
            linkAcrossVertex(prev, next, s, xi, forceLinks, verbose);
        // A reference end that no path of the larger size carries (a long
        // repeat can leave the reference's first or last k-mer on no path
        // once pruned) leaves nothing to anchor haplotypes on: the region
        // cannot be assembled at this size.
        if (!next.hasReferenceEnds()) {
            laps->lap(connectTimer);
            return false;
        }
        next.set_refidx_start_end();
        if (verbose) {
            fprintf(stderr, "After kmerpath add connect path:\n");
            next.dump(stderr);
        }
    }
    laps->lap(connectTimer);
    next.mergeSimpleVertices();
    dropIsolatedVertices(next, s, w, dangling, keepIsolated, verbose);
    if (verbose) {
        fprintf(stderr, "After kmerpth merge path:\n");
        next.dump(stderr);
    }
    laps->lap(mergeTimer);
    return true;
}

namespace {

// The growth of the advance's paths so far: each path's bases with those
// gained on the left (nearest first) and on the right, `room` each.
struct Growth {
    const KmerPathGraph& g;
    FixupScratch& s;
    size_t room;

    int length(int32 p) const { return static_cast<int>(g.paths[p].seq.size()) + s.leftLen[p] + s.rightLen[p]; }

    // Base i of path p as the steps so far have grown it.
    char baseAt(int32 p, int i) const
    {
        const int left = s.leftLen[p];
        if (i < left)
            return s.leftBuf[p * room + (left - 1 - i)];
        i -= left;
        const std::string& seq = g.paths[p].seq;
        if (i < static_cast<int>(seq.size()))
            return seq[i];
        return s.rightBuf[p * room + (i - seq.size())];
    }
};

// The anchors: vertex 2p starts path p, 2p + 1 ends it. False unless the
// graph's ids are those a step keeps (see advanceKmerPathGraph).
bool findAnchors(const KmerPathGraph& g, FixupScratch& s, size_t n)
{
    for (size_t p = 0; p < g.paths.size(); ++p)
        if ((p < n) == (g.paths[p].not_valid != 0))
            return false;
    s.anchor.assign(2 * n, -1);
    s.anchorEnd.assign(2 * n, 0);
    for (size_t x = 0; x < 2 * n; ++x) {
        const KmerVertex& v = g.kmers[x];
        if (v.not_valid)
            continue;
        const size_t a = v.inPaths.size(), b = v.outPaths.size();
        const bool end = a == 1 && b != 1;
        if (!end && !(b == 1 && a != 1))
            return false;
        const int32 p = end ? v.inPaths[0] : v.outPaths[0];
        if (static_cast<size_t>(p) >= n || static_cast<size_t>(2 * p + (end ? 1 : 0)) != x)
            return false;
        // Links at a reference end rest on occurrences: none where it has no
        // paths on one side.
        if ((static_cast<int32>(x) == g.ref_source || static_cast<int32>(x) == g.ref_sink) && a != 0 && b != 0)
            return false;
        for (int32 q : end ? v.outPaths : v.inPaths)
            if (q == p)
                return false;
        s.anchor[x] = p;
        s.anchorEnd[x] = end;
    }
    for (size_t p = 0; p < n; ++p) {
        const KmerPath& path = g.paths[p];
        const int32 from = path.start_kmer_id, to = path.end_kmer_id;
        // A start (end) vertex that is not its path's own is merged away by
        // a step: its id must be free.
        if (from < 0 || to < 0 || g.kmers[from].not_valid || g.kmers[to].not_valid)
            return false;
        if ((s.anchor[from] != static_cast<int32>(p) || s.anchorEnd[from]) && !g.kmers[2 * p].not_valid)
            return false;
        if ((s.anchor[to] != static_cast<int32>(p) || !s.anchorEnd[to]) && !g.kmers[2 * p + 1].not_valid)
            return false;
    }
    return s.anchor[g.ref_source] >= 0 && s.anchor[g.ref_sink] >= 0;
}

// Room for `room` steps: the gained bases, the paths' reference flags and
// the per-vertex tables of one step.
void prepareGrowth(const KmerPathGraph& g, FixupScratch& s, size_t n, size_t room)
{
    s.leftLen.assign(n, 0);
    s.rightLen.assign(n, 0);
    s.leftBuf.resize(n * room);
    s.rightBuf.resize(n * room);
    s.pathRef.resize(n);
    for (size_t p = 0; p < n; ++p)
        s.pathRef[p] = g.paths[p].isRef;
    s.ext.resize(2 * n);
    s.vertexRef.resize(2 * n);
    s.linkRef.resize(2 * n);  // per path: the link it absorbs on the left, on the right
    if (s.refLists.size() < 2 * n)
        s.refLists.resize(2 * n);
}

// The reference occurrences of one step from size k: per vertex those the
// step keeps, the links they make, and where the step's lowering and its
// reference scans put the reference ends (source, sink). False when a
// reference occurrence leaves the paths, which a step cannot take.
bool scanReferenceStep(const KmerPathGraph& g, const Growth& grown, size_t n, int k, int32& source, int32& sink)
{
    FixupScratch& s = grown.s;
    source = sink = -1;
    for (size_t p = 0; p < n; ++p) {
        if (!s.pathRef[p])
            continue;
        if (g.paths[p].start_kmer_id == g.ref_source)
            source = static_cast<int32>(2 * p);
        if (g.paths[p].end_kmer_id == g.ref_sink)
            sink = static_cast<int32>(2 * p + 1);
    }
    std::fill(s.linkRef.begin(), s.linkRef.end(), 0);
    for (size_t xi = 0; xi < 2 * n; ++xi) {
        const KmerVertex& x = g.kmers[xi];
        std::vector<Occurrence>& kept = s.refLists[xi];
        kept.clear();
        if (s.anchor[xi] < 0 || !x.isRef || x.refOccurrences < 0)
            continue;
        const std::vector<int32>& ins = x.inPaths;
        const std::vector<int32>& outs = x.outPaths;
        int inTable[5] = {-1, -1, -1, -1, -1}, outTable[5] = {-1, -1, -1, -1, -1};
        for (size_t r = 0; r < ins.size(); ++r)
            inTable[baseCode(grown.baseAt(ins[r], grown.length(ins[r]) - k - 1))] = static_cast<int>(r);
        for (size_t c = 0; c < outs.size(); ++c)
            outTable[baseCode(grown.baseAt(outs[c], k))] = static_cast<int>(c);
        const bool end = s.anchorEnd[xi];
        for (const Occurrence& o : g.occurrenceLists[x.refOccurrences].occurrences) {
            const ReadSequence& q = *o.seq;
            const int32 m = o.pos;
            if (q.start > m || m + k > q.stop)
                continue;
            int r = -1;
            if (q.start < m) {
                r = inTable[baseCode(q.bases[m - 1])];
                if (r == 0 && end)
                    kept.push_back(Occurrence{o.seq, m - 1});
            }
            if (m + k < q.stop) {
                const int c = outTable[baseCode(q.bases[m + k])];
                if (c >= 0) {
                    if (c == 0 && !end)
                        kept.push_back(Occurrence{o.seq, m});
                    if (r >= 0)
                        s.linkRef[end ? 2 * outs[c] : 2 * ins[r] + 1] = 1;
                }
                if (m == q.start) {
                    if (c < 0)
                        return false;
                    source = static_cast<int32>(2 * outs[c]);
                }
            }
            if (m + k == q.stop && q.start < m) {
                if (r < 0)
                    return false;
                sink = static_cast<int32>(2 * ins[r] + 1);
            }
        }
    }
    return true;
}

// The step from size k: vertex flags from their anchor paths as they were,
// then the paths' flags through the links they absorb, their bases and the
// reference occurrences.
void applyStep(KmerPathGraph& g, FixupScratch& s, size_t n, size_t room, int k)
{
    for (size_t xi = 0; xi < 2 * n; ++xi)
        if (s.anchor[xi] >= 0)
            s.vertexRef[xi] = s.pathRef[s.anchor[xi]];
    for (size_t xi = 0; xi < 2 * n; ++xi) {
        if (s.anchor[xi] < 0)
            continue;
        KmerVertex& x = g.kmers[xi];
        const bool end = s.anchorEnd[xi];
        for (int32 p : end ? x.outPaths : x.inPaths) {
            s.pathRef[p] = s.pathRef[p] && s.linkRef[end ? 2 * p : 2 * p + 1];
            int32& len = end ? s.leftLen[p] : s.rightLen[p];
            (end ? s.leftBuf : s.rightBuf)[p * room + len++] = s.ext[xi];
        }
        const bool scanned = x.isRef && x.refOccurrences >= 0;
        std::vector<Occurrence>& kept = s.refLists[xi];
        if (scanned && !kept.empty()) {
            OccurrenceList& list = g.occurrenceLists[x.refOccurrences];
            list.occurrences.swap(kept);
            list.length = k + 1;
        } else {
            x.refOccurrences = -1;
        }
        x.isRef = s.vertexRef[xi];
        if (end)
            x.refStart = 0;
        else
            x.refEnd = 0;
        x.refidx =
            x.isRef && x.refOccurrences >= 0 ? wrapRefidx(g.occurrenceLists[x.refOccurrences].occurrences[0].pos) : -1;
    }
    for (int32 e : {g.ref_source, g.ref_sink}) {
        KmerVertex& v = g.kmers[e];
        if (v.refOccurrences >= 0 && g.occurrenceLists[v.refOccurrences].occurrences.size() == 1) {
            if (e == g.ref_source)
                v.refStart = 1;
            if (e == g.ref_sink)
                v.refEnd = 1;
        }
    }
}

// Each path takes the bases its steps gained, and its reference flag.
void spliceGrownBases(KmerPathGraph& g, FixupScratch& s, size_t n, size_t room)
{
    for (size_t p = 0; p < n; ++p) {
        KmerPath& path = g.paths[p];
        path.isRef = s.pathRef[p];
        if (s.leftLen[p] == 0 && s.rightLen[p] == 0)
            continue;
        s.grown.clear();
        for (int i = s.leftLen[p] - 1; i >= 0; --i)
            s.grown += s.leftBuf[p * room + i];
        s.grown += path.seq;
        s.grown.append(s.rightBuf, p * room, s.rightLen[p]);
        path.seq.swap(s.grown);
    }
}

// The read occurrences that every step from size k0 kept: those whose
// sequence spells the bases the k-mer gained, all `taken` at once.
void keepReadOccurrences(KmerPathGraph& g, const FixupScratch& s, size_t n, int k0, int taken)
{
    const int k = k0 + taken;
    for (size_t xi = 0; xi < 2 * n; ++xi) {
        KmerVertex& x = g.kmers[xi];
        if (s.anchor[xi] < 0 || x.readOccurrences < 0)
            continue;
        const bool end = s.anchorEnd[xi];
        const std::string& seq = g.paths[s.anchor[xi]].seq;
        // The gained bases in order along the sequence.
        const char* gained = end ? seq.data() + seq.size() - k : seq.data() + k0;
        OccurrenceList& list = g.occurrenceLists[x.readOccurrences];
        size_t kept = 0;
        for (const Occurrence& o : list.occurrences) {
            const ReadSequence& q = *o.seq;
            const int32 first = end ? o.pos - taken : o.pos + k0;  // of the gained bases in q
            if (q.start > (end ? first : o.pos) || (end ? o.pos + k0 : first + taken) > q.stop)
                continue;
            // Equal bytes have equal codes; only other bytes need the table.
            bool same = std::memcmp(q.bases + first, gained, static_cast<size_t>(taken)) == 0;
            if (!same) {
                same = true;
                for (int i = 0; i < taken && same; ++i)
                    same = baseCode(q.bases[first + i]) == baseCode(gained[i]);
            }
            if (same)
                list.occurrences[kept++] = Occurrence{o.seq, end ? first : o.pos};
        }
        list.occurrences.resize(kept);
        list.length = k;
        if (kept == 0)
            x.readOccurrences = -1;
    }
}

}  // namespace

int advanceKmerPathGraph(KmerPathGraph& g, int steps)
{
    if (steps <= 0 || g.kmers.size() % 2 != 0 || g.ref_source < 0 || g.ref_sink < 0)
        return 0;
    FixupScratch& s = scratch();
    const size_t n = g.kmers.size() / 2;  // valid paths, each anchoring ids 2p and 2p + 1
    if (g.paths.size() < n || !findAnchors(g, s, n))
        return 0;
    const size_t room = static_cast<size_t>(steps);
    prepareGrowth(g, s, n, room);
    const Growth grown{g, s, room};
    const int k0 = g.k;
    int taken = 0;
    for (; taken < steps; ++taken) {
        const int k = k0 + taken;  // the size this step starts from
        bool ok = true;
        for (size_t p = 0; p < n && ok; ++p)
            ok = grown.length(static_cast<int32>(p)) >= k + 2;
        if (!ok)
            break;
        for (size_t x = 0; x < 2 * n; ++x) {
            const int32 p = s.anchor[x];
            if (p >= 0)
                s.ext[x] = s.anchorEnd[x] ? grown.baseAt(p, grown.length(p) - k - 1) : grown.baseAt(p, k);
        }
        // The reference ends must stay where they are.
        int32 source, sink;
        if (!scanReferenceStep(g, grown, n, k, source, sink) || source != g.ref_source || sink != g.ref_sink)
            break;
        applyStep(g, s, n, room, k);
    }
    if (taken == 0)
        return 0;
    spliceGrownBases(g, s, n, room);
    keepReadOccurrences(g, s, n, k0, taken);
    g.k = k0 + taken;
    return taken;
}

}  // namespace GRAPH
