#ifndef ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H
#define ALGO_ASSEMBLER_MULTIKMERASSEMBLER_H

// The multi-k-mer assembler: it threads a region's sequences once, at its
// smallest k-mer size, and raises the size on the compact path graph
// instead of threading again. Its creator sets the fields below; the
// smallest k-mer size and the prune factor follow the region's depth and
// read length through the depth model (`estimateParameter`), read through
// `depthParams`, by default the process-wide record. One thread uses an
// assembler at a time.

#include "algo/assembler/assemblydepth.h"
#include "algo/assembler/haplotypealign.h"
#include "base/types.h"

class MultiKmerAssembler {
public:
    MultiKmerAssembler() = default;
    virtual ~MultiKmerAssembler() = default;
    MultiKmerAssembler(const MultiKmerAssembler&) = delete;
    MultiKmerAssembler& operator=(const MultiKmerAssembler&) = delete;

    void setMinDp(int dp) { minDp = dp; }

    // With the region's average read-segment length: when minDp reaches the
    // safe depth, grows minKmerSize in steps of 5 while a k-mer 5 longer is
    // still seen pruneFactor times with the tolerated miss rate, then raises
    // pruneFactor toward the low-count quantile (at most maxPruneFactor).
    // Never lowers either.
    void estimateParameter(int avgLen);

    HaplotypeAlignScratch alignScratch;
    int incrementalAlignThreshold = 16;
    uint32 traceFlags = 0;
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
    const AssemblyDepthParams* depthParams = &assemblyDepthParams();
};

#endif
