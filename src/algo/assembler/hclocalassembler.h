#ifndef ALGO_ASSEMBLER_HCLOCALASSEMBLER_H
#define ALGO_ASSEMBLER_HCLOCALASSEMBLER_H

// The read-threading assembler: the haplotype callers make one per active
// region, set its fields, and let it assemble the region's sequences over a
// list of k-mer sizes into sequence graphs, from which it collects the
// haplotypes whose alignment spans the reference. It owns the scratch of
// the incremental haplotype alignment and the vertex-id counters of every
// graph it builds; the k-mer size list stays the caller's. One thread uses
// it at a time.

#include <map>
#include <vector>

#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/haplotypealign.h"
#include "algo/assembler/seqgraph.h"
#include "algo/assembler/seqgraphsimplify.h"

// The outcome of one k-mer size: a status (GRAPH::RefShorterThanKmer,
// GRAPH::NoReferenceEnds or GRAPH::GraphReady) and the sequence graph,
// which the result owns.
class KmerGraphResult {
public:
    // A non-zero status without a graph throws the C string "graph is NULL,
    // status is <status>".
    KmerGraphResult(int status, GRAPH::SeqGraph* graph);
    ~KmerGraphResult();
    KmerGraphResult(const KmerGraphResult&) = delete;
    KmerGraphResult& operator=(const KmerGraphResult&) = delete;

    int status;
    GRAPH::SeqGraph* graph;
};

class HCLocalAssembler {
public:
    HCLocalAssembler() = default;
    virtual ~HCLocalAssembler() = default;
    HCLocalAssembler(const HCLocalAssembler&) = delete;
    HCLocalAssembler& operator=(const HCLocalAssembler&) = delete;

    // Adds to `out` the accepted haplotypes of each graph, in order: its
    // best paths aligned to the reference. An exception in one graph drops
    // that graph (logged when traced); an empty reference adds nothing.
    void findHaplotypes(const std::vector<GRAPH::SeqGraph*>& graphs, const Haplotype& ref,
                        const std::map<const GRAPH::SeqGraph*, KmerGraphResult*>& results, AssemblyResultSet* out);

    HaplotypeAlignScratch alignScratch;
    int incrementalAlignThreshold = 16;
    uint32 traceFlags = 0;  // bit 4: graph dumps; any bit: exceptions logged
    int minBaseQual = 10;
    int pruneFactor = 2;
    int maxGraphPaths = 128;
    bool recoverDanglingEnds = true;
    int minDanglingLength = 4;
    const std::vector<int>* kmerSizes = nullptr;  // the caller's
    bool noKmerRetry = false;
    int samplesCapacity = 1;
    bool removeOffReference = true;
    bool rawSequenceGraphOnly = false;
    bool allowRefNonUnique = false;
    int32 kmerVertexIds = 0;  // never reset: ids stay unique over the region's graphs
    int32 seqVertexIds = 0;
};

#endif
