/*
 * Turns one region's sequences into candidate haplotypes by running each k-mer size through its
 * own k-mer table, builder and k-mer graph, then converting the graph to a sequence graph held by
 * a KmerGraphResult. runLocalAssembly_ drives the flow: assembleKmerSizes gathers the results,
 * graphs that are ready and pass the reference path check go on, and findHaplotypes adds their
 * aligned paths to the output set. Sizes share nothing but the read list, the settings and the two
 * vertex-id counters. A std::exception inside one size or one graph drops just that one.
 */
#include "algo/assembler/hclocalassembler.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>

#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/bestpaths.h"
#include "algo/assembler/danglingendrecovery.h"
#include "algo/assembler/graphdot.h"
#include "algo/assembler/graphops.h"
#include "algo/assembler/kmerfactory.h"
#include "algo/assembler/kmergraph.h"
#include "algo/assembler/kmerpathfixup.h"
#include "algo/assembler/pathhaplotypes.h"
#include "algo/assembler/readinput.h"
#include "base/logger.h"
#include "base/timer.h"

namespace {

Logger& assemblerLogger()
{
    static Logger logger("HCAssembler");
    return logger;
}

// Callers keep the returned pointer in a function-local static, so each name is looked up once, on
// the first pass through its block.
NamedTimer* timer(const char* name)
{
    return findNamedTimer(name);
}

// The dump name of one stage of one k-mer size.
std::string stageName(const Haplotype& ref, int k, const char* stage)
{
    // With k = 25 and stage ".0.0.raw_readthreading_graph.dot" the name is the locus followed by
    // "-sequenceGraph.25.0.0.raw_readthreading_graph.dot".
    return readLocusString(ref.loc) + "-sequenceGraph." + std::to_string(k) + stage;
}

// A k-mer graph stage: its dot dump, then, traced, the same graph as a
// k-mer path graph.
void dumpKmerStage(const GRAPH::SeqKmerGraph& graph, const std::string& name, int trace, int pruneFactor,
                   const KMerFactory& factory, const GRAPH::ReadSequenceKmerGraphBuilder& builder)
{
    GRAPH::dumpGraph(graph, name, trace, pruneFactor);
    if (trace & 4) {
        fflush(stderr);
        GRAPH::dumpAsKmerPathGraph(factory, graph, builder, stderr);
    }
}

}  // namespace

KmerGraphResult::KmerGraphResult(int status_, GRAPH::SeqGraph* graph_) : status(status_), graph(graph_)
{
    // RefShorterThanKmer is the one status that may come without a graph. The thrown value is a C
    // string, so a handler for std::exception does not match it.
    if (status != GRAPH::RefShorterThanKmer && !graph) {
        // The text must outlive this frame: the callers catch it far away.
        thread_local char message[64];
        // One buffer per thread: the next throw on the same thread overwrites the text.
        snprintf(message, sizeof message, "graph is NULL, status is %d", status);
        throw static_cast<const char*>(message);
    }
}

KmerGraphResult::~KmerGraphResult()
{
    delete graph;
}

void HCLocalAssembler::findHaplotypes(const std::vector<GRAPH::SeqGraph*>& graphs, const Haplotype& ref,
                                      const std::map<const GRAPH::SeqGraph*, KmerGraphResult*>& results,
                                      AssemblyResultSet* out)
{
    if (ref.len == 0) {
        assemblerLogger().log(LOG_WARN, "Warning in Smith-Waterman: zero ref length");
        return;
    }
    // The timer covers the alignment of the paths, not the search for them.
    static NamedTimer* cigarTimer = findNamedTimer("\"assemble_computecigar\"");
    std::vector<HaplotypeInfo> paths;
    for (GRAPH::SeqGraph* graph : graphs) {
        try {
            findBestPaths(*graph, maxGraphPaths, paths, (traceFlags & 4) != 0);
            // at() throws for a graph that has no entry in the map, so the handler below drops it
            // before its paths are aligned.
            results.at(graph);
            TimerScope scope(cigarTimer);
            addPathHaplotypes(paths, out, ref.loc, ref.bases, static_cast<int>(ref.len), incrementalAlignThreshold,
                              alignScratch);
        } catch (const std::exception& e) {
            if (traceFlags)
                assemblerLogger().log(LOG_ERROR, e.what());
        }
        // This runs after an exception too; otherwise paths of the failed graph would still be in
        // the vector when the next graph starts.
        paths.clear();
    }
}

GRAPH::ReadSequenceList* HCLocalAssembler::addReads(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                    const std::vector<const Haplotype*>& given, FILE* debug,
                                                    int minLength)
{
    return makeReadSequenceList(clips, ref, given, debug, minLength, minBaseQual, quals_);
}

void HCLocalAssembler::runLocalAssembly_(GRAPH::ReadSequenceList* reads, const Haplotype* ref, AssemblyResultSet* out)
{
    // Added before any assembly, so the reference is in the output even when every k-mer size is
    // rejected.
    out->add(ref);
    std::vector<KmerGraphResult*> results;
    // Results own their graphs; every way out releases them.
    struct Release {
        // Declared after `results`, so it is destroyed first, while the vector still exists. The
        // lists `graphs` and `byGraph` only borrow the graphs freed here.
        std::vector<KmerGraphResult*>& r;
        ~Release()
        {
            for (KmerGraphResult* x : r)
                delete x;
        }
    } release{results};
    {
        static NamedTimer* t = timer("\"assemble\"");
        TimerScope scope(t);
        assembleKmerSizes(reads, ref, results);
    }
    std::vector<GRAPH::SeqGraph*> graphs;
    std::map<const GRAPH::SeqGraph*, KmerGraphResult*> byGraph;
    {
        static NamedTimer* t = timer("\"checkGraph\"");
        TimerScope scope(t);
        for (KmerGraphResult* r : results) {
            // This test must precede any use of r->graph, which is null for a reference shorter
            // than the k-mer.
            if (r->status != GRAPH::GraphReady)
                continue;
            try {
                // A throw here keeps the graph out of both lists, yet its result stays in
                // `results` and is freed with the others.
                GRAPH::checkReferencePath(*r->graph, *ref);
                byGraph[r->graph] = r;
                graphs.push_back(r->graph);
            } catch (const std::exception& e) {
                if (traceFlags)
                    assemblerLogger().log(LOG_ERROR, e.what());
            }
        }
    }
    static NamedTimer* t = timer("\"findHaplotype\"");
    TimerScope scope(t);
    findHaplotypes(graphs, *ref, byGraph, out);
}

void HCLocalAssembler::assembleKmerSizes(GRAPH::ReadSequenceList* reads, const Haplotype* ref,
                                         std::vector<KmerGraphResult*>& results)
{
    // The vector may arrive with results in it; comparing with this count makes only results of
    // this call suppress or stop the retries.
    const size_t before = results.size();
    auto attempt = [&](int k, bool skipComplexityTest, bool allowNonUnique) {
        try {
            if (KmerGraphResult* r = readThreadingAssemble(reads, ref, k, skipComplexityTest, allowNonUnique))
                results.push_back(r);
        } catch (const std::exception& e) {
            if (traceFlags)
                assemblerLogger().log(LOG_ERROR, e.what());
        }
    };
    // noKmerRetry is passed as skipComplexityTest: with no larger size to fall back on, a graph is
    // not rejected for its share of repeated k-mers.
    if (kmerSizes)
        for (int k : *kmerSizes)
            attempt(k, noKmerRetry, allowRefNonUnique);
    // An empty list has no largest size to retry from: no retries.
    if (results.size() != before || noKmerRetry || !kmerSizes || kmerSizes->empty())
        return;
    const int largest = *std::max_element(kmerSizes->begin(), kmerSizes->end());
    // With a largest size of 25 this tries 35, 45, 55, 65, 75 and 85 until one gives a result. A
    // RefShorterThanKmer result counts too: on a reference of 60 bases the loop ends at 65.
    for (int i = 1; i <= 6 && results.size() == before; ++i)
        attempt(largest + 10 * i, i == 6, i == 6 ? true : allowRefNonUnique);
}

KmerGraphResult* HCLocalAssembler::readThreadingAssemble(GRAPH::ReadSequenceList* reads, const Haplotype* ref, int k,
                                                         bool skipComplexityTest, bool allowNonUnique)
{
    // A reference of exactly k bases passes and has a single k-mer.
    if (k < 0 || ref->len < static_cast<uint64>(k))
        return new KmerGraphResult(GRAPH::RefShorterThanKmer, nullptr);
    // The order of declaration matters: graph and builder are destroyed before the factory, whose
    // k-mer records the graph's vertices point at.
    std::unique_ptr<KMerFactory> factory(new KMerFactory);
    std::unique_ptr<GRAPH::ReadSequenceKmerGraphBuilder> builder(new GRAPH::ReadSequenceKmerGraphBuilder(
        k, factory.get(), reads, !recoverDanglingEnds, samplesCapacity, allowNonUnique));
    std::unique_ptr<GRAPH::SeqKmerGraph> graph;
    {
        static NamedTimer* t = timer("\"assemble_buildGraph\"");
        TimerScope scope(t);
        graph.reset(builder->buildReadThreadingGraph(&kmerVertexIds, static_cast<int>(traceFlags)));
    }
    const int trace = static_cast<int>(traceFlags);
    if (graph)
        dumpKmerStage(*graph, stageName(*ref, k, ".0.0.raw_readthreading_graph.dot"), trace, pruneFactor, *factory,
                      *builder);
    bool rejected = !graph;
    {
        static NamedTimer* t = timer("\"assemble_kg_op1\"");
        TimerScope scope(t);
        // A cycle rejects the size even when the complexity test is skipped.
        if (!rejected && GRAPH::hasCycle(*graph)) {
            rejected = true;
        } else if (!rejected && !skipComplexityTest) {
            // Too few unique k-mers beside the repeated ones: the reads
            // cannot be threaded unambiguously at this size.
            uint64 unique = 0, repeated = 0;
            // Both vectors may be shorter than the table, so each is checked on its own; an id
            // past the end of one does not count there.
            for (uint64 id = 0; id < factory->size(); ++id) {
                if (id < builder->uniqueVertices.size() && builder->uniqueVertices[id])
                    ++unique;
                if (id < builder->nonUniqueKmers.size() && builder->nonUniqueKmers[id] != 0)
                    ++repeated;
            }
            // With 10 repeated k-mers, 39 unique ones reject the size and 40 keep it; with none
            // repeated it is always kept.
            rejected = unique < 4 * repeated;
        }
        if (!rejected) {
            GRAPH::pruneLowWeightChains(pruneFactor, *graph);
            dumpKmerStage(*graph, stageName(*ref, k, ".0.0.pruneLowWeightChains.dot"), trace, pruneFactor, *factory,
                          *builder);
        }
    }
    {
        static NamedTimer* t = timer("\"assemble_kg_op2\"");
        TimerScope scope(t);
        if (!rejected && recoverDanglingEnds) {
            GRAPH::DanglingEndRecovery recovery(factory.get(), graph.get());
            recovery.headMismatchLimit = -1;
            // Tails come first, and heads are then recovered on the graph that this step has
            // already changed.
            recovery.recoverDanglingTails(pruneFactor, minDanglingLength);
            dumpKmerStage(*graph, stageName(*ref, k, ".0.0.recoverDanglingTails.dot"), trace, pruneFactor, *factory,
                          *builder);
            recovery.recoverDanglingHeads(pruneFactor, minDanglingLength);
            dumpKmerStage(*graph, stageName(*ref, k, ".0.0.recoverDanglingHeads.dot"), trace, pruneFactor, *factory,
                          *builder);
        }
    }
    {
        static NamedTimer* t = timer("\"assemble_kg_op3\"");
        TimerScope scope(t);
        // The stages above test `rejected` instead of returning, so a rejected size still passes
        // through their timers before it ends here.
        if (rejected)
            return nullptr;
        // Comes after the dangling-end recovery, so it works on the graph with the recovered ends
        // in it.
        if (removeOffReference) {
            GRAPH::removeOffReferenceVertices(*graph);
            dumpKmerStage(*graph, stageName(*ref, k, ".0.1.cleaned_readthreading_graph.dot"), trace, pruneFactor,
                          *factory, *builder);
        }
    }
    std::unique_ptr<GRAPH::SeqGraph> seq;
    {
        static NamedTimer* t = timer("\"assemble_sg_create\"");
        TimerScope scope(t);
        // The sequence graph holds copies of the bases, which lets it outlive the k-mer table
        // freed on return.
        seq.reset(graph->makeSequenceGraph(&seqVertexIds));
        GRAPH::dumpGraph(*seq, stageName(*ref, k, ".0.1.initial_seqgraph.dot"), trace, pruneFactor);
        // The raw graph is reported as ready without trimming or simplification, so its only
        // further test is the reference path check in runLocalAssembly_.
        if (rawSequenceGraphOnly)
            return new KmerGraphResult(GRAPH::GraphReady, seq.release());
    }
    static NamedTimer* t = timer("\"assemble_sg_clean\"");
    TimerScope scope(t);
    GRAPH::dumpGraph(*seq, stageName(*ref, k, ".0.2.initial_seqgraph.dot"), trace, pruneFactor);
    GRAPH::trimNonReferenceEnds(*seq);
    const int status = GRAPH::simplifySeqGraph(*seq, trace, pruneFactor);
    // The graph goes into the result whatever the status; runLocalAssembly_ passes over any that
    // is not GraphReady.
    return new KmerGraphResult(status, seq.release());
}
