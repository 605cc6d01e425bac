/*
 * Reduces a raw sequence graph to a compact one around the reference. simplifySeqGraph drives the
 * work: it zips chains, prunes what is not connected to the reference, simplifies, checks that
 * both reference ends exist, drops off-reference vertices and simplifies again. simplifyGraph
 * repeats a pass until it reports no change, and in later rounds also compares the graph with a
 * clone of the previous round to notice a pass that reports changes without making a difference.
 * Tracing writes the stages to standard error.
 */
#include "algo/assembler/seqgraphsimplify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "algo/assembler/graphdot.h"
#include "algo/assembler/graphops.h"
#include "algo/assembler/seqgraphtransforms.h"
#include "base/logger.h"

namespace GRAPH {

namespace {

Logger& seqGraphLogger()
{
    static Logger logger("SeqGraphUtil");
    return logger;
}

// Keeps the vertices reachable from the reference source along edges taken
// in either direction; without a source the graph is emptied.
void keepReferenceComponent(SeqGraph& g)
{
    // Walks with an explicit stack: white is unseen, gray is waiting on the stack, black is done.
    // Colouring a vertex gray when it is pushed keeps it from being pushed twice.
    SeqVertex s = g.getRefSource();
    if (!s) {
        for (SeqVertex v : g.vertices())
            g.removeVertex(v);
        return;
    }
    for (SeqVertex v : g.vertices())
        v->colour = COLOUR_WHITE;
    std::vector<SeqVertex> stack;
    stack.reserve(g.vertexCount() / 2 > 0 ? g.vertexCount() / 2 : 1);
    s->colour = COLOUR_GRAY;
    stack.push_back(s);
    while (!stack.empty()) {
        SeqVertex v = stack.back();
        stack.pop_back();
        for (SeqGraph::Edge e : g.outEdges(v))
            if (e->target->colour == COLOUR_WHITE) {
                e->target->colour = COLOUR_GRAY;
                stack.push_back(e->target);
            }
        for (SeqGraph::Edge e : g.inEdges(v))
            if (e->source->colour == COLOUR_WHITE) {
                e->source->colour = COLOUR_GRAY;
                stack.push_back(e->source);
            }
        v->colour = COLOUR_BLACK;
    }
    // The stack is empty, so a vertex that is not black was never reached.
    for (SeqVertex v : g.vertices())
        if (v->colour != COLOUR_BLACK)
            g.removeVertex(v);
}

bool splitAllSuffixes(SeqGraph& g)
{
    // The set starts empty in each call, so nothing tried in an earlier pass is carried over.
    std::set<int> tried;
    return splitSuffixes(g, tried);
}

// The graph of a run that does not settle, for its developer: a new file
// (never one that exists or a link), under the name asked for or with a
// numbered suffix.
void writeDebugGraph(const SeqGraph& g, const std::string& dumpPrefix)
{
    const std::string base = dumpPrefix + "debugMeMark.dot";
    std::string name = base;
    int fd = -1;
    // The plain name is tried first, then the suffixes .1 to .999. Only an existing file leads to
    // another try; a different error ends the search.
    for (int n = 1; n <= 1000; ++n) {
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            break;
        name = base + "." + std::to_string(n);
    }
    if (fd < 0) {
        seqGraphLogger().logf(0, "cannot create %s: %s", name.c_str(), strerror(errno));
        return;
    }
    std::ostringstream text;
    writeGraphDot(g, text, 0, true);
    const std::string s = text.str();
    size_t done = 0;
    // write may take only part of the text, so each round continues at done. An interrupted call
    // is repeated; another error ends the loop with done short of the size.
    while (done < s.size()) {
        const ssize_t w = write(fd, s.data() + done, s.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        done += static_cast<size_t>(w);
    }
    const bool complete = done == s.size();
    // Closing can report a delayed write error, so its failure counts as a failed write too.
    if (close(fd) != 0 || !complete)
        seqGraphLogger().logf(0, "cannot write %s: %s", name.c_str(), strerror(errno));
    else
        seqGraphLogger().logf(1, "current graph written to %s", name.c_str());
}

}  // namespace

void dumpSimplifyStage(const SeqGraph& g, const std::string& name, bool trace)
{
    if (!trace)
        return;
    std::ostringstream text;
    text << name << '\n';
    writeGraphDot(g, text, 0, true);
    std::cerr << text.str();
    std::cerr.flush();
}

bool simplifyPass(SeqGraph& g, int i, const std::string& dumpPrefix, bool trace)
{
    // Without tracing, the first step that changes the graph ends the pass, and the next pass
    // starts again with the diamonds. With tracing, all steps run in one pass and the graph is
    // dumped between them.
    if (!trace) {
        if (applyUntilNoChange(g, mergeDiamondAt))
            return true;
        if (applyUntilNoChange(g, mergeTailsAt))
            return true;
        if (splitAllSuffixes(g))
            return true;
        if (applyUntilNoChange(g, mergeSuffixAt))
            return true;
        return zipChains(g);
    }
    const std::string stage = dumpPrefix + "simplifyGraph." + std::to_string(i) + ".";
    dumpSimplifyStage(g, stage + "1.dot", true);
    bool changed = applyUntilNoChange(g, mergeDiamondAt);
    dumpSimplifyStage(g, stage + "2.diamonds.dot", true);
    changed |= applyUntilNoChange(g, mergeTailsAt);
    dumpSimplifyStage(g, stage + "2.tails.dot", true);
    changed |= splitAllSuffixes(g);
    dumpSimplifyStage(g, stage + "3.split_suffix.dot", true);
    changed |= applyUntilNoChange(g, mergeSuffixAt);
    dumpSimplifyStage(g, stage + "4.merge_suffix.dot", true);
    // zipChains stands first because the short-circuit would otherwise skip it once an earlier
    // step had changed something.
    return zipChains(g) || changed;
}

SeqGraph* cloneGraph(const SeqGraph& g)
{
    // The unique_ptr frees a half-built copy if an insertion throws; on success the caller takes
    // ownership.
    std::unique_ptr<SeqGraph> copy(new SeqGraph(g.kmerSize, g.vertexIdCounter));
    std::map<SeqVertex, SeqVertex> to;
    for (SeqVertex v : g.vertices())
        to[v] = addVertexCopy(*copy, g[v]);
    for (SeqGraph::Edge e : g.edges())
        copy->addOrMergeEdge(to[e->source], to[e->target], g[e]);
    return copy.release();
}

// Compares list position by list position, so the same graph in another order counts as different.
// Vertices are matched by id, not by sequence, and edges must join the paired vertices.
bool sameGraph(const SeqGraph& previous, const SeqGraph& g)
{
    if (previous.kmerSize != g.kmerSize || previous.vertexCount() != g.vertexCount() ||
        previous.edgeCount() != g.edgeCount())
        return false;
    std::map<SeqVertex, SeqVertex> paired;
    for (SeqVertex a = previous.firstVertex(), b = g.firstVertex(); a && b; a = a->next, b = b->next) {
        if (previous[a].id != g[b].id)
            return false;
        paired[a] = b;
    }
    for (SeqGraph::Edge a = previous.firstEdge(), b = g.firstEdge(); a && b; a = a->next, b = b->next)
        if (previous[a].multiplicity != g[b].multiplicity || previous[a].isRef != g[b].isRef ||
            paired[a->source] != b->source || paired[a->target] != b->target)
            return false;
    return true;
}

void simplifyGraph(bool trace, SeqGraph& g, const std::string& dumpPrefix, int maxPasses, SimplifyPassFn pass)
{
    zipChains(g);
    if (maxPasses <= 0)
        return;
    std::unique_ptr<SeqGraph> previous;
    for (int i = 0;;) {
        if (!pass(g, i, dumpPrefix, trace))
            break;
        // Early passes skip the cost of cloning. The pass with i = 6 only stores a clone, so the
        // first comparison happens at i = 7.
        if (i > 5) {
            if (previous && sameGraph(*previous, g))
                break;
            previous.reset(cloneGraph(g));
        }
        // i now equals the number of finished passes: with maxPasses 3, passes 0, 1 and 2 run.
        // This test comes before the loop guard, so a limit of 101 ends normally.
        if (++i == maxPasses)
            break;
        if (i == 101) {
            if (trace) {
                if (seqGraphLogger().enabled(1))
                    seqGraphLogger().log(1, "Infinite loop detected in simpliciation routines.  Writing current graph "
                                            "to debugMeMark.dot");
                writeDebugGraph(g, dumpPrefix);
            }
            // Thrown after 101 passes that still changed the graph, with or without tracing.
            throw std::runtime_error("Infinite loop detected in simplification routines for kmer graph " +
                                     std::to_string(g.kmerSize));
        }
    }
}

int simplifySeqGraph(SeqGraph& g, int traceFlags, int pruneFactor)
{
    char buf[256];
    snprintf(buf, sizeof buf, "sequenceGraph.%d.", g.kmerSize);
    const std::string prefix = buf;
    const bool trace = traceFlags & 4;
    dumpGraph(g, prefix + "1.dot", traceFlags, pruneFactor);
    zipChains(g);
    dumpGraph(g, prefix + "2.zipped.dot", traceFlags, pruneFactor);
    removeSingletonOrphanVertices(g);
    dumpGraph(g, prefix + "3.removeSingletonOrphanVertices.dot", traceFlags, pruneFactor);
    keepReferenceComponent(g);
    dumpGraph(g, prefix + "3.pruned.dot", traceFlags, pruneFactor);
    // The limit is the largest int, so in practice the run ends by settling or by the exception in
    // simplifyGraph.
    simplifyGraph(trace, g, prefix + "1_", 2147483647);
    dumpGraph(g, prefix + "4.merged.dot", traceFlags, pruneFactor);
    // The graph stays as simplified so far; the caller learns from the result that an end is
    // missing.
    if (!g.getRefSource() || !g.getRefSink())
        return NoReferenceEnds;
    removeOffReferenceVertices(g);
    // Removing vertices can leave new chains to zip, hence a second run; its own prefix keeps the
    // stage names apart.
    simplifyGraph(trace, g, prefix + "2_", 2147483647);
    // A lone vertex gets an empty partner with a fresh id, joined by a reference edge of
    // multiplicity 0. The graph then has an edge to follow, while the path's bases and support
    // stay the same.
    if (g.vertexCount() == 1) {
        SeqVertex only = g.firstVertex();
        SeqStringVertex d;
        d.id = g.takeVertexId();
        SeqVertex empty = g.addVertex(d);
        g.addOrMergeEdge(only, empty, SimpleEdge(true, 0));
    }
    dumpGraph(g, prefix + "5.final.dot", traceFlags, pruneFactor);
    return GraphReady;
}

}  // namespace GRAPH
