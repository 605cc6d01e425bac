#ifndef ALGO_TNSV_PIPELINE_CLUSTERPAIRS_H
#define ALGO_TNSV_PIPELINE_CLUSTERPAIRS_H

// The read-pair step of the structural-variant pipeline. The clipped points
// are seeded into per-side, per-contig windows; every contig is cut into
// regions, one pool task each, which walk the region's reads in small
// windows: an accepted read pair adds to the counts of the junctions whose
// two windows hold its reads, and a pair whose reads lie near two clipped
// points makes them a candidate junction (or, with the mate unmapped, a
// tally toward an insertion). After the tasks the known junctions, the
// known insertions and the new ones are resolved and written in a fixed
// order, each step retiring the points it writes.

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/TNsv/pipeline/qualscore.h"
#include "algo/TNsv/pipeline/svrecords.h"
#include "readdata/reference/interval.h"

class FAHandle;
class ReadCache;
class VCFCache;
class thread_coop;

namespace tnsv {

// What the pipeline driver hands the step; the names and values it passes
// are beside each field. Pointers the step reads must be set; the step
// keeps none of them after it returns.
struct ClusterPairsInputs {
    thread_coop* pool = nullptr;                          // the run's pool; null runs every region on the caller
    const VCFCache* mateCache = nullptr;                  // the mate-evidence reader; each region task reads a copy
    ReadCache* reads = nullptr;                           // the driver's read source; each thread reads a clone
    Locus step = 1000;                                    // the read-window length of a region task
    const std::vector<const Contig*>* contigs = nullptr;  // by contig number (see contigNumbers)
    const ReadNameFilter* readFilter = nullptr;           // the (empty) read-name filter
    PointMap* points = nullptr;
    int margin = 100;
    bool breakends = false;  // fusion detection on: the breakend steps run
    bool insertions = true;
    Locus regionLength = 1000000;  // the regions whose tallies pair into insertions
    // The slices of a region the pool's tasks take (0: the whole region).
    // Only a speed setting: what the step finds depends on regionLength alone.
    Locus taskLength = 0;
    std::vector<PMUGroup>* groups = nullptr;
    unsigned seedBase = 10;  // the seed length is at most twice this
    int isizeMargin = 0;
    unsigned minSvSize = 0;
    unsigned maxSvSize = 0;  // the effective maximum
    unsigned minMatchLen = 0;
    int value60 = 60;             // the shifts the partial-match test tries each way
    unsigned minSeedSupport = 5;  // 5, or 2 in the lowered-support pass
    int value10 = 10;             // bases needed on each side of a match
    int minGap = 0;               // min_isize
    int maxGap = 0;               // max_isize
    int shiftDivisor = 0;         // 0: the shift ramp counts a tenth
    const QualScore* score = nullptr;
    double qualThreshold = 30.0;  // QUAL a written junction needs to count as called
    CalledBreakendCounts* calledCounts = nullptr;
    FILE* out = nullptr;  // the ".unsorted" records
    double filterThreshold = 30.0;
    int* insertionCounter = nullptr;
    const std::map<std::string, int>* contigNumbers = nullptr;  // contig name -> index into contigs
    FAHandle* reference = nullptr;                              // may be null
    BreakendMap* pairMap = nullptr;        // the second stage's pairs; deleted here when breakends is set
    InsertionMap* insertionMap = nullptr;  // the insertion candidates
    const SVIntervalIndex* intervals = nullptr;
    Locus maxSpan = 0;  // the largest window span of intervals
    unsigned value300 = 300;
    unsigned minReadPairSupport = 0;
    int tumorIndex = 0;
    int minMapq = 0;  // min_maq_sv of the detector's parameters (0-255)
    bool debug = false;
    std::string dataFile;        // the soft-clip evidence file, named in the ordering error
    FILE* progressOut = stderr;  // the "TNsv 3rd stage" progress lines
};

// Seeds the points, runs the region tasks, one per taskLength slice of
// each regionLength bases of every contig of contigs (on the pool, waiting
// for every task before a task's exception leaves; what the tasks find is
// merged region by region in region order, so the output depends neither
// on the pool nor on the slices), then resolves in order: the second stage's breakends,
// the insertion candidates, breakends near called ones (after which
// pairMap's records are deleted and the map emptied), discordant
// insertions, the new breakend pairs, the new insertions. With breakends
// off no breakend step runs and pairMap is left to the caller. Points whose
// upper bounds fall along a contig (an evidence file out of position order)
// throw std::runtime_error naming the contig before any task starts.
void ClusterPairs(const ClusterPairsInputs& in);

// The seed length: min(2 seedBase, minMatchLen) down to a multiple of 4, at
// most 32.
unsigned clusterSeedLength(unsigned seedBase, unsigned minMatchLen);

// Seed windows, [side 0 'L' / 1 'R'][contig number]: a window's upper
// bound -> (index of its first point in the seeded list, points of that
// side in it). Points of the other side may lie between them in the list.
using SeedWindows = std::vector<std::vector<std::map<unsigned int, std::pair<unsigned int, unsigned short>>>>;

// The seeded points and their windows.
struct SeedIndex {
    std::vector<PointMtStruct*> seeded;
    SeedWindows windows;
};

// Seeds every point of a numbered contig with at least minSeedSupport reads
// and at least k bases: its three seed codes (at the seed offset clip -
// k / 2 when that is positive, the last k bases, the first k bases) and its
// window (upper bound position + 499 for 'L', + 19 for 'R'). `dataFile`
// names the evidence in the error of a falling upper bound.
SeedIndex seedPointsForPairs(PointMap& points, const std::map<std::string, int>& contigNumbers, unsigned k,
                             unsigned minSeedSupport, const std::string& dataFile = "the soft-clip evidence file");

// Called at the start of every region task with its contig number, its
// slice and the contig's end (tests make a task throw or record the
// regions through it); null in the pipeline.
extern void (*readPairRegionTaskHook)(unsigned contigNumber, Locus sliceStart, Locus sliceEnd, Locus contigEnd);

}  // namespace tnsv

#endif
