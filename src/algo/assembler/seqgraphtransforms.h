#ifndef ALGO_ASSEMBLER_SEQGRAPHTRANSFORMS_H
#define ALGO_ASSEMBLER_SEQGRAPHTRANSFORMS_H

// The local rewrites that simplification repeats on a sequence graph until
// none applies, each moving shared bases into shared vertices: chain
// zipping, diamond and tail merging (through `SplitSharedSequence`, which
// prepares the split in a small graph of its own), suffix splitting and
// suffix merging. Every vertex made here takes the next id of the graph's
// counter; a failed diamond and a suffix template consume ids without a
// vertex, which dot output and the settle test see. A result of true means
// the graph changed. Failures are std::runtime_error.

#include <set>
#include <string>
#include <vector>

#include "algo/assembler/seqgraph.h"

namespace GRAPH {

typedef SeqGraph::Vertex SeqVertex;

bool zipChains(SeqGraph& g);
std::vector<SeqVertex> traceChain(const SeqGraph& g, SeqVertex start);
bool mergeChain(SeqGraph& g, const std::vector<SeqVertex>& chain);

bool mergeDiamondAt(SeqGraph& g, SeqVertex top);
bool mergeTailsAt(SeqGraph& g, SeqVertex top);

bool splitSuffixes(SeqGraph& g, std::set<int>& triedIds);
bool splitSuffixAt(SeqGraph& g, SeqVertex v);
bool canSplitSuffixAt(const SeqGraph& g, SeqVertex v, const std::vector<SeqVertex>& list);
std::string commonSuffixOf(const SeqGraph& g, const std::vector<SeqVertex>& list);

bool mergeSuffixAt(SeqGraph& g, SeqVertex v);
bool canMergeSuffixAt(const SeqGraph& g, SeqVertex v, const std::vector<SeqVertex>& prevs);

// Applies a transformation at each vertex in list order, starting again
// from the first vertex after every success; true when one succeeded.
bool applyUntilNoChange(SeqGraph& g, bool (*step)(SeqGraph&, SeqVertex));

// A vertex with the sequence, mark and id of `data` (onRef false).
SeqVertex addVertexCopy(SeqGraph& g, const SeqStringVertex& data);

// The common leading and trailing bases of the vertices to split, moved
// into a prefix and a suffix vertex; `split` prepares the result in
// `splitGraph`, `applySplit` puts it in place of the vertices to split.
class SplitSharedSequence {
public:
    SeqGraph* graph;  // not owned
    std::string prefix;
    std::string suffix;
    SeqVertex prefixVertex = nullptr;  // in splitGraph
    SeqVertex suffixVertex = nullptr;
    const std::vector<SeqVertex>& toSplits;
    SeqGraph* splitGraph = nullptr;  // owned
    std::vector<SeqVertex> middleVertices;

    // Throws "number of toSplits < 2" for fewer than two vertices.
    SplitSharedSequence(SeqGraph& g, const std::vector<SeqVertex>& toSplits_);
    virtual ~SplitSharedSequence();
    SplitSharedSequence(const SplitSharedSequence&) = delete;
    SplitSharedSequence& operator=(const SplitSharedSequence&) = delete;

    void split();
    // Throws "splitGraph is NULL" before `split`. top and bottom may be null.
    void applySplit(SeqVertex top, SeqVertex bottom);
};

}  // namespace GRAPH

#endif
