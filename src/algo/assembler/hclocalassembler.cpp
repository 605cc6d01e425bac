#include "algo/assembler/hclocalassembler.h"

#include <cstdio>
#include <exception>

#include "algo/assembler/bestpaths.h"
#include "algo/assembler/pathhaplotypes.h"
#include "base/logger.h"
#include "base/timer.h"

namespace {

Logger& assemblerLogger()
{
    static Logger logger("HCAssembler");
    return logger;
}

}  // namespace

KmerGraphResult::KmerGraphResult(int status_, GRAPH::SeqGraph* graph_) : status(status_), graph(graph_)
{
    if (status != GRAPH::RefShorterThanKmer && !graph) {
        // The text must outlive this frame: the callers catch it far away.
        thread_local char message[64];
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
    static NamedTimer* cigarTimer = findNamedTimer("\"assemble_computecigar\"");
    std::vector<HaplotypeInfo> paths;
    for (GRAPH::SeqGraph* graph : graphs) {
        try {
            findBestPaths(*graph, maxGraphPaths, paths, (traceFlags & 4) != 0);
            results.at(graph);
            TimerScope scope(cigarTimer);
            addPathHaplotypes(paths, out, ref.loc, ref.bases, static_cast<int>(ref.len), incrementalAlignThreshold,
                              alignScratch);
        } catch (const std::exception& e) {
            if (traceFlags)
                assemblerLogger().log(LOG_ERROR, e.what());
        }
        paths.clear();
    }
}
