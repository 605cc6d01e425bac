#ifndef ALGO_DEDUP_DEDUP_H
#define ALGO_DEDUP_DEDUP_H

// "Dedup": the second pass of duplicate marking. It reads the run's reads
// together with the score-info files LocusCollector wrote from the same
// inputs and writes every read again, coordinate-sorted and indexed, with
// 0x400 on the duplicates (or without them with --rmdup), counting reads
// per library for the summary. The output, its parts and their merge are
// ReadWriterAlgo's; Dedup replaces the engine's work.
//
// Each step [from, to) of a shard handles the batch of reads starting in
// [from - readahead, to - readahead) (the last step up to the shard end),
// while the reads fetched reach readbehind bases further back and
// readahead bases further ahead, so a batch sees the near mates and the
// duplicate partners of the reads it owns. A read is owned, counted and
// written by exactly one batch (BatchBounds in optical.h).

#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/dedup/histogram.h"
#include "algo/dedup/markdup.h"
#include "algo/dedup/scoreinfo.h"
#include "driver/readwriteralgo.h"

class VCFCache;
struct VCFLine;

class Dedup : public ReadWriterAlgo {
public:
    class Engine;
    class Result;

    Dedup(AlgoSettings* settings, int argc, char** argv);
    ~Dedup() override;

    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;

    // Histograms of one library as every engine and result makes them.
    static Histogram newHistogram() { return Histogram(1, 1, 2147483647.0); }

    DedupParam param;
    int32 runMode = 0;  // 0 duplicate marking
    bool rmdup = false;
    int32 opticalDistance = 100;  // -1: optical duplicates are not looked for

    // Read-group index to library index; library names by index (LB, or
    // empty for read groups without one).
    std::vector<int32> libraryOf;
    std::vector<std::string> libraryNames;

    // The run's totals, one entry per library.
    LibraryTotals totals;
    std::vector<Histogram> histograms;

    std::vector<std::string> scoreInfoPaths;
    std::vector<std::unique_ptr<VCFCache>> scoreInfo;

private:
    void buildLibraries();
    void printSummary() const;
};

class Dedup::Engine : public ReadWriterAlgo::Engine {
public:
    Engine(EngineContext* context, Dedup* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;
    void processUnmapped() override;
    Algo::Result* endShard() override;
    void processBatch(Locus endFloor, Locus ownedEnd, const std::list<Read*>& list);

    Dedup* dedup() const { return static_cast<Dedup*>(algo); }

private:
    void loadMateInfo(Locus from, Locus to, const std::list<Read*>& list);
    void markBatch(const BatchBounds& bounds, const std::list<Read*>& list);
    int32 libraryOfRead(const Read& read) const;

    std::vector<LibraryCounts> counts;
    std::vector<Histogram> histograms;
    std::vector<uint8_t> duplicate;
    DuplicateMarker marker;
    MateInfoByVcf mates;
    std::vector<std::unique_ptr<VCFCache>> readers;
    std::vector<VCFLine*> lines;
    // The lowest start the next batch owns while batches still end at the
    // shard start (see processBatch).
    Locus ownedFrom = 0;
};

class Dedup::Result : public ReadWriterAlgo::Result {
public:
    Result(const std::string& path, WriterDataImpl* data) : ReadWriterAlgo::Result(path, data) {}
    std::vector<LibraryCounts> counts;
    std::vector<Histogram> histograms;
};

#endif
