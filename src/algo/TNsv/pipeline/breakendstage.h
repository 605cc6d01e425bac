#ifndef ALGO_TNSV_PIPELINE_BREAKENDSTAGE_H
#define ALGO_TNSV_PIPELINE_BREAKENDSTAGE_H

// The second stage of the structural-variant pipeline: for every live,
// well-supported clipped point, the first later point (in contig-name, then
// index order) whose sequence continues its own through a seeded match
// becomes its breakend pair. One task per point on the pool; the pairs go
// into one map under a mutex, the tested pairs into a progress count whose
// line is written at every crossed multiple of 5 %.

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/svrecords.h"

class thread_coop;
class TimerScope;

namespace tnsv {

// The progress count and line shared by the second and third stages.
std::mutex& svProgressMutex();

// Called at the start of every task with the point's index (tests make a
// task throw through it); null in the pipeline.
extern void (*connectBreakpointTaskHook)(unsigned index);

// What every task of the stage reads; none of it changes while tasks run.
struct BreakendStageInputs {
    const PointMap* points = nullptr;
    const std::vector<PMUGroup>* groups = nullptr;
    int minSupport = 0;        // a point needs more reads than this
    unsigned minMatchLen = 0;  // bases a match needs; shorter points look for no partner
    unsigned k = 0;            // seed length (at most 20)
    unsigned minDistance = 0;  // same-contig pairs lie farther apart than this
    unsigned maxDistance = 2147483647;
    unsigned minSide = 10;  // matched bases needed on each side of the seed
    const std::map<std::string, int>* contigNumbers = nullptr;
    // Points without the skip flag, per contig of the point map, and the
    // pairs of all of them (n (n - 1) / 2).
    const std::map<std::string, unsigned long>* candidateCounts = nullptr;
    uint64_t total = 0;
    double startTime = 0;        // seconds since the epoch
    FILE* progressOut = stderr;  // where the progress lines go
};

// The task of the point at `index` of the contig `contig` (an entry of the
// point map): at most one pair into `pairs` (under their mutex), its tested
// pairs into `progress` (under the progress mutex).
void ConnectBreakpoint(PointMap::const_iterator contig, unsigned index, const BreakendStageInputs& in,
                       BreakendMap& pairs, uint64_t& progress);

// The seed length of the stage: minMatchLen up to 20, raised to a multiple
// of 4.
unsigned breakendSeedLength(unsigned minMatchLen);

// Sets every point's skip flag and seed for the stage: skipped when shorter
// than minMatchLen or clipped by at most 9 bases, when its anchor is below
// 10 bases or its clip below k / 2, or when it has at most minSupport reads;
// a point left in gets the k bases at clip - k / 2 as its first seed code.
void seedPointsForBreakends(PointMap& points, unsigned minMatchLen, int minSupport, unsigned k);

// The candidate counts and their total of the points whose skip flag is
// clear.
uint64_t countCandidates(const PointMap& points, std::map<std::string, unsigned long>& counts);

// One task per point whose skip flag is clear, contig by contig and index by
// index, on the pool (inline without one), then waits for all; a task's
// exception is rethrown after every task has finished. `submitted`, when
// given, is stopped once the last task is handed out, before the wait.
void runBreakendStage(thread_coop* pool, const BreakendStageInputs& in, BreakendMap& pairs, uint64_t& progress,
                      TimerScope* submitted = nullptr);

}  // namespace tnsv

#endif
