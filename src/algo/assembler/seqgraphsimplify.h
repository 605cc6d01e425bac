#ifndef ALGO_ASSEMBLER_SEQGRAPHSIMPLIFY_H
#define ALGO_ASSEMBLER_SEQGRAPHSIMPLIFY_H

// Clean-up and simplification of the sequence graph made from a k-mer
// graph: isolated vertices and everything outside the reference's component
// go, the transformations repeat pass after pass until the graph settles,
// and the result says whether both reference ends remain. The assembler
// hands in its trace mask (bit 4: stage dumps and traced passes) and the
// prune factor of its dumps.

#include <string>

#include "algo/assembler/seqgraph.h"

namespace GRAPH {

// Also the statuses of a k-mer size's result in the read-threading
// assembler, where RefShorterThanKmer means no graph was built.
enum SimplifyStatus {
    RefShorterThanKmer = 0,
    NoReferenceEnds = 1,
    GraphReady = 2
};

int simplifySeqGraph(SeqGraph& g, int traceFlags, int pruneFactor);

// One pass: true when anything changed. Untraced passes return after the
// first step that changes the graph; traced ones run every step and dump
// each stage.
bool simplifyPass(SeqGraph& g, int i, const std::string& dumpPrefix, bool trace);

typedef bool (*SimplifyPassFn)(SeqGraph& g, int i, const std::string& dumpPrefix, bool trace);

// Zips chains, then runs passes until one changes nothing, maxPasses are
// done, or (from the pass with index 7) a pass leaves the graph as the one
// before it. Throws "Infinite loop detected in simplification routines for
// kmer graph <k>" when pass 101 is reached; traced, the graph is written to
// a new file first. `pass` stands in for simplifyPass in tests.
void simplifyGraph(bool trace, SeqGraph& g, const std::string& dumpPrefix, int maxPasses,
                   SimplifyPassFn pass = simplifyPass);

// A copy with the same k-mer size, counter, vertex ids and edges; consumes
// no id.
SeqGraph* cloneGraph(const SeqGraph& g);
// Same k-mer size, vertex ids in order, and edges in order between the
// same vertices with the same multiplicity and flag.
bool sameGraph(const SeqGraph& previous, const SeqGraph& g);

void dumpSimplifyStage(const SeqGraph& g, const std::string& name, bool trace);

}  // namespace GRAPH

#endif
