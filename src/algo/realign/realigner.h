#ifndef ALGO_REALIGN_REALIGNER_H
#define ALGO_REALIGN_REALIGNER_H

// "Realigner": rewrites every input read into one sorted, indexed BAM while
// realigning reads around short insertions and deletions. A read writer
// (readwriteralgo.h): each engine processes its shard widened by
// max_isize_for_matefix + 500 bases on both sides, so that targets and
// mates near a seam are seen whole by both neighbours, finds realignment
// targets from the reads' indels and the known sites (realigntargets.h),
// holds back the reads of a target until the target is complete, cleans
// them, and hands every read to its mate fixer (realignmatefixer.h), which
// brings mate fields up to date and writes the reads whose final position
// lies in the shard itself.
//
// The environment switch `dbglevel` (decimal bit mask, read by the
// constructor) selects traces on standard error; set, it also lets the
// driver's --interval through.

#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algo/realign/alignedread.h"
#include "algo/realign/consensus.h"
#include "algo/realign/realignmatefixer.h"
#include "algo/realign/realigntargets.h"
#include "algo/algo/readwriteralgo/readwriteralgo.h"
#include "readdata/reference/interval.h"

class VCFCache;
struct VCFLine;

class Realigner : public ReadWriterAlgo {
public:
    class Engine;

    // Debug bits of `dbglevel`.
    enum Debug {
        DEBUG_EMIT = 1,
        DEBUG_CLEAN = 2,
        DEBUG_TARGET = 4,
        DEBUG_EVENT = 8,
        DEBUG_LOCUS = 16,
        DEBUG_MATEFIX = 32,
        DEBUG_STEP = 64,
        DEBUG_MEMORY = 128,
    };

    Realigner(AlgoSettings* settings, int argc, char** argv);
    ~Realigner() override;

    Algo::Engine* createEngine(EngineContext* context) override;
    // The known sites and the interval list.
    std::vector<std::string> inputFiles() const override;

    // The process-wide debug mask.
    static int32 debugLevel;

    std::vector<std::string> knownSitesPaths;
    std::string intervalList;
    std::vector<std::unique_ptr<VCFCache>> knownSites;
    int32 chunkSize = 10000;
    bool intervalMode = false;
    RegionMap targetIntervals;
    bool allExcludedPlatform = false;
    bool anyExcludedPlatform = false;
    int32 maxIsizeForMatefix = 3000;
};

class Realigner::Engine : public ReadWriterAlgo::Engine {
public:
    Engine(EngineContext* context, Realigner* algo);
    ~Engine() override;

    void beginShard() override;
    void exec(Locus from, Locus to) override;

    // Marks the positions of [from, to) and appends or merges the events,
    // from the reads of the step's list (fetched up to `to`).
    void createTargets(Locus from, Locus to);
    // Moves the reads of one target onto its best consensus; the map gets
    // the reads that moved (owned by the engine once returned).
    virtual void cleanReads(const TargetEvent& event, const std::vector<const Read*>& reads, RealignedMap& realigned);

    const std::vector<TargetEvent>& pendingEvents() const { return pending; }

protected:
    // Hands on the reads of the step's list, in list order, while they end
    // at or before `limit`.
    void emitReads(Locus limit);
    void separateReadsToClean(const TargetEvent& event);
    void outputCleanedReads(const std::vector<const Read*>& toClean, const std::vector<const Read*>& notToClean,
                            const RealignedMap& realigned);
    bool eligible(const Read* read) const;
    // The steps of createTargets over `states` (one per position of
    // [from, to)): the known sites' events, then the reads' indels and how
    // far the reads reach, then the marked positions as events appended to
    // or merged into `pending`.
    void markKnownSites(Locus from, Locus to);
    void markReads(Locus from, Locus to);
    void collectEvents(Locus from, Locus to);
    void handOn(const Read* read);

    Realigner* realigner;
    RealignMateFixer fixer;
    std::vector<LocusState> states;
    Locus targetCursor = 0;
    std::vector<TargetEvent> pending;
    std::vector<std::unique_ptr<VCFCache>> known;
    std::vector<VCFCache*> knownReaders;  // the same, for the cleaner
    ConsensusCleaner cleaner;
    const std::vector<Interval>* contigIntervals = nullptr;
    size_t intervalIndex = 0;
    // Per merged read group: its platform is one that is never cleaned.
    std::vector<bool> excludedGroup;
    bool inShard = false;

    // The step's reads, in window order, and the first one not handed on.
    std::list<Read*> list;
    std::list<Read*>::iterator next;
    const Read* lastEmitted = nullptr;
    Locus lastEmittedPos = 0;

    // Scratch reused by every step and target.
    std::vector<VCFLine*> lines;
    std::vector<const char*> alts;
    std::vector<char> altText;
    std::vector<const Read*> toClean;
    std::vector<const Read*> notToClean;
    std::vector<MateFixEntry*> batch;
    RealignedMap realigned;
};

#endif
