#ifndef ALGO_ASSEMBLER_HCLOCALASSEMBLER_H
#define ALGO_ASSEMBLER_HCLOCALASSEMBLER_H

// The read-threading assembler: the haplotype callers make one per active
// region, set its fields, and let it assemble the region's sequences over a
// list of k-mer sizes into sequence graphs, from which it collects the
// haplotypes whose alignment spans the reference. It owns the scratch of
// the incremental haplotype alignment and the vertex-id counters of every
// graph it builds; the k-mer size list stays the caller's. One thread uses
// it at a time.

#include <cstdio>
#include <map>
#include <vector>

#include "algo/assembler/assemblerbase.h"
#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/haplotypealign.h"
#include "algo/assembler/seqgraph.h"
#include "algo/assembler/seqgraphsimplify.h"
#include "readdata/reads/readclip.h"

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

class HCLocalAssembler : public AssemblerBase {
public:
    // Adds the reference haplotype to `out`, assembles the k-mer sizes,
    // checks each ready graph's reference path and collects the haplotypes
    // of the graphs that pass.
    void runLocalAssembly_(GRAPH::ReadSequenceList* reads, const Haplotype* ref, AssemblyResultSet* out) override;

    // One result per k-mer size of the list that gives one (a rejected size
    // gives none), an exception dropping only its size; when none does and
    // retries are allowed, the sizes 10, 20, ... 60 above the largest until
    // one gives a result (the last also without the complexity test and
    // with repeated reference k-mers). The results are the caller's.
    void assembleKmerSizes(GRAPH::ReadSequenceList* reads, const Haplotype* ref,
                           std::vector<KmerGraphResult*>& results);

    // The work of one k-mer size: null when the size is rejected (no graph,
    // a cycle, too few unique k-mers).
    KmerGraphResult* readThreadingAssemble(GRAPH::ReadSequenceList* reads, const Haplotype* ref, int kmerSize,
                                           bool skipComplexityTest, bool allowRefNonUnique);

    // The region's sequence list (the caller's): the reference, the given
    // haplotypes and the clips' usable segments of at least minLength
    // bases; `debug` lists the clips.
    GRAPH::ReadSequenceList* addReads(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                      const std::vector<const Haplotype*>& given, FILE* debug, int minLength);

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

private:
    std::vector<uint8> quals_;  // mate-adjusted qualities of the read input
};

#endif
