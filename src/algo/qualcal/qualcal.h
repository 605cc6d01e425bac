#ifndef ALGO_QUALCAL_QUALCAL_H
#define ALGO_QUALCAL_QUALCAL_H

// "QualCal": the counting side of base-quality recalibration. A calibration
// run counts base-quality errors by covariate and writes the recalibration
// table (a sharded run writes a partial instead); a merge run (--merge, no
// inputs) adds partials up into one table.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo/algo.h"
#include "algo/qualcal/alignqualbase.h"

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

    std::mutex mutex;  // guards `tables` while engines add their counts
    AlignQualBase tables;
    std::vector<std::string> knownSites;
    std::string outputPath;
    bool merge = false;

private:
    void mergePartials(const std::vector<std::string>& paths);
};

class QualCal::Engine : public Algo::Engine {
public:
    Engine(EngineContext* context, QualCal* algo) : Algo::Engine(context, algo) {}
    void exec(Locus from, Locus to) override;
    Algo::Result* endShard() override;
};

class QualCal::Result : public Algo::Result {};

#endif
