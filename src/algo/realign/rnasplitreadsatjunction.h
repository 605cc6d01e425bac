#ifndef ALGO_REALIGN_RNASPLITREADSATJUNCTION_H
#define ALGO_REALIGN_RNASPLITREADSATJUNCTION_H

// "RNASplitReadsAtJunction": rewrites every read of a run into one sorted,
// indexed BAM in which each spliced read (a CIGAR with N operations) is
// replaced by one record per piece between its skips, piece ends that reach
// a few bases into a junction's skipped region are hard-clipped where they
// disagree with the reference (readpiece.h), and one mapping quality can be
// replaced by another. A read writer (readwriteralgo.h) that changes the
// reads of each step: a step's write window trails the step by `readahead`
// so the pieces it writes, which start later than their reads, still come
// out in order; every piece is written by the step whose window holds its
// own start. Per step it counts the entries and junctions the overhang
// test held, reported as maxima and optional histograms.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "algo/realign/readpiece.h"
#include "algo/algo/readwriteralgo/readwriteralgo.h"

class BAMRead;

class RNASplitReadsAtJunction : public ReadWriterAlgo {
public:
    class Engine;
    class Result;

    RNASplitReadsAtJunction(AlgoSettings* settings, int argc, char** argv);

    // The output closed, the per-step maxima on standard error, then the
    // histogram files (a failure to write one ends the run).
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // The BAM, then the histogram files named.
    std::vector<std::string> outputFiles() const override;
    // The base's figures and the pieces dropped for holding no base.
    void addStats(StatsMap& stats) override;

    // "%d %d" lines: the lowest value of each bin and its number of steps;
    // bins 1, 2 or 5 times a power of ten wide (at least 1).
    static void writeHistogram(const std::map<int32, int32>& histogram, FILE* file);

    int32 readbehind = 600;
    int32 readahead = 300;
    bool ignoreOverhang = false;
    int32 overhangMaxBases = 40;
    int32 overhangMaxMismatches = 1;
    int32 reassignFrom = -1;
    int32 reassignTo = -1;
    std::string readsHistPath;
    std::string splicesHistPath;
    std::map<int32, int32> readsHist;
    std::map<int32, int32> splicesHist;
    int64 droppedPieces = 0;
};

class RNASplitReadsAtJunction::Result : public ReadWriterAlgo::Result {
public:
    Result(const std::string& path, WriterDataImpl* data) : ReadWriterAlgo::Result(path, data) {}
    std::map<int32, int32> readsHist;
    std::map<int32, int32> splicesHist;
    int64 droppedPieces = 0;
};

class RNASplitReadsAtJunction::Engine : public ReadWriterAlgo::Engine {
public:
    Engine(EngineContext* context, RNASplitReadsAtJunction* algo);

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

    // The pieces of `reads` whose own start lies in [s, e), clipped and
    // sorted, into `out` (the step owns those marked owned).
    void splitReads(Locus s, Locus e, const std::list<Read*>& reads);

private:
    RNASplitReadsAtJunction* splitter;
    std::vector<char> ref;
    Locus refStart = 0;
    OverhangFixer fixer;
    std::deque<ReadPiece> queue;
    std::vector<ReadPiece> out;
    std::map<int32, int32> readsHist;
    std::map<int32, int32> splicesHist;
    int64 droppedPieces = 0;
};

#endif
