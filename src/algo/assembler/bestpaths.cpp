/*
 * Scores paths bottom-up: an iterative depth-first walk finishes a vertex after the targets it can
 * still enter, and finishing merges the targets' sorted lists into the vertex's own through a
 * heap. The lists lie end to end in one record array, found by a begin and a count per vertex, and
 * hold links instead of strings. The vertices must be numbered before the walk, because that index
 * addresses the per-vertex arrays. Bases are spelled from the links for the start vertex's records
 * and for trace output.
 */
#include "algo/assembler/bestpaths.h"

#include <cmath>
#include <iostream>

namespace {

using GRAPH::SeqGraph;
typedef SeqGraph::Vertex Vertex;

// round(x) as a 64-bit integer; NaN gives 0 and values past the range stop
// at its ends, so that callers may narrow the result by wrapping.
int64 roundToInt64(double x)
{
    if (std::isnan(x))
        return 0;
    double r = std::round(x);
    // The bounds lie just inside the int64 range, about 9.223e18, because casting a double outside
    // it is undefined.
    if (r >= 9.2e18)
        return INT64_MAX;
    if (r <= -9.2e18)
        return INT64_MIN;
    return static_cast<int64>(r);
}

// One record of a vertex's list: the path goes on with record childRecord
// of vertex child (-1: the path ends at this vertex). The bases are spelled
// from these links at the end, so no vertex copies its successors' strings.
struct PathRecord {
    double score;
    int32 child;
    int32 childRecord;
    bool isRef;
};

// A target's list entering the merge at one vertex: its edge's log weight,
// the next record of the list to take, and that record's key score.
struct Candidate {
    double logWeight;
    double keyScore;
    int64 key;
    int32 target;
    int32 record;
    bool edgeRef;
};

// The array max-heap over lround(key score * 1e8). Ties fall as this exact
// shape gives them (the right child only when strictly greater), which the
// path order of equal scores depends on.
class CandidateHeap {
public:
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }
    void push(const Candidate& c)
    {
        items_.push_back(c);
        size_t i = items_.size() - 1;
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!(items_[i].key > items_[parent].key))
                break;
            std::swap(items_[i], items_[parent]);
            i = parent;
        }
    }
    Candidate pop()
    {
        Candidate top = items_[0];
        // Needs a non-empty heap. With one entry this is a self-assignment, and the pop_back then
        // leaves nothing to sift.
        items_[0] = items_.back();
        items_.pop_back();
        size_t i = 0, n = items_.size();
        for (;;) {
            size_t left = 2 * i + 1, right = left + 1;
            if (left >= n)
                break;
            size_t child = right < n && items_[right].key > items_[left].key ? right : left;
            if (!(items_[i].key < items_[child].key))
                break;
            std::swap(items_[i], items_[child]);
            i = child;
        }
        return top;
    }
    // Shifts every entry's log weight and key score; the array stays as it is.
    void subtract(double d)
    {
        for (Candidate& c : items_) {
            c.logWeight -= d;
            c.keyScore -= d;
            c.key = roundToInt64(c.keyScore * 1e8);
        }
    }

private:
    std::vector<Candidate> items_;
};

class BestPathWalk {
public:
    BestPathWalk(SeqGraph& g, int maxPaths, bool trace) : g_(g), maxPaths_(maxPaths), trace_(trace) {}

    void run(std::vector<HaplotypeInfo>& out)
    {
        out.clear();
        // Ids are renumbered even when the source or sink turns out to be missing; the old ones
        // are kept for the trace.
        for (Vertex v : g_.vertices()) {
            v->index = vertices_.size();
            oldIds_.push_back(g_[v].id);
            g_[v].id = static_cast<int32>(vertices_.size());
            vertices_.push_back(v);
        }
        begin_.assign(vertices_.size(), 0);
        count_.assign(vertices_.size(), 0);
        state_.assign(vertices_.size(), NEW);
        Vertex start = g_.getRefSource();
        end_ = g_.getRefSink();
        if (!start || !end_)
            return;
        visit(start);
        const int32 s = static_cast<int32>(start->index);
        out.resize(count_[s]);
        for (int32 r = 0; r < count_[s]; ++r) {
            const PathRecord& rec = records_[begin_[s] + r];
            out[r].score = rec.score;
            out[r].isRef = rec.isRef;
            spell(s, r, out[r].bases);
        }
    }

private:
    enum : uint8 {
        NEW,
        IN_PROGRESS,
        DONE
    };

    struct Frame {
        Vertex v;
        SeqGraph::Edge next;
    };

    void visit(Vertex start)
    {
        std::vector<Frame> stack;
        state_[start->index] = IN_PROGRESS;
        stack.push_back({start, start->outHead});
        while (!stack.empty()) {
            Frame& f = stack.back();
            // Edges to targets already reached need no descent; finish goes over the whole edge
            // list again and reads their records.
            while (f.next && state_[f.next->target->index] != NEW)
                f.next = f.next->outNext;
            if (f.next) {
                Vertex t = f.next->target;
                // Advanced before the push, since growing the stack may move the frames and leave
                // f dangling.
                f.next = f.next->outNext;
                state_[t->index] = IN_PROGRESS;
                stack.push_back({t, t->outHead});
                continue;
            }
            finish(f.v);
            stack.pop_back();
        }
    }

    void finish(Vertex v)
    {
        const size_t vi = v->index;
        state_[vi] = DONE;
        begin_[vi] = static_cast<int32>(records_.size());
        if (!v->outHead) {
            if (v == end_) {
                // The empty path at the sink: score 0 and isRef true are neutral, so a path's
                // score is the sum of its edge terms and it is reference only if each of its edges
                // is.
                records_.push_back({0.0, -1, 0, true});
                count_[vi] = 1;
            }
            return;
        }
        heap_.clear();
        double total = 0;
        int64 available = 0;
        for (SeqGraph::Edge e : g_.outEdges(v)) {
            const int32 t = static_cast<int32>(e->target->index);
            // Besides targets still in progress, this drops those with no record, which includes
            // leaves other than the sink.
            if (state_[t] != DONE || count_[t] == 0)
                continue;
            // The floor of 0.5 keeps the logarithm finite for a multiplicity of zero.
            const double w = e->data.multiplicity > 0.5 ? static_cast<double>(e->data.multiplicity) : 0.5;
            total += w;
            available += count_[t];
            const double lw = std::log10(w);
            Candidate c{lw, lw + records_[begin_[t]].score, 0, t, 0, e->data.isRef};
            c.key = roundToInt64(c.keyScore * 1e8);
            heap_.push(c);
        }
        if (heap_.empty()) {
            traceVertex(vi);
            return;
        }
        // The total is known only after the last edge, so the normalization comes here.
        // Multiplicities 3 and 1 give log10(3/4) = -0.125 and log10(1/4) = -0.602.
        heap_.subtract(std::log10(total));
        const int64 n = std::min<int64>(maxPaths_ > 0 ? maxPaths_ : 0, available);
        for (int64 filled = 0; filled < n && !heap_.empty(); ++filled) {
            Candidate c = heap_.pop();
            // r points into records_, which the next push_back may reallocate; the new record is
            // built from it first, and the code below indexes afresh.
            const PathRecord& r = records_[begin_[c.target] + c.record];
            records_.push_back({c.logWeight + r.score, c.target, c.record, r.isRef && c.edgeRef});
            // A target's list is already sorted, so only its next record has to compete; the heap
            // thus holds at most one entry per out-edge.
            if (c.record + 1 < count_[c.target]) {
                ++c.record;
                c.keyScore = c.logWeight + records_[begin_[c.target] + c.record].score;
                c.key = roundToInt64(c.keyScore * 1e8);
                heap_.push(c);
            }
        }
        count_[vi] = static_cast<int32>(records_.size() - begin_[vi]);
        traceVertex(vi);
    }

    void spell(int32 v, int32 r, std::string& bases) const
    {
        bases.clear();
        while (v >= 0) {
            // The links lead from the start towards the sink, so appending gives the bases in
            // reading order.
            bases += g_[vertices_[v]].sequence;
            const PathRecord& rec = records_[begin_[v] + r];
            v = rec.child;
            r = rec.childRecord;
        }
    }

    void traceVertex(size_t vi)
    {
        if (!trace_)
            return;
        std::cerr << "id v" << oldIds_[vi] << "\n";
        HaplotypeInfo info;
        for (int32 r = 0; r < count_[vi]; ++r) {
            const PathRecord& rec = records_[begin_[vi] + r];
            info.score = rec.score;
            info.isRef = rec.isRef;
            spell(static_cast<int32>(vi), r, info.bases);
            std::cerr << r << " " << info.toString() << "\n";
        }
    }

    SeqGraph& g_;
    const int maxPaths_;
    const bool trace_;
    Vertex end_ = nullptr;
    std::vector<Vertex> vertices_;
    std::vector<int32> oldIds_;
    std::vector<int32> begin_, count_;
    std::vector<uint8> state_;
    std::vector<PathRecord> records_;
    CandidateHeap heap_;
};

}  // namespace

std::string HaplotypeInfo::toString() const
{
    // Keeps the low 32 bits of the scaled score: -0.125 prints as -12500000, while -30 scales to
    // -3000000000 and prints as 1294967296.
    const int32 scaled = static_cast<int32>(static_cast<uint32>(static_cast<uint64>(roundToInt64(score * 1e8))));
    std::string s = "bases=" + bases + ",";
    if (isRef)
        s += 'R';
    if (atRefStart)
        s += 'S';
    if (atRefEnd)
        s += 'E';
    return s + ",score=" + std::to_string(scaled) + "*.00000001";
}

void findBestPaths(GRAPH::SeqGraph& graph, int maxPaths, std::vector<HaplotypeInfo>& out, bool trace)
{
    BestPathWalk(graph, maxPaths, trace).run(out);
}
