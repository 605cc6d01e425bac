#ifndef ALGO_DEDUP_LOCUSCOLLECTOR_H
#define ALGO_DEDUP_LOCUSCOLLECTOR_H

// "LocusCollector": the first pass of duplicate marking. It reads the run's
// reads once and writes the score-info file (scoreinfo.h) that Dedup reads
// in its own pass over the same inputs. Each engine writes the lines of its
// shard, batch by batch, into a temporary file of the run directory; the
// merger hands each shard's file to a VcfSorter, which writes the sorted,
// indexed output at finish. Batches trail the fetch frontier by readahead
// bases, and the reads fetched reach readbehind bases further back, so
// every batch sees the possible duplicate partners of the reads it writes.

#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/dedup/scoreinfo.h"
#include "algo/dedup/scoresource.h"

class Read;
class VcfSorter;

class LocusCollector : public Algo {
public:
    class Engine;
    class Result;

    LocusCollector(AlgoSettings* settings, int argc, char** argv);
    ~LocusCollector() override;

    void init() override;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    std::vector<std::string> outputFiles() const override;
    // The score-info file is sorted and indexed as a VCF is: OUT.tbi
    // beside a ".gz" name, else OUT.idx.
    std::string indexBeside(const std::string& output, size_t) const override { return vcfIndexBeside(output); }
    // A --shard run asks for the reads without coordinates when its shards
    // name them: they leave no line, but the file of a "--shard NO_COOR"
    // run must say which shard it is, or Dedup could not take it with the
    // other shards' files. A whole run does not walk them.
    bool ignoresUnmappedReads() override { return settings->jobMode != JOB_SHARDED_TRAVERSAL; }

    int32 pairStartDistThr = 600;
    int32 readbehind = 0;
    int32 readahead = 0;
    int32 scoreInfoReduce = 1;
    int32 function = 0;  // 0 score_info, 1 fixmate
    int32 fixMate = 0;   // 1 with --fixmate, plus 2 with --fun fixmate
    int32 blockSize = 1000000;
    std::string outputPath;
    std::unique_ptr<VcfSorter> sorter;
    // The shards merged so far: the file says which part of the genome it
    // covers, so that Dedup can tell one shard's file from a whole run's.
    CoveredSpans covered;
    // The lines the shards merged so far gave the file: its header says how
    // many, so that Dedup can tell a file that lost lines.
    int64 records = 0;
};

class LocusCollector::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, LocusCollector* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;
    void writeBatch(Locus batchStart, Locus batchEnd, const std::list<Read*>& list);

    LocusCollector* owner() const { return static_cast<LocusCollector*>(algo); }

private:
    std::string tempName;
    FILE* temp = nullptr;
    std::list<Read*> reads;
    std::vector<ScoreInfoEntry> entries;
    int64 records = 0;  // of the current shard
};

class LocusCollector::Result : public Algo::Result {
public:
    Result(const std::string& path, int64 records) : path(path), records(records) {}
    std::string path;
    int64 records;
};

#endif
