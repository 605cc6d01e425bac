#include "algo/assembler/kmerpathfixup.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/timer.h"
#include "base/timerlaps.h"

namespace GRAPH {

namespace {

const uint64 kNotAVertex = ~uint64(0);

inline int baseCode(char c)
{
    switch (c) {
    case 'A':
    case 'a':
        return 0;
    case 'C':
    case 'c':
        return 1;
    case 'G':
    case 'g':
        return 2;
    case 'T':
    case 't':
        return 3;
    default:
        return 4;
    }
}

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

void fixupKmerPathGraph(KmerPathGraph& prev, KmerPathGraph& next, std::vector<HaplotypeInfo>& dangling,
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
    {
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
    laps->lap(lowerTimer);
    {
        for (size_t xi = 0; xi < prev.kmers.size(); ++xi) {
            const KmerVertex& x = prev.kmers[xi];
            if (x.not_valid)
                continue;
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
                s.rowLists.resize(a);
                s.colLists.resize(b);
                for (size_t r = 0; r < a; ++r)
                    s.rowLists[r] = next.newOccurrenceList(k + 1);
                for (size_t c = 0; c < b; ++c)
                    s.colLists[c] = next.newOccurrenceList(k + 1);
                for (const Occurrence& o : prev.occurrenceLists[listId].occurrences) {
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
                        if (reference && m == q.start) {
                            const int out_idx = outTable[baseCode(q.bases[m + k])];
                            assert(out_idx >= 0 && "out_idx >= 0");
                            next.ref_source = s.pathStart[outs[out_idx]];
                        }
                    }
                    if (reference && m + k == q.stop && q.start < m) {
                        const int in_idx = inTable[baseCode(q.bases[m - 1])];
                        assert(in_idx >= 0 && "in_idx >= 0");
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
        next.set_refidx_start_end();
        if (verbose) {
            fprintf(stderr, "After kmerpath add connect path:\n");
            next.dump(stderr);
        }
    }
    laps->lap(connectTimer);
    next.mergeSimpleVertices();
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
    if (verbose) {
        fprintf(stderr, "After kmerpth merge path:\n");
        next.dump(stderr);
    }
    laps->lap(mergeTimer);
}

}  // namespace GRAPH
