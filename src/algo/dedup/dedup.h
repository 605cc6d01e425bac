#ifndef ALGO_DEDUP_DEDUP_H
#define ALGO_DEDUP_DEDUP_H

// "Dedup": the second pass of duplicate marking. It reads the run's reads
// together with the score-info files LocusCollector wrote from the same
// inputs and writes every read again, coordinate-sorted and indexed, with
// 0x400 on the duplicates (or without them with --rmdup), counting reads
// per library for the summary and the metrics file. It can also correct
// mate information while marking (--fixmate) or alone (--fun fixmate),
// write the duplicates' names instead of reads (text, or an LMDB set for a
// ".db" name), mark the reads named in earlier name lists
// (--dup_read_name), and join the partial metrics of shard runs (--merge).
// The output, its parts and their merge are ReadWriterAlgo's; Dedup
// replaces the engine's work.
//
// Each step [from, to) of a shard handles the batch of reads starting in
// [from - readahead, to - readahead) (the last step up to the shard end),
// while the reads fetched reach readbehind bases further back and
// readahead bases further ahead, so a batch sees the near mates and the
// duplicate partners of the reads it owns. A read is owned, counted and
// written by exactly one batch (BatchBounds in optical.h).

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/dedup/histogram.h"
#include "algo/dedup/markdup.h"
#include "algo/dedup/scoreinfo.h"
#include "algo/algo/readwriteralgo/readwriteralgo.h"

class IOHandle;
class ReadNameFilter;
class StringMdbSet;
class VCFCache;
struct VCFLine;

class Dedup : public ReadWriterAlgo {
public:
    class Engine;
    class Result;

    Dedup(AlgoSettings* settings, int argc, char** argv);
    ~Dedup() override;

    void init() override;
    std::string runLines() const;
    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    // The read output, the duplicate names and the metrics file.
    std::vector<std::string> outputFiles() const override;
    // The score files and name lists; each score file read once.
    std::vector<std::string> inputFiles() const override;
    std::vector<std::vector<std::string>> distinctInputSets() const override { return {scoreInfoPaths}; }

    // False when one of the name lists holds the read's name (and notes
    // that a read of the inputs is named).
    bool passesNameFilters(Read* read) const;

    // Histograms of one library as every engine and result makes them.
    static Histogram newHistogram() { return Histogram(1, 1, 2147483647.0); }

    DedupParam param;
    int32 runMode = 0;  // 0 duplicate marking, 1 mate fixing, 2 name-list marking
    bool rmdup = false;
    int32 fixMate = 0;  // 1 with --fixmate, plus 2 with --fun fixmate
    bool fixIsize = false;
    int32 opticalDistance = 100;  // -1: optical duplicates are not looked for
    bool opticalHistogram = false;
    bool merge = false;
    bool hasHistograms = false;  // never in a --merge run
    std::string metricsPath;

    // Read-group index to library index; library names by index (LB, or
    // empty for read groups without one).
    std::vector<int32> libraryOf;
    std::vector<std::string> libraryNames;

    // The run's totals, one entry per library.
    LibraryTotals totals;
    std::vector<Histogram> histograms;

    std::vector<std::string> scoreInfoPaths;
    std::vector<std::unique_ptr<VCFCache>> scoreInfo;

    // Duplicate names instead of reads: a text stream or an LMDB set,
    // written under a staged name by the merger thread only.
    std::string namesPath;
    std::string namesStaged;
    IOHandle* namesText = nullptr;
    std::unique_ptr<StringMdbSet> namesDb;

    std::vector<std::string> nameListPaths;
    std::unique_ptr<ReadNameFilter> nameFilter;
    // Set once a read of the inputs is found in a name list: lists that
    // name none mark nothing, which finish says.
    mutable std::atomic<bool> namedReadSeen{false};

private:
    void buildLibraries();
    void openNamesOutput();
    void closeNamesOutput();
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
    void fixMateBatch(const BatchBounds& bounds, const std::list<Read*>& list);
    void nameBatch(const BatchBounds& bounds, const std::list<Read*>& list);
    // Puts the mate fix of the list's read i into `record`, counting it.
    void applyMateFix(size_t i, LibraryCounts& lib);
    int32 libraryOfRead(const Read& read) const;

    std::vector<LibraryCounts> counts;
    std::vector<Histogram> histograms;
    std::vector<uint8_t> duplicate;
    DuplicateMarker marker;
    MateFixes fixes;
    std::set<std::string> names;  // duplicate names of the shard
    MateInfoByVcf mates;
    std::vector<std::unique_ptr<VCFCache>> readers;
    std::vector<VCFLine*> lines;
    std::vector<size_t> readerEnds;  // of each reader's lines in `lines`
    // The lowest start the next batch owns while batches still end at the
    // shard start (see processBatch).
    Locus ownedFrom = 0;
};

class Dedup::Result : public ReadWriterAlgo::Result {
public:
    Result(const std::string& path, WriterDataImpl* data) : ReadWriterAlgo::Result(path, data) {}
    int64_t memoryFootprint() const override;
    std::vector<LibraryCounts> counts;
    std::vector<Histogram> histograms;
    std::set<std::string> names;
};

#endif
