/*
 * Assembles candidate haplotypes for one region by growing a k-mer graph of its reads and
 * reference. runLocalAssembly_ settles the size limits, puts the reference into the result set,
 * has the graph grown, and goes on to the haplotypes only when the status is 2. Growth alternates
 * between two path graphs, each step building the next size in one from the other, and ends when
 * the shape can no longer change or the largest size is reached. minKmerSize, maxKmerSize and
 * pruneFactor are members that are only ever raised here, so they carry over to the next region
 * unless the caller sets them again.
 */
#include "algo/assembler/multikmerassembler.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "algo/assembler/ReadSequenceKmerGraphBuilder.h"
#include "algo/assembler/cigarutils.h"
#include "algo/assembler/graphdot.h"
#include "algo/assembler/graphops.h"
#include "algo/assembler/haplotypeplacement.h"
#include "algo/assembler/kmerfactory.h"
#include "algo/assembler/kmergraph.h"
#include "algo/assembler/kmerpathfixup.h"
#include "algo/assembler/readinput.h"
#include "base/logger.h"
#include "base/timer.h"
#include "base/timerlaps.h"

void MultiKmerAssembler::estimateParameter(int avgLen)
{
    const AssemblyDepthParams& d = *depthParams;
    // Without read segments there is no length to weigh k-mers against.
    if (minDp < d.minSafeDepth || avgLen <= 0)
        return;
    // The smallest size rises in steps of 5 while it is below 0.6 of the average length. With
    // avgLen 100, a size of 55 can still go to 60, where the loop ends.
    while (0.6 * avgLen > minKmerSize) {
        // A read of avgLen bases has room for fewer k-mers as they get longer, so the fraction
        // falls with the size tried: at length 100, size 10 and af 0.5 it is (100 - 15) * 0.5 /
        // 100 = 0.425.
        const double p = std::log10((avgLen - (minKmerSize + 5)) * d.af / avgLen);
        // The next size would miss too often, so the last accepted one stays. This return also
        // leaves pruneFactor as it was; it can rise only when the loop runs to its length limit.
        if (log10LowCountProbability(minDp, pruneFactor, p) > d.log10MissRate)
            return;
        minKmerSize += 5;
    }
    const double q = (avgLen - minKmerSize) * d.af / avgLen;
    const int h = lowCountQuantile(minDp, q, d.missRate, d.zScore);
    // The factor is never lowered, and the cap limits only the raise: from 2, with h = 9 and a cap
    // of 5, it becomes 5, while a factor already above the cap stays.
    pruneFactor = std::max(pruneFactor, std::min(h, maxPruneFactor));
}

namespace {

Logger& assemblerLogger()
{
    static Logger logger("HCAssembler");
    return logger;
}

std::string graphName(const char* format, const Haplotype& ref, int k, int a = 0, int b = 0)
{
    // Longer names are cut to 511 characters. Formats that use only the locus and k ignore the
    // last two arguments.
    char name[512];
    snprintf(name, sizeof name, format, readLocusString(ref.loc).c_str(), k, a, b);
    return name;
}

}  // namespace

MultiKmerResult::MultiKmerResult(int status_, GRAPH::KmerPathGraph* graph_, std::vector<HaplotypeInfo>* dangling_)
    : status(status_), graph(graph_), dangling(dangling_)
{
    // The destructor does not run when a constructor throws, so dangling has to be freed here;
    // graph is null in this branch. What is thrown is a const char*, which a handler for
    // std::exception does not catch.
    if (status != 0 && !graph) {
        delete dangling;
        // The text must outlive this frame: the callers catch it far away.
        thread_local char message[64];
        snprintf(message, sizeof message, "graph is NULL, status is %d", status);
        throw static_cast<const char*>(message);
    }
}

MultiKmerResult::~MultiKmerResult()
{
    delete graph;
    delete dangling;
}

GRAPH::ReadSequenceList* MultiKmerAssembler::addReads(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                                      const std::vector<const Haplotype*>& given, FILE* debug,
                                                      int minLength, const std::vector<double>& activity)
{
    const ReadMasking masking{&ref, &activity, activityThreshold, maskInactiveMismatches};
    return makeReadSequenceList(clips, ref, given, debug, minLength, minBaseQual, quals_, &masking);
}

void MultiKmerAssembler::runLocalAssembly_(GRAPH::ReadSequenceList* reads, const Haplotype* ref, AssemblyResultSet* out)
{
    // The longest read can raise the upper limit. This must precede multiKmerAssemble, which
    // compares the reference length with it.
    maxKmerSize = std::max(maxKmerSize, static_cast<int>(reads->maxLength));
    int avgLen = 0;
    {
        static NamedTimer* t = findNamedTimer("\"estimateParameter\"");
        TimerScope scope(t);
        // Without segments the average is 0, which avoids the division and makes estimateParameter
        // leave everything unchanged.
        avgLen = reads->segmentCount ? static_cast<int>(reads->totalLength / reads->segmentCount) : 0;
        estimateParameter(avgLen);
    }
    if (traceFlags & 4)
        fprintf(stderr,
                "MultiKmerAssembler::runLocalAssembly_ minDp=%d af=%f avgReadLen=%d minKmerSize=%d maxKmerSize=%d "
                "pruneFactor=%d\n",
                minDp, depthParams->af, avgLen, minKmerSize, maxKmerSize, pruneFactor);
    // The reference goes in before assembly, so the set holds it even when assembly gives up.
    out->add(ref);
    std::unique_ptr<MultiKmerResult> result;
    {
        static NamedTimer* t = findNamedTimer("\"assemble\"");
        TimerScope scope(t);
        result.reset(multiKmerAssemble(reads, ref));
    }
    // Results with status 0 carry no graph, and multiKmerFindHaplotypes dereferences it.
    if (result->status == 2) {
        static NamedTimer* t = findNamedTimer("\"findHaplotype\"");
        TimerScope scope(t);
        multiKmerFindHaplotypes(*result, ref, out, reads);
    }
}

MultiKmerResult* MultiKmerAssembler::multiKmerAssemble(GRAPH::ReadSequenceList* reads, const Haplotype* ref)
{
    // A reference of one k-mer has no path to grow: nothing to assemble.
    if (ref->len < static_cast<uint64>(maxKmerSize) || maxKmerSize < minKmerSize || minKmerSize < 1 ||
        ref->len <= static_cast<uint64>(minKmerSize))
        return new MultiKmerResult(0, nullptr, nullptr);
    const int trace = static_cast<int>(traceFlags);
    const bool verbose = (traceFlags & 4) != 0;
    int k = minKmerSize;
    std::unique_ptr<GRAPH::KmerPathGraph> graphs[2] = {std::unique_ptr<GRAPH::KmerPathGraph>(new GRAPH::KmerPathGraph),
                                                       std::unique_ptr<GRAPH::KmerPathGraph>(new GRAPH::KmerPathGraph)};
    graphs[0]->init();
    graphs[1]->init();
    const std::string refBases(ref->bases, ref->len);
    std::unique_ptr<std::vector<HaplotypeInfo>> dangling(new std::vector<HaplotypeInfo>);
    {
        // The factory, the builder and the k-mer graph serve only to make the first path graph.
        // This scope frees them before growth starts; the reads must stay, because the occurrences
        // point into them.
        std::unique_ptr<KMerFactory> factory(new KMerFactory);
        std::unique_ptr<GRAPH::ReadSequenceKmerGraphBuilder> builder(
            new GRAPH::ReadSequenceKmerGraphBuilder(k, factory.get(), reads, false, 1, true));
        std::unique_ptr<GRAPH::SeqKmerGraph> kmerGraph;
        {
            static NamedTimer* t = findNamedTimer("\"assemble_buildGraph\"");
            TimerScope scope(t);
            kmerGraph.reset(builder->buildMultiKmerGraph(&kmerVertexIds, trace));
        }
        GRAPH::dumpGraph(*kmerGraph, graphName("%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", *ref, k), trace,
                         pruneFactor);
        {
            static NamedTimer* t = findNamedTimer("\"assemble_kg_op1\"");
            TimerScope scope(t);
            GRAPH::pruneLowWeightChains(pruneFactor, *kmerGraph);
        }
        const int nonPath = GRAPH::countNonPathVertices(*kmerGraph);
        GRAPH::dumpGraph(
            *kmerGraph,
            graphName("%s-sequenceGraph.%d.0.0.pruneLowWeightChains_%d_%d.dot", *ref, k, pruneFactor, nonPath), trace,
            pruneFactor);
        // Pruning comes before the count, so only the branching that survives it can make the
        // region fail. On this return the unique_ptrs free both graphs and the dangling list.
        if (nonPath > maxNonPathVertices) {
            assemblerLogger().logf(LOG_WARN, "failed to assemble %s due to big non_path_vertex_num %d\n",
                                   readLocusString(ref->loc).c_str(), nonPath);
            return new MultiKmerResult(0, nullptr, nullptr);
        }
        static NamedTimer* t = findNamedTimer("\"assemble_convert_kmergarph\"");
        TimerScope scope(t);
        GRAPH::convertKmerGraphToKmerPathGraph(*factory, *kmerGraph, *graphs[0], *builder);
        if (verbose) {
            fprintf(stderr, "Converted ");
            graphs[0]->dump(stderr);
        }
    }
    int cur = 0;
    // The indel check waits until a graph without loops is found. topChange starts at 0 so that
    // the first clean step makes an estimate.
    bool loopCheckDue = true, indelCheckDue = false;
    int topChange = 0;
    static NamedTimer* fixupTimer = findNamedTimer("\"assemble_kp_fixup\"");
    static NamedTimer* checkTimer = findNamedTimer("\"assemble_kp_check\"");
    // The stages of the loop follow each other, so they share their
    // boundaries: a fix-up costs three samples instead of eight.
    TimerLaps laps;
    for (;;) {
        // Reaching maxKmerSize does not end the loop while a check is still due: a graph with a
        // loop or a long indel keeps growing until it passes or loses a reference end.
        if (k + 1 > maxKmerSize && !loopCheckDue && !indelCheckDue)
            break;
        bool clean;
        {
            const TimeSample fixupStart = laps.last();
            GRAPH::KmerPathGraph& g = *graphs[cur];
            const bool checked = loopCheckDue || indelCheckDue;
            if (loopCheckDue) {
                // While there is a loop, loopCheckDue stays set and the next size is tested again.
                // Once a graph has passed, later sizes are tested only for long indels.
                if (g.hasLoop()) {
                    if (verbose)
                        fprintf(stderr, "Graph has loop\n");
                    clean = false;
                } else {
                    loopCheckDue = false;
                    indelCheckDue = g.hasLongIndel(longIndelTolerance);
                    clean = true;
                }
            } else if (indelCheckDue) {
                indelCheckDue = g.hasLongIndel(longIndelTolerance);
                clean = true;
            } else {
                clean = true;
            }
            if (indelCheckDue && verbose)
                fprintf(stderr, "Graph has long indel\n");
            // A graph is clean only with neither loop nor long indel. The flag also decides
            // whether the fix-up may force links; otherwise a link needs a reference or read
            // occurrence that spells it.
            clean = clean && !indelCheckDue;
            // The checks belong to the fix-up but to none of its stages.
            if (checked)
                laps.restart();
            // Clean steps that only lengthen up to the next change of shape
            // are taken at once; the fix-up then makes the size after them.
            // Sizes up to topChange need no new estimate of it.
            if (clean && !checked && !verbose && advanceCleanSteps && topChange > k + 1)
                k += GRAPH::advanceKmerPathGraph(g, topChange - k - 1);
            // After an advance, g is already at the new k. From k = 20 with topChange 30 at most 9
            // sizes are taken, and this call then makes size 30 from 29. Isolated pieces are kept
            // only from a third of maxKmerSize on: with 100, from size 33.
            const bool fixed = GRAPH::fixupKmerPathGraph(g, *graphs[1 - cur], *dangling, refBases,
                                                         k + 1 >= maxKmerSize / 3, verbose, clean, &laps);
            // The charge runs from fixupStart, so the timer covers the checks as well as the
            // stages of the fix-up.
            laps.charge(fixupTimer, fixupStart);
            if (!fixed) {
                assemblerLogger().logf(LOG_WARN,
                                       "failed to assemble %s: the reference ends are lost at k-mer size %d\n",
                                       readLocusString(ref->loc).c_str(), k + 1);
                return new MultiKmerResult(0, nullptr, nullptr);
            }
        }
        if (clean) {
            // An estimate holds up to and including its own size: with topChange 30, sizes up to
            // 30 reuse it and size 31 makes a new one. It is taken from the graph just built,
            // which is not yet the current one.
            if (topChange < k + 1) {
                topChange = graphs[1 - cur]->nextTopologyChange(maxKmerSize);
                if (verbose)
                    fprintf(stderr, "next_kmersize_top_change is %d\n", topChange);
                laps.lap(checkTimer);
                // Nothing can change shape below maxKmerSize, so further steps would only lengthen
                // k-mers. The swap has to be done here too, since the break skips the one at the
                // end of the loop and the new graph is the one to return.
                if (topChange >= maxKmerSize) {
                    cur = 1 - cur;
                    ++k;
                    break;
                }
            }
            loopCheckDue = indelCheckDue = false;
        }
        // The graph just built becomes the source, and the old one is overwritten by the next
        // fix-up.
        cur = 1 - cur;
        ++k;
    }
    // The result takes ownership of the current graph and the dangling pieces; the other graph is
    // freed on return.
    return new MultiKmerResult(2, graphs[cur].release(), dangling.release());
}

void MultiKmerAssembler::multiKmerFindHaplotypes(MultiKmerResult& result, const Haplotype* ref, AssemblyResultSet* out,
                                                 GRAPH::ReadSequenceList* reads)
{
    if (static_cast<int>(ref->len) == 0) {
        assemblerLogger().log(LOG_WARN, "Warning in Smith-Waterman: zero ref length");
        return;
    }
    std::vector<HaplotypeInfo> haps;
    // The cover replaces the contents of haps, so it must come before the dangling pieces are
    // appended. Those are copied, as result still owns them.
    result.graph->collectPathCover(haps, (traceFlags & 4) != 0);
    haps.insert(haps.end(), result.dangling->begin(), result.dangling->end());
    if (static_cast<int>(haps.size()) > maxHaplotypes) {
        const size_t nReads = reads->entries.size();
        // Scoring weighs haplotypes against reads, so it is skipped when the product is too large.
        // 1000 haplotypes and 50000 reads give 5e7 and are scored; 200000 reads give 2e8, and all
        // haplotypes go on unselected.
        if (static_cast<double>(haps.size()) * static_cast<double>(nReads) < 1e8) {
            static NamedTimer* t = findNamedTimer("\"selectHaplotype\"");
            TimerScope scope(t);
            std::vector<const char*> bases;
            bases.reserve(haps.size());
            // These pointers lead into the strings of haps, so haps must not change until
            // evaluateHaps has returned.
            for (const HaplotypeInfo& h : haps)
                bases.push_back(h.bases.c_str());
            std::vector<HapCoverInfo> cover;
            evaluateHaps(*reads, bases, cover);
            std::vector<HaplotypeInfo> kept;
            kept.reserve(maxHaplotypes);
            // The first maxHaplotypes entries are kept in the order of cover. Each iH must name a
            // different record, because the move takes its bases away.
            for (int i = 0; i < maxHaplotypes && i < static_cast<int>(cover.size()); ++i)
                kept.push_back(std::move(haps[cover[i].iH]));
            haps.swap(kept);
        } else {
            assemblerLogger().logf(LOG_WARN,
                                   "skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                                   readLocusString(ref->loc).c_str(), static_cast<unsigned long>(nReads),
                                   static_cast<unsigned long>(haps.size()));
        }
    }
    static NamedTimer* t = findNamedTimer("\"assemble_computecigar\"");
    TimerScope scope(t);
    // A std::exception from the alignment does not leave this method, so the caller gets no sign
    // of it. The message is logged only when some trace flag is set.
    try {
        computeCigar(haps, *out, ref->loc, ref->bases, static_cast<int>(ref->len),
                     static_cast<int>(getReferenceLength(ref->cigar)), *ref, incrementalAlignThreshold, alignScratch,
                     minKmerSize, assemblerLogger(), realignDanglingOverhangs, static_cast<int>(traceFlags));
    } catch (const std::exception& e) {
        if (traceFlags)
            assemblerLogger().log(LOG_ERROR, e.what());
    }
}
