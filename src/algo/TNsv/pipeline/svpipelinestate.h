#ifndef ALGO_TNSV_PIPELINE_SVPIPELINESTATE_H
#define ALGO_TNSV_PIPELINE_SVPIPELINESTATE_H

// What the stages of one structural-variant pipeline call share: the loaded
// points and their groups, the candidate lists, the maps of the breakend and
// insertion stages, the counters and the record file. Built and owned by
// DetectStructuralVariants; the detection passes (svdetect.cpp) and the
// realignment (svrealign.cpp) work on it in turn, on the driver's thread
// apart from the pool tasks of the breakend stage.

#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/TNsv/pipeline/coveragefiles.h"
#include "algo/TNsv/pipeline/packedsequence.h"
#include "algo/TNsv/pipeline/qualscore.h"
#include "algo/TNsv/pipeline/realignedsam.h"
#include "algo/TNsv/pipeline/svlines.h"
#include "algo/TNsv/pipeline/svpipelinesettings.h"
#include "algo/TNsv/pipeline/svrecords.h"
#include "readdata/reference/interval.h"

class ReadCache;
class VCFCache;

namespace tnsv {

struct SVPipelineState {
    SVPipelineState();
    SVPipelineState(const SVPipelineState&) = delete;
    SVPipelineState& operator=(const SVPipelineState&) = delete;
    ~SVPipelineState();

    // Inputs.
    const TNsv::OncoSVAlgoParam* params = nullptr;
    SVPipelineSettings settings;
    thread_coop* pool = nullptr;
    FAHandle* reference = nullptr;
    bool debug = false;
    std::vector<std::string> pileupPrefixes;
    ReadCache* reads = nullptr;  // the read source of the read-pair clustering
    int tumorIndex = 0;
    const TNsv::OncoSVAlgoParam* detectorParams = nullptr;
    std::string dataFile;
    std::map<std::string, uint32_t> referenceContigs;  // name to length, what realigned reads must lie on

    // Loading.
    SequenceWordPool arena;
    PointMap points;
    std::vector<PMUGroup> groups;
    std::vector<Contig> walked;           // the contigs the loader walked, in their order
    std::deque<std::string> walkedNames;  // their names, when they came from the data file
    std::map<std::string, int> contigNumbers;
    std::vector<const Contig*> numberedContigs;
    ReadNameFilter skipNames;
    std::unique_ptr<VCFCache> mates;
    int tier = 3;
    int minReadSupport = 3;
    uint64_t wellSupported = 0;

    // Results of the passes.
    std::vector<std::pair<std::string, int>> consumed;
    std::vector<RealignCandidate> inversionSingles, inversionPairs, delDupSingles, delDupPairs;
    std::vector<CoverageFileCache> depth;  // one per pileup prefix
    CalledBreakendCounts called = makeCalledBreakendCounts();
    QualScore score = pipelineQualScore;
    BreakendMap breakends;
    InsertionMap insertions;
    SVIntervalIndex intervals = makeIntervalIndex();
    Locus maxSpan = 0;
    unsigned impreciseCounter = 0;
    int insertionCounter = 0;

    std::string realignReport;  // realignReportText of the realignment, when it ran

    FILE* out = nullptr;  // the unsorted record file
    double stamp = 0;     // the last time stamp of the debug lines (seconds)
};

// "Current mem: R; peak mem: P\n" with the sizes in MiB.
void printMemoryLine(const char* before = "");

// The detection passes, in their order, into state.out.
void runDetectionPasses(SVPipelineState& state);

// The live points whose sequence no reported sequence covers, per contig in
// index order: what the realignment sends to the aligner besides the
// candidates.
SelectedPointMap selectUnreported(const SVPipelineState& state);

// Writes the aligner's FASTQ into the open descriptor fd (closed on
// return): the inversion and deletion/duplication candidates, then the
// selected points' clipped bases; hits gets one entry per selected point.
void writeRealignFastq(const SVPipelineState& state, const SelectedPointMap& selection, RealignHits& hits,
                       const std::string& path, int fd);

// The realignment step: the FASTQ of what no pass reported, the aligner run
// over it and the records of its answers. The scratch files are made in
// tempDir (empty: the run's temporary directory), named after scratchBase,
// and removed before it returns or throws.
void realignCandidates(SVPipelineState& state, const char* alignerCommand, const char* referencePath,
                       const std::string& tempDir, const std::string& scratchBase);

}  // namespace tnsv

#endif
