/*
 * Turns prepared sequences into walks over a k-mer graph. The constructor computes the k-mer ids
 * once; a build then resets the tables indexed by id and threads the sequences sample by sample.
 * Those tables steer the walks: a k-mer with no counted repeat is normally found again through its
 * entry in uniqueVertices, while a repeated one gets a new vertex unless an existing edge already
 * leads to it. Unless merging is switched on, the reference has to be threaded before the reads,
 * because it throws on reaching a unique vertex that already exists.
 */
#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "algo/assembler/graphdot.h"
#include "base/timer.h"

namespace GRAPH {

namespace {

NamedTimer* timer(const char* name)
{
    return findNamedTimer(name);
}

// Called from the initializer list, so a bad size throws before prepare computes anything with it.
int checkKmerSize(int k)
{
    if (k <= 0)
        throw std::runtime_error("bad minkKmerSize");
    return k;
}

}  // namespace

ReadSequenceKmerGraphBuilder::ReadSequenceKmerGraphBuilder(int kmerSize_, KMerFactory* table_, ReadSequenceList* list_,
                                                           bool startAtExisting, int capacity, bool allowNonUnique)
    : kmerSize(checkKmerSize(kmerSize_)), samplesCapacity(capacity), table(table_), list(list_),
      allowRefNonUnique(allowNonUnique), startAtExistingVertex(startAtExisting)
{
    static NamedTimer* prepareTimer = timer("\"assemble_kg_build_prepare\"");
    TimerScope scope(prepareTimer);
    prepare();
}

ReadSequenceKmerGraphBuilder::~ReadSequenceKmerGraphBuilder()
{
    static NamedTimer* clearTimer = timer("\"assemble_kg_build_clear\"");
    TimerScope scope(clearTimer);
    clearSequences();
}

void ReadSequenceKmerGraphBuilder::clearSequences()
{
    samples.clear();
    storage_.clear();
}

void ReadSequenceKmerGraphBuilder::prepare()
{
    samples.clear();
    storage_.clear();
    // Reserved up front: samples point into the storage.
    storage_.reserve(list->entries.size());
    for (const ReadSequence& e : list->entries) {
        if (e.stop - e.start < kmerSize)
            continue;
        Sample* sample = nullptr;
        // Names are compared as pointers, so equal texts at different addresses make separate
        // samples.
        for (Sample& s : samples)
            if (s.name == e.sample) {
                sample = &s;
                break;
            }
        if (!sample) {
            samples.push_back(Sample{e.sample, {}});
            sample = &samples.back();
        }
        storage_.emplace_back();
        computeKmerIds(storage_.back(), kmerSize, e, *table);
        sample->seqs.push_back(&storage_.back());
    }
}

// A k-mer shared by two sequences stays unique; only a repeat inside one sequence counts. Ids 5,
// 7, 5, 5 in one sequence raise nonUniqueKmers[5] by 1, since the third 5 finds its stamp already
// in counted.
bool ReadSequenceKmerGraphBuilder::countUniqueness()
{
    // Per k-mer id: the last sequence that held it, and the last one whose
    // repeat of it was counted. One pass per sequence finds the ids it
    // holds twice or more, each counted once per sequence.
    std::vector<uint32>& lastSeen = seenIn_;
    std::vector<uint32>& counted = countedIn_;
    lastSeen.assign(nonUniqueKmers.size(), 0);
    counted.assign(nonUniqueKmers.size(), 0);
    bool refRepeats = false;
    uint32 stamp = 0;
    for (const Sample& sample : samples) {
        for (const SeqKmers* s : sample.seqs) {
            // Stamps start at 1, so the 0 left by assign means not seen yet, and no clearing is
            // needed between sequences.
            ++stamp;
            // Positions run from 0 to stop - k: with k = 3 and stop = 10 there are 8 k-mers. A
            // single k-mer cannot repeat.
            const size_t n = static_cast<size_t>(s->seq->stop - kmerSize + 1);
            if (n < 2)
                continue;
            for (size_t i = 0; i < n; ++i) {
                const uint64 id = s->kmerIds[i];
                if (lastSeen[id] != stamp) {
                    lastSeen[id] = stamp;
                } else if (counted[id] != stamp) {
                    counted[id] = stamp;
                    ++nonUniqueKmers[id];
                    if (stamp == 1)
                        refRepeats = true;  // the first sequence, the reference
                }
            }
        }
    }
    return refRepeats;
}

// Clears what an earlier build left behind: uniqueVertices would still point into the previous
// graph, and an old refSourceKmerId would make the next reference throw.
void ReadSequenceKmerGraphBuilder::resetForBuild(uint64 n)
{
    refSourceKmerId = -1;
    built = false;
    dumpCounter = 0;
    nonUniqueKmers.assign(n, 0);
    uniqueVertices.assign(n, nullptr);
}

SeqKmerGraph* ReadSequenceKmerGraphBuilder::buildReadThreadingGraph(int32* idCounter, int traceFlags)
{
    static NamedTimer* prepareTimer = timer("\"assemble_kg_build_prepare\"");
    static NamedTimer* sizeTimer = timer("\"assemble_kg_build_calcsize\"");
    static NamedTimer* threadTimer = timer("\"assemble_kg_build_threading\"");
    static NamedTimer* clearTimer = timer("\"assemble_kg_build_clear\"");
    resetForBuild(0);
    std::unique_ptr<SeqKmerGraph> g(new SeqKmerGraph(kmerSize, idCounter, samplesCapacity, pools));
    {
        TimerScope scope(prepareTimer);
        // The tables are indexed by k-mer id, so they need one entry per k-mer in the table before
        // counting starts.
        resetForBuild(table->size());
    }
    bool refRepeats;
    {
        TimerScope scope(sizeTimer);
        refRepeats = countUniqueness();
    }
    if (refRepeats && !allowRefNonUnique) {
        {
            TimerScope scope(clearTimer);
            // After this refusal samples is empty, so another build on the same builder would have
            // nothing to thread. The unique_ptr frees the unused graph.
            clearSequences();
        }
        return nullptr;
    }
    TimerScope scope(threadTimer);
    threadAll(*g, traceFlags);
    return g.release();
}

// Skips the uniqueness count, so nonUniqueKmers stays at zero and each k-mer gets one vertex to
// rejoin. The two switches set here remain set on the builder afterwards.
SeqKmerGraph* ReadSequenceKmerGraphBuilder::buildMultiKmerGraph(int32* idCounter, int traceFlags)
{
    static NamedTimer* threadTimer = timer("\"assemble_kg_build_threading\"");
    countBackwards = false;
    mergeRefIntoUnique = true;
    resetForBuild(0);
    std::unique_ptr<SeqKmerGraph> g(new SeqKmerGraph(kmerSize, idCounter, samplesCapacity, pools));
    TimerScope scope(threadTimer);
    resetForBuild(table->size());
    threadAll(*g, traceFlags);
    return g.release();
}

void ReadSequenceKmerGraphBuilder::threadAll(SeqKmerGraph& g, int traceFlags)
{
    for (const Sample& sample : samples) {
        for (const SeqKmers* s : sample.seqs) {
            threadKmers(g, *s);
            if (traceFlags & 0x20) {
                const ReadSequence& seq = *s->seq;
                char head[512];
                snprintf(head, sizeof head, "threading_%d.%d.%s.%s_%d_%d.dot", kmerSize, dumpCounter++,
                         sample.name ? sample.name : "", seq.name ? seq.name : "", seq.start, seq.stop);
                std::ostringstream text;
                text << head << '\n';
                writeGraphDot(g, text, 0, true);
                std::cerr << text.str();
                std::cerr.flush();
            }
        }
        // Runs after the last sequence of a sample, so that the passes of one sample are closed
        // off before the next sample adds its own.
        for (SeqKmerGraph::Edge e : g.edges())
            g[e].commitSampleCount();
    }
    built = true;
    for (SeqKmerGraph::Vertex v : uniqueVertices)
        if (v)
            g[v].mark = '+';
}

// Returns -1 when no k-mer qualifies, and the sequence is then left out. Depending on
// startAtExistingVertex, a read starts at a k-mer that already has a unique vertex or at the first
// one without a counted repeat. With start 0 and exactly k bases, last is 0 and the loop finds
// nothing.
int ReadSequenceKmerGraphBuilder::firstThreadPosition(const SeqKmers& s) const
{
    const ReadSequence& seq = *s.seq;
    if (seq.isRef)
        return 0;
    const int last = seq.stop - kmerSize;  // the last k-mer never starts a thread
    for (int p = std::max(seq.start, 0); p < last; ++p) {
        const uint64 id = s.kmerIds[p];
        if (startAtExistingVertex ? uniqueVertices[id] != nullptr : nonUniqueKmers[id] == 0)
            return p;
    }
    return -1;
}

// A repeated k-mer is not registered, so its next occurrence gets another vertex and does not
// close a loop. An entry already present is kept.
SeqKmerGraph::Vertex ReadSequenceKmerGraphBuilder::newVertex(SeqKmerGraph& g, uint64 x)
{
    SeqKmerGraph::Vertex v = g.addKmerVertex(table->kmer(x), static_cast<int32>(x));
    if (nonUniqueKmers[x] == 0 && !uniqueVertices[x])
        uniqueVertices[x] = v;
    return v;
}

void ReadSequenceKmerGraphBuilder::threadKmers(SeqKmerGraph& g, const SeqKmers& s)
{
    const ReadSequence& seq = *s.seq;
    const int p0 = firstThreadPosition(s);
    if (p0 < 0)
        return;
    const int c = seq.count;
    SeqKmerGraph::Vertex start = uniqueVertices[s.kmerIds[p0]];
    if (!start)
        start = newVertex(g, s.kmerIds[p0]);
    // Must precede the walk: the first k-mer spans k - 1 earlier bases whose edges the walk below
    // does not touch. For k = 4 and ACGT, the sources one, two and three edges back must end in G,
    // C and A.
    if (countBackwards)
        reinforceBackwards(g, start, g[start].kmer, kmerSize - 2, c);
    SeqKmerGraph::Vertex cur = start;
    const int last = seq.stop - kmerSize;
    for (int p = p0 + 1; p <= last; ++p) {
        const uint64 x = s.kmerIds[p];
        SeqKmerGraph::Edge next = nullptr;
        // Existing edges are tried first, which is the way a later sequence gets back to the
        // vertex of a repeated k-mer.
        for (SeqKmerGraph::Edge e : g.outEdges(cur))
            if (static_cast<uint64>(g[e->target].kmerId) == x) {
                next = e;
                break;
            }
        if (next) {
            g[next].addCount(c);
            cur = next->target;
        } else {
            cur = extendToKmer(g, cur, seq, x);
        }
    }
    if (!seq.isRef)
        return;
    // Set only by a reference walk and cleared per build, so a value here means a second reference
    // in the same list.
    if (refSourceKmerId >= 0)
        throw std::runtime_error("Found two refSources! prev: " + std::to_string(refSourceKmerId) +
                                 ", new: " + std::to_string(g[start].kmerId) + " " + g.kmerVertexName(start));
    // Recorded after the walk, so the check in extendToKmer that spares the source k-mer affects
    // the sequences threaded later, not the reference itself.
    refSourceKmerId = static_cast<int32>(s.kmerIds[0]);
    g.setRefSource(start);
    g.setRefSink(cur);
    g.refSourceKmerId = static_cast<int32>(s.kmerIds[p0]);
    g.refSinkKmerId = static_cast<int32>(s.kmerIds[last]);
}

// Adds the count to the edges leading into v whose sources spell the k-mer
// backwards from offset i, at most k - 1 edges back.
void ReadSequenceKmerGraphBuilder::reinforceBackwards(SeqKmerGraph& g, SeqKmerGraph::Vertex v, const Kmer* kmer, int i,
                                                      int count)
{
    // The offset falls by one per step, which bounds the recursion even if the graph has a cycle.
    if (i < 0)
        return;
    for (SeqKmerGraph::Edge e : g.inEdges(v)) {
        const Kmer* u = g[e->source].kmer;
        // With countThroughBranches off, the count stops at a vertex with several incoming edges,
        // where the path behind the read is ambiguous.
        if (u->bases[u->length - 1] == kmer->bases[i] && (countThroughBranches || g.inDegree(v) == 1)) {
            g[e].addCount(count);
            reinforceBackwards(g, e->source, kmer, i - 1, count);
        }
    }
}

SeqKmerGraph::Vertex ReadSequenceKmerGraphBuilder::extendToKmer(SeqKmerGraph& g, SeqKmerGraph::Vertex prev,
                                                                const ReadSequence& seq, uint64 x)
{
    SeqKmerGraph::Vertex target = nullptr;
    bool isRef = seq.isRef;
    // Without merging, a read that diverges and then reaches the reference's first k-mer gets a
    // separate vertex, so no new edge leads back into the source.
    if (mergeRefIntoUnique || static_cast<int64>(x) != refSourceKmerId) {
        if (SeqKmerGraph::Vertex u = uniqueVertices[x]) {
            // Reached when the reference meets a vertex registered earlier, for example by a read
            // threaded before it.
            if (seq.isRef && !mergeRefIntoUnique)
                throw std::runtime_error("unique vertex merged into the reference graph " + g.kmerVertexName(prev) +
                                         " -> " + g.kmerVertexName(u));
            target = u;
            isRef = seq.isRef;
        }
    }
    if (!target)
        target = newVertex(g, x);
    // The edge starts with this sequence's count, since the walk adds counts itself only on edges
    // it finds in place.
    g.addOrMergeEdge(prev, target, MultiSampleEdge(isRef, seq.count, static_cast<unsigned long>(samplesCapacity)));
    return target;
}

}  // namespace GRAPH
