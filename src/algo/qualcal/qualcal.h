#ifndef ALGO_QUALCAL_QUALCAL_H
#define ALGO_QUALCAL_QUALCAL_H

// "QualCal": the counting side of base-quality recalibration. A calibration
// run counts base-quality errors by covariate and writes the recalibration
// table (a sharded run writes a partial instead); a merge run (--merge, no
// inputs) adds partials up into one table.

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/qualcal/alignqualbase.h"
#include "algo/qualcal/recaltable.h"

class Read;
class VCFCache;
struct VCFLine;
struct NamedTimer;

class QualCal : public Algo {
public:
    class Engine;
    class Result;

    QualCal(AlgoSettings* settings, int argc, char** argv);
    ~QualCal() override;

    void finish() override;
    void mergeResult(const Shard& shard, Algo::Result* result) override;
    Algo::Engine* createEngine(EngineContext* context) override;
    void destroyEngine(Algo::Engine* engine) override;
    std::vector<std::string> outputFiles() const override;
    // The known sites and the plot mode's tables.
    std::vector<std::string> inputFiles() const override;

    std::mutex mutex;                        // guards `tables` while engines add their counts
    std::atomic<bool> tooWideWarned{false};  // a read too wide for BAQ was reported
    AlignQualBase tables;
    std::vector<std::string> knownSites;
    std::vector<std::unique_ptr<VCFCache>> knownSiteReaders;
    std::string outputPath;
    std::string runCommandLine;  // written into a --shard run's partial table
    bool merge = false;
    bool plot = false;
    // Plot inputs {table path, label}, always in the order Before, After, QCal.
    std::vector<std::pair<std::string, std::string>> plotInputs;

private:
    void mergePartials(const std::vector<std::string>& paths);
    PartialTableRun partialRun() const;
    void writePlotCsv();
};

class QualCal::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, QualCal* algo);
    ~Engine() override;
    void beginShard() override;
    // Counts the reads that start in the step (stepReadCutoff) against the
    // reference and the known sites.
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;

    AlignQualBase tables;
    std::vector<int32_t> readGroupTable;  // merged read-group index -> table read group, -1 not counted

private:
    std::vector<std::unique_ptr<VCFCache>> known;
    std::vector<std::pair<int32_t, int32_t>> sites;
    std::list<Read*> fetched;
    std::vector<const Read*> kept;
    std::vector<char> refBuffer;
    std::vector<VCFLine*> lines;
};

class QualCal::Result : public Algo::Result {};

#endif
