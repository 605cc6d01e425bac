#ifndef ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H
#define ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H

// The multi-k-mer assembler: it threads a region's sequences once, at its
// smallest k-mer size, prunes the k-mer graph, compacts it into a k-mer
// path graph and raises the size on that graph one step at a time, using
// the k-mer occurrences in the reference and the reads, until the topology
// settles; the path cover of the final graph and the dangling pieces the
// steps left behind become candidates, at most `maxHaplotypes` of them by
// read cover, placed on the reference window. Its creator sets the fields
// below; the smallest k-mer size and the prune factor follow the region's
// depth and read length through the depth model (`estimateParameter`),
// read through `depthParams`, by default the process-wide record. It owns
// the scratch of the haplotype alignment; one thread uses it at a time.

#include <cstdio>
#include <memory>
#include <vector>

#include "algo/assembler/assemblerbase.h"
#include "algo/assembler/assemblydepth.h"
#include "algo/assembler/bestpaths.h"
#include "algo/assembler/haplotypealign.h"
#include "algo/assembler/kmerpathgraph.h"
#include "base/types.h"
#include "readdata/reads/readclip.h"

// The graph work of one region: status 0 (nothing assembled) or 2 (graph
// ready), the final path graph and the dangling pieces of the size steps,
// both owned.
class MultiKmerResult {
public:
    // A non-zero status without a graph throws the C string "graph is NULL,
    // status is <status>".
    MultiKmerResult(int status, GRAPH::KmerPathGraph* graph, std::vector<HaplotypeInfo>* dangling);
    ~MultiKmerResult();
    MultiKmerResult(const MultiKmerResult&) = delete;
    MultiKmerResult& operator=(const MultiKmerResult&) = delete;

    int status;
    GRAPH::KmerPathGraph* graph;
    std::vector<HaplotypeInfo>* dangling;
};

class MultiKmerAssembler : public AssemblerBase {
public:
    MultiKmerAssembler() = default;

    // Adds the reference haplotype to `out`, then what the graph work of
    // the region finds.
    void runLocalAssembly_(GRAPH::ReadSequenceList* reads, const Haplotype* ref, AssemblyResultSet* out) override;

    // Never null; the caller owns the result.
    MultiKmerResult* multiKmerAssemble(GRAPH::ReadSequenceList* reads, const Haplotype* ref);
    void multiKmerFindHaplotypes(MultiKmerResult& result, const Haplotype* ref, AssemblyResultSet* out,
                                 GRAPH::ReadSequenceList* reads);

    // The region's sequence list (the caller's), as the read-threading
    // input makes it; with maskInactiveMismatches, read bases that differ
    // from the reference at positions whose activity (one value per
    // reference position from ref.loc.start) reaches activityThreshold get
    // quality 0. `debug` also lists the positions below the threshold.
    GRAPH::ReadSequenceList* addReads(const std::vector<ReadClip>& clips, const Haplotype& ref,
                                      const std::vector<const Haplotype*>& given, FILE* debug, int minLength,
                                      const std::vector<double>& activity);

    void setMinDp(int dp) { minDp = dp; }

    // With the region's average read-segment length: when minDp reaches the
    // safe depth, grows minKmerSize in steps of 5 while a k-mer 5 longer is
    // still seen pruneFactor times with the tolerated miss rate, then raises
    // pruneFactor toward the low-count quantile (at most maxPruneFactor).
    // Never lowers either.
    void estimateParameter(int avgLen);

    HaplotypeAlignScratch alignScratch;
    int incrementalAlignThreshold = 16;
    uint32 traceFlags = 0;  // bit 4: parameters, graph dumps and placement traces; any bit: exceptions logged
    int minBaseQual = 10;
    int pruneFactor = 2;
    int maxPruneFactor = 15;
    int minKmerSize = 10;
    int maxKmerSize = 10;
    int longIndelTolerance = 100;
    int maxHaplotypes = 16;
    int maxNonPathVertices = 100000;
    int minDp = 10;
    double activityThreshold = 0.0;
    bool maskInactiveMismatches = false;
    bool realignDanglingOverhangs = true;
    // Clean size steps that only lengthen the graph taken at once (the same
    // graph as one at a time; off for the tests that compare the two).
    bool advanceCleanSteps = true;
    const AssemblyDepthParams* depthParams = &assemblyDepthParams();
    int32 kmerVertexIds = 0;  // the vertex-id counter of the k-mer graph

private:
    std::vector<uint8> quals_;  // adjusted qualities of the read input
};

#endif
