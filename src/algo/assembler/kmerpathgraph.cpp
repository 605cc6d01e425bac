/*
 * Keeps a graph of k-mer vertices joined by paths of bases, and walks, simplifies and prints it.
 * Vertices and paths refer to each other by index, and merging only sets not_valid, so an id stays
 * good until init or reset empties the vectors. The walks share visitState, which each one clears
 * before it starts, so the marks of one walk are lost to the next. Positions flow from
 * set_refidx_start_end, which fills refidx on reference vertices, to hasLongIndel, which extends
 * them to the others. collectPathCover works backwards from the sinks and builds its sequences
 * from the suffixes of finished vertices.
 */
#include "algo/assembler/kmerpathgraph.h"

#include <algorithm>
#include <cassert>
#include <utility>

namespace GRAPH {

// Unlike reset, this destroys the occurrence lists, so the free index must go to -1 with them. The
// spare lists and strings are left alone and still serve addKmer and takeString.
void KmerPathGraph::init()
{
    k = 0;
    ref_source = ref_sink = -1;
    kmers.clear();
    paths.clear();
    occurrenceLists.clear();
    freeOccurrenceList = -1;
}

void KmerPathGraph::reset(int kmerSize, int kmerCapacity, int pathCapacity)
{
    k = kmerSize;
    ref_source = ref_sink = -1;
    // The path lists are emptied before they are parked, so addKmer can hand them out as they are.
    // This must come before kmers.clear(), which would free their storage.
    for (KmerVertex& v : kmers) {
        v.inPaths.clear();
        v.outPaths.clear();
        spareLists_.push_back(std::move(v.inPaths));
        spareLists_.push_back(std::move(v.outPaths));
    }
    kmers.clear();
    for (KmerPath& p : paths) {
        p.seq.clear();
        spareStrings_.push_back(std::move(p.seq));
    }
    paths.clear();
    // The free lists are always the indices from 0 up to this one, so a single number describes
    // them. With five lists it becomes 4, and they are handed out as 4, 3, 2, 1, 0; at -1 new ones
    // are appended.
    freeOccurrenceList = static_cast<int32>(occurrenceLists.size()) - 1;
    kmers.reserve(kmerCapacity);
    paths.reserve(pathCapacity);
    occurrenceLists.reserve(4 * static_cast<size_t>(pathCapacity) + 2 * static_cast<size_t>(kmerCapacity));
}

// Appending may move occurrenceLists, so a reference into it must not be held across this call;
// keep the index instead.
int KmerPathGraph::newOccurrenceList(int length)
{
    if (freeOccurrenceList < 0) {
        occurrenceLists.emplace_back();
        occurrenceLists.back().length = length;
        return static_cast<int>(occurrenceLists.size()) - 1;
    }
    const int i = freeOccurrenceList--;
    occurrenceLists[i].occurrences.clear();
    occurrenceLists[i].length = length;
    return i;
}

// The new vertex may move kmers, so references to other vertices end here. The id is the index and
// grows in creation order.
int KmerPathGraph::addKmer()
{
    kmers.emplace_back();
    KmerVertex& v = kmers.back();
    // Each list takes a spare if one is left, so the last spare may serve the in-paths alone while
    // the out-paths start without storage.
    for (std::vector<int32>* list : {&v.inPaths, &v.outPaths})
        if (!spareLists_.empty()) {
            *list = std::move(spareLists_.back());
            spareLists_.pop_back();
        }
    return static_cast<int>(kmers.size()) - 1;
}

std::string KmerPathGraph::takeString()
{
    if (spareStrings_.empty())
        return std::string();
    std::string s = std::move(spareStrings_.back());
    spareStrings_.pop_back();
    s.clear();
    return s;
}

// The path spans two k-mers, so it needs at least k + 1 bases: with k = 3, ACGT joins ACG to CGT.
// A path from a vertex to itself enters both lists of that vertex.
void KmerPathGraph::addPath(int start_kmer_id, int end_kmer_id, std::string& seq, bool isRef)
{
    assert(start_kmer_id >= 0 && start_kmer_id < (int)kmers.size() &&
           "start_kmer_id >= 0 && start_kmer_id < (int)kmers.size()");
    assert(end_kmer_id >= 0 && end_kmer_id < (int)kmers.size() &&
           "end_kmer_id >= 0 && end_kmer_id < (int)kmers.size()");
    assert((int)seq.size() > k && "(int)curr.seq.size()>k");
    const int32 id = static_cast<int32>(paths.size());
    paths.emplace_back();
    KmerPath& p = paths.back();
    // The swap moves the bases without copying and gives the caller the new path's empty string;
    // the clear makes that result certain.
    p.seq.swap(seq);
    seq.clear();
    p.start_kmer_id = start_kmer_id;
    p.end_kmer_id = end_kmer_id;
    p.isRef = isRef;
    kmers[start_kmer_id].outPaths.push_back(id);
    kmers[end_kmer_id].inPaths.push_back(id);
}

bool KmerPathGraph::hasReferenceEnds() const
{
    return ref_source >= 0 && ref_sink >= 0 && !kmers[ref_source].not_valid && !kmers[ref_sink].not_valid;
}

void KmerPathGraph::set_refidx_start_end()
{
    assert(ref_source >= 0 && "ref_source >= 0");
    assert(ref_sink >= 0 && "ref_sink >= 0");
    assert(!kmers[ref_source].not_valid && "!kmers[ref_source].not_valid");
    assert(!kmers[ref_sink].not_valid && "!kmers[ref_sink].not_valid");
    // A k-mer that occurs several times in the reference takes its first listed position. Vertices
    // off the reference keep the refidx they had.
    for (KmerVertex& v : kmers)
        if (v.isRef && v.refOccurrences != -1 && !occurrenceLists[v.refOccurrences].occurrences.empty())
            v.refidx = wrapRefidx(occurrenceLists[v.refOccurrences].occurrences[0].pos);
    // The end flags need exactly one reference occurrence, because a repeated k-mer does not tell
    // which of its places the end is.
    auto once = [this](const KmerVertex& v) {
        return v.refOccurrences >= 0 && occurrenceLists[v.refOccurrences].occurrences.size() == 1;
    };
    if (once(kmers[ref_source]))
        kmers[ref_source].refStart = 1;
    if (once(kmers[ref_sink]))
        kmers[ref_sink].refEnd = 1;
}

namespace {

enum Step {
    DESCEND,
    SKIP,
    STOP
};

// Depth-first walk from root along valid out-paths, without recursion: a
// vertex is in progress (1) from entry and done (2) at exit. step(v, p) sees
// every out-path p of a vertex v in order and says whether to enter p's end
// (only for an unvisited one), go on, or stop the walk (then true).
template <class StepFn>
bool walkDepthFirst(KmerPathGraph& g, int32 root, StepFn step)
{
    // Each frame holds a vertex and the index of its next out-path, so a vertex resumes where it
    // left off once its descendants are done.
    std::vector<std::pair<int32, size_t>> stack;
    g.kmers[root].visitState = 1;
    stack.emplace_back(root, 0);
    while (!stack.empty()) {
        const int32 v = stack.back().first;
        // This reference points into the stack and dies when emplace_back moves it. It is
        // therefore advanced before a push and not used after one.
        size_t& next = stack.back().second;
        if (next == g.kmers[v].outPaths.size()) {
            g.kmers[v].visitState = 2;
            stack.pop_back();
            continue;
        }
        const int32 pid = g.kmers[v].outPaths[next++];
        if (g.paths[pid].not_valid)
            continue;
        // The callback runs before the end vertex is marked, so it can tell a new vertex (0) from
        // one on the current stack (1) or a finished one (2).
        const Step s = step(v, pid);
        if (s == STOP)
            return true;
        const int32 w = g.paths[pid].end_kmer_id;
        if (s == DESCEND && g.kmers[w].visitState == 0) {
            g.kmers[w].visitState = 1;
            stack.emplace_back(w, 0);
        }
    }
    return false;
}

}  // namespace

bool KmerPathGraph::hasLoop()
{
    for (KmerPath& p : paths)
        p.isLoopEdge = 0;
    for (KmerVertex& v : kmers)
        v.visitState = 0;
    bool loop = false;
    // Every unvisited valid vertex serves as a root, so a cycle that no source vertex leads to is
    // found too.
    for (size_t root = 0; root < kmers.size(); ++root) {
        if (kmers[root].not_valid || kmers[root].visitState != 0)
            continue;
        walkDepthFirst(*this, static_cast<int32>(root), [&](int32, int32 pid) {
            KmerPath& p = paths[pid];
            const KmerVertex& w = kmers[p.end_kmer_id];
            // State 1 means w is still on the stack, so this path leads back to one of its own
            // ancestors. A path from a vertex to itself counts as well. The walk goes on after a
            // hit, so that the other closing paths get their mark.
            if (w.visitState == 1) {
                p.isLoopEdge = 1;
                loop = true;
            }
            return w.not_valid ? SKIP : DESCEND;
        });
    }
    return loop;
}

bool KmerPathGraph::hasLongIndel(int tolerance)
{
    for (KmerVertex& v : kmers)
        v.visitState = 0;
    if (ref_source < 0)
        return false;
    // Only what the reference source reaches is examined. A stop leaves visitState and the
    // propagated positions half done.
    return walkDepthFirst(*this, ref_source, [&](int32 vid, int32 pid) {
        const KmerVertex& v = kmers[vid];
        const KmerPath& p = paths[pid];
        KmerVertex& w = kmers[p.end_kmer_id];
        // Both end k-mers lie inside the path, so its length less k is the distance between their
        // first bases: 25 bases at k = 10 move the position by 15.
        const int added = static_cast<int>(p.seq.size()) - k;
        // The end vertex has a position to compare with only if it is on the reference or already
        // finished. Suppose v is at 100, w at 130 and the tolerance is 10: the gap is 30, so a
        // path adding 15 stops the walk and one adding 25 does not.
        if (!p.isRef && (w.isRef || w.visitState == 2)) {
            const int gap = static_cast<int>(w.refidx) - static_cast<int>(v.refidx);
            if (added < gap - tolerance || added > gap + tolerance)
                return STOP;
        }
        // The first path to arrive fixes the position of an off-reference vertex. Returning
        // DESCEND then marks it visited, so later arrivals are measured against that position
        // instead of replacing it.
        if (w.visitState == 0 && !w.isRef)
            w.refidx = wrapRefidx(v.refidx + added);
        return DESCEND;
    });
}

void KmerPathGraph::mergeSimpleVertices()
{
    // One pass is enough: a merge swaps one path id for another in the neighbour's list, so no
    // other vertex gains or loses a path. The path lists are taken to hold valid paths only.
    for (size_t i = 0; i < kmers.size(); ++i) {
        KmerVertex& v = kmers[i];
        if (v.not_valid || static_cast<int32>(i) == ref_source || static_cast<int32>(i) == ref_sink ||
            v.inPaths.size() != 1 || v.outPaths.size() != 1)
            continue;
        const int32 a = v.inPaths[0], b = v.outPaths[0];
        if (a == b)  // a path from the vertex to itself: nothing to join
            continue;
        KmerPath& pa = paths[a];
        KmerPath& pb = paths[b];
        // The second path begins with the k-mer that ends the first, so its first k bases are
        // skipped. With k = 3, ACGT and CGTA give ACGTA.
        pa.seq.append(pb.seq, static_cast<size_t>(k), std::string::npos);
        const bool isRef = pa.isRef && pb.isRef;
        // The lower id survives, whichever side it is on, which keeps the numbering in creation
        // order. The far vertex has its entry replaced in place, so the order of its list, which
        // the walks follow, does not change.
        if (a < b) {
            pa.end_kmer_id = pb.end_kmer_id;
            pa.isRef = isRef;
            pb.not_valid = 1;
            std::vector<int32>& far = kmers[pb.end_kmer_id].inPaths;
            std::replace(far.begin(), far.end(), b, a);
        } else {
            // The joined bases were built in pa, but here pb survives, so it takes them over
            // together with pa's start vertex.
            pb.seq.swap(pa.seq);
            pb.start_kmer_id = pa.start_kmer_id;
            pb.isRef = isRef;
            pa.not_valid = 1;
            std::vector<int32>& far = kmers[pb.start_kmer_id].outPaths;
            std::replace(far.begin(), far.end(), a, b);
        }
        v.not_valid = 1;
    }
}

int KmerPathGraph::nextTopologyChange(int maxKmerSize) const
{
    // Such a vertex merges and branches at once, so the very next size can already pull it apart.
    for (const KmerVertex& v : kmers)
        if (!v.not_valid && v.inPaths.size() >= 2 && v.outPaths.size() >= 2)
            return k;
    int best = maxKmerSize;
    // The start k-mer merges several paths and grows to the right, while the end k-mer branches
    // and grows to the left, so both close in along this path. At k = 10 a path of 14 bases
    // shrinks to a single k-mer at size 14, and the shape can change there.
    for (const KmerPath& p : paths)
        if (!p.not_valid && kmers[p.start_kmer_id].inPaths.size() >= 2 && kmers[p.end_kmer_id].outPaths.size() >= 2)
            best = std::min(best, static_cast<int>(p.seq.size()));
    return best;
}

int KmerPathGraph::validKmerCount() const
{
    return static_cast<int>(
        std::count_if(kmers.begin(), kmers.end(), [](const KmerVertex& v) { return !v.not_valid; }));
}

int KmerPathGraph::validPathCount() const
{
    return static_cast<int>(std::count_if(paths.begin(), paths.end(), [](const KmerPath& p) { return !p.not_valid; }));
}

void KmerPathGraph::dump(FILE* out) const
{
    fprintf(out, "PathGraph_K%d_KC%d_EC%d_RS%d_RE%d{\n", k, validKmerCount(), validPathCount(), ref_source, ref_sink);
    for (size_t i = 0; i < paths.size(); ++i) {
        const KmerPath& p = paths[i];
        if (p.not_valid)
            continue;
        fprintf(out, "P%d[%d(%d) ", static_cast<int>(i), p.start_kmer_id,
                static_cast<int>(kmers[p.start_kmer_id].refidx));
        fwrite(p.seq.data(), 1, p.seq.size(), out);
        fprintf(out, " %d(%d)]%c%c\n", p.end_kmer_id, static_cast<int>(kmers[p.end_kmer_id].refidx),
                p.isRef ? 'R' : ' ', p.isLoopEdge ? 'L' : ' ');
    }
    for (size_t i = 0; i < kmers.size(); ++i) {
        const KmerVertex& v = kmers[i];
        if (v.not_valid)
            continue;
        for (int32 d : v.inPaths)
            fprintf(out, "%d ", d);
        fprintf(out, "> V%d(%d)[%d,%d]%s%s%s >", static_cast<int>(i), static_cast<int>(v.refidx), v.refOccurrences,
                v.readOccurrences, v.isRef ? "R" : "", v.refStart ? "S" : "", v.refEnd ? "E" : "");
        for (int32 d : v.outPaths)
            fprintf(out, " %d", d);
        fputc('\n', out);
    }
    fputs("}\n", out);
    // Each list entry must name a valid path whose matching end is this vertex. The findings are
    // only printed, to stderr even when the dump goes elsewhere.
    for (size_t c = 0; c < kmers.size(); ++c) {
        const KmerVertex& v = kmers[c];
        if (v.not_valid)
            continue;
        for (int pass = 0; pass < 2; ++pass)
            for (int32 d : pass == 0 ? v.inPaths : v.outPaths) {
                const KmerPath& p = paths[d];
                if (p.not_valid)
                    fprintf(stderr, "error : in edge %d of kmer %d is not valid\n", d, static_cast<int>(c));
                else if (pass == 0 && p.end_kmer_id != static_cast<int32>(c))
                    fprintf(stderr, "error : in edge %d of kmer %d , end kmer id is %d\n", d, static_cast<int>(c),
                            p.end_kmer_id);
                else if (pass == 1 && p.start_kmer_id != static_cast<int32>(c))
                    fprintf(stderr, "error : in edge %d of kmer %d , start kmer id is %d\n", d, static_cast<int>(c),
                            p.start_kmer_id);
            }
    }
}

void KmerPathGraph::collectPathCover(std::vector<HaplotypeInfo>& out, bool trace)
{
    const size_t n = kmers.size();
    // The table only grows, and every list in use is cleared below, so its storage carries over to
    // later calls. coverLists_[v] will hold the sequences that lead from v to a sink.
    if (coverLists_.size() < n)
        coverLists_.resize(n);
    for (size_t i = 0; i < n; ++i) {
        coverLists_[i].clear();
        kmers[i].visitState = 0;
    }
    std::vector<HaplotypeInfo> collected;
    std::vector<std::pair<int32, size_t>> stack;
    // Appends to v's list the records that path p to t hands back.
    auto extend = [&](int32 v, int32 pid) {
        const KmerPath& p = paths[pid];
        const KmerVertex& t = kmers[p.end_kmer_id];
        const std::vector<HaplotypeInfo>& suffixes = coverLists_[p.end_kmer_id];
        size_t from = 0, to = suffixes.size();
        // Several paths into t share its suffixes instead of each taking all of them, which keeps
        // the number of records from multiplying. With three suffixes and two in-paths, the first
        // in-path takes suffixes 1 and 2 and the other takes suffix 0: three records, not six. A
        // lone suffix goes to every in-path.
        if (t.inPaths.size() >= 2) {
            if (t.inPaths[0] == pid)
                from = suffixes.size() > 1 ? 1 : 0;
            else
                to = std::min<size_t>(to, 1);
        }
        const KmerVertex& vv = kmers[v];
        for (size_t i = from; i < to; ++i) {
            const HaplotypeInfo& s = suffixes[i];
            HaplotypeInfo r;
            r.score = 0;
            r.bases.reserve(p.seq.size() + s.bases.size());
            r.bases = p.seq;
            // A suffix starts with the k-mer that ends this path, so those k bases are dropped: at
            // k = 3, AACG and ACGTT give AACGTT. A sink's suffix has no bases, and the path stands
            // alone.
            if (!s.bases.empty())
                r.bases.append(s.bases, std::min(static_cast<size_t>(k), s.bases.size()), std::string::npos);
            // A record stays a reference record only while every path on it and the final sink are
            // reference. The start flag is set anew at each step back, so the root's value
            // remains; the end flag is carried from the sink.
            r.isRef = p.isRef && s.isRef;
            r.atRefStart = vv.isRef && vv.refStart;
            r.atRefEnd = s.atRefEnd;
            coverLists_[v].push_back(std::move(r));
        }
    };
    auto finish = [&](int32 v) {
        KmerVertex& vv = kmers[v];
        vv.visitState = 2;
        if (!trace)
            return;
        fprintf(stderr, "kmer %d%s\n", static_cast<int>(v), vv.inPaths.empty() ? "*" : "");
        const std::vector<HaplotypeInfo>& list = coverLists_[v];
        for (size_t i = 0; i < list.size(); ++i)
            fprintf(stderr, "%d %s\n", static_cast<int>(i), list[i].toString().c_str());
    };
    // Starts the visit of v; false when v needs no frame (a sink, finished).
    auto enter = [&](int32 v) {
        KmerVertex& vv = kmers[v];
        vv.visitState = 1;
        // A sink yields one record without bases, which the paths into it extend. Without it no
        // sequence would be built at all.
        if (vv.outPaths.empty()) {
            HaplotypeInfo r;
            r.score = 0;
            r.isRef = vv.isRef;
            r.atRefStart = vv.isRef && vv.refStart;
            r.atRefEnd = vv.isRef && vv.refEnd;
            coverLists_[v].push_back(std::move(r));
            finish(v);
            return false;
        }
        stack.emplace_back(v, 0);
        return true;
    };
    for (size_t root = 0; root < n; ++root) {
        const KmerVertex& rv = kmers[root];
        if (rv.not_valid || !rv.inPaths.empty())
            continue;
        if (rv.visitState == 0 && enter(static_cast<int32>(root))) {
            // Frame (v, i): out-path i of v is the next to hand back records;
            // its end vertex is visited first.
            while (!stack.empty()) {
                const int32 v = stack.back().first;
                // enter may push a frame and move the stack, which ends this reference, so i is
                // advanced only in the branches that do not call enter.
                size_t& i = stack.back().second;
                const std::vector<int32>& outs = kmers[v].outPaths;
                if (i == outs.size()) {
                    stack.pop_back();
                    finish(v);
                    continue;
                }
                const int32 pid = outs[i];
                const KmerPath& p = paths[pid];
                KmerVertex& t = kmers[p.end_kmer_id];
                if (p.not_valid || t.not_valid || t.visitState == 1) {
                    // A vertex in progress closes a cycle: a dead end.
                    ++i;
                } else if (t.visitState == 0) {
                    // i stays put on purpose: when the frame comes up again, t is finished and the
                    // same path goes through extend.
                    enter(p.end_kmer_id);  // the frame of v is revisited after t finishes
                } else {
                    ++i;
                    extend(v, pid);
                }
            }
        }
        // No path leads into a root, so its records are not shared with other vertices and are
        // taken whole. A cycle that no source reaches adds nothing.
        const std::vector<HaplotypeInfo>& list = coverLists_[root];
        collected.insert(collected.end(), list.begin(), list.end());
    }
    out.swap(collected);
}

}  // namespace GRAPH
