// The detection passes of the structural-variant pipeline, in their fixed
// order: inversions, deletions and duplications, the score table,
// breakend pairs, insertions and the read-pair clustering. A point one pass
// consumes is no longer live for the next, so the order of the passes and
// of their loops decides which event claims a breakpoint.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/bndintervals.h"
#include "algo/TNsv/pipeline/breakendstage.h"
#include "algo/TNsv/pipeline/clippairs.h"
#include "algo/TNsv/pipeline/clusterpairs.h"
#include "algo/TNsv/pipeline/inversioncheck.h"
#include "algo/TNsv/pipeline/svlines.h"
#include "algo/TNsv/pipeline/svpairchecks.h"
#include "algo/TNsv/pipeline/svpipelinestate.h"
#include "base/coop/threadcoop.h"
#include "base/timer.h"

namespace tnsv {

namespace {

int checkInversionAt(SVPipelineState& s, std::vector<PointMtStruct>& p, const std::string& contig, size_t i, size_t j,
                     bool singleFirst, bool singleSecond, int closing)
{
    InversionCheckLimits limits;
    limits.singleFirst = singleFirst;
    limits.singleSecond = singleSecond;
    limits.minSize = unsigned(s.params->MinSVSize);
    limits.maxSize = s.settings.maxSVSize;
    limits.debug = false;
    limits.maxGap = closing;
    limits.reference = s.reference;
    return CheckInversionCandidate(p, i, j, contig, s.out, "INV", s.consumed, s.groups, s.points, &s.impreciseCounter,
                                   s.depth, s.pileupPrefixes, s.inversionSingles, s.inversionPairs, limits);
}

// Passes A (two couples), B (a single point, then a couple) and C (a
// couple, then a single point) on one contig.
void inversionPasses(SVPipelineState& s, const std::string& contig, std::vector<PointMtStruct>& p)
{
    const size_t n = p.size();
    const unsigned gap = unsigned(s.params->gaptolinit);
    if (n > 3)
        for (size_t i = 0; i + 3 < n; ++i) {
            if (!closeOppositeNeighbourWithin(p, unsigned(i), s.groups, gap))
                continue;
            for (size_t j = i + 2; j + 1 < n; ++j)
                if (closeOppositeNeighbourWithin(p, unsigned(j), s.groups, gap) &&
                    checkInversionAt(s, p, contig, i, j, false, false, int(gap)))
                    break;
        }
    if (n <= 2)
        return;
    for (size_t i = 0; i + 2 < n; ++i) {
        if (!isLivePoint(p[i], s.groups))
            continue;
        for (size_t j = i + 1; j + 1 < n; ++j)
            if (closeOppositeNeighbour(p, unsigned(j), s.groups) &&
                checkInversionAt(s, p, contig, i, j, true, false, 10))
                break;
    }
    for (size_t i = 0; i + 2 < n; ++i) {
        if (!closeOppositeNeighbour(p, unsigned(i), s.groups))
            continue;
        for (size_t j = i + 2; j < n; ++j)
            if (checkInversionAt(s, p, contig, i, j, false, true, 10))
                break;
    }
}

void delDupPasses(SVPipelineState& s)
{
    ClipPairContext context;
    context.out = s.out;
    context.consumed = &s.consumed;
    context.groups = &s.groups;
    context.points = &s.points;
    context.counter = &s.impreciseCounter;
    context.singles = &s.delDupSingles;
    context.pairs = &s.delDupPairs;
    context.minLen = unsigned(s.params->MinSVSize);
    context.maxLen = s.settings.maxSVSize;
    context.reference = s.reference;
    runDelDupPasses(s.points, context);
}

void prepareScoreTable(SVPipelineState& s)
{
    s.called = makeCalledBreakendCounts();
    s.score = pipelineQualScore;
    s.minReadSupport = effectiveMinReadSupport(*s.params, s.tier);
    if (s.debug)
        std::fprintf(stderr, "\rmin_read_support = %d                \n", s.minReadSupport);
    s.intervals = makeIntervalIndex();
}

void breakendStage(SVPipelineState& s)
{
    const unsigned minMatchLen = unsigned(s.params->minMatchLen);
    const unsigned k = breakendSeedLength(minMatchLen);
    seedPointsForBreakends(s.points, minMatchLen, s.minReadSupport, k);
    std::map<std::string, unsigned long> counts;
    BreakendStageInputs in;
    in.total = countCandidates(s.points, counts);
    if (s.debug) {
        std::fprintf(stderr, "Elapsed time in preparation %.3f seconds; KmerSize = %u; After setassem: ",
                     nowSeconds() - s.stamp, k);
        printMemoryLine();
        s.stamp = nowSeconds();
    }
    in.points = &s.points;
    in.groups = &s.groups;
    in.minSupport = s.minReadSupport;
    in.minMatchLen = minMatchLen;
    in.k = k;
    in.minDistance = unsigned(s.params->MinSVSize);
    in.maxDistance = 2147483647;
    in.minSide = 10;
    in.contigNumbers = &s.contigNumbers;
    in.candidateCounts = &counts;
    in.startTime = nowSeconds();
    uint64_t progress = 0;
    {
        // The timer covers the submissions (the whole stage without a
        // pool), not the wait for the tasks.
        static NamedTimer* timer = findNamedTimer("BRNTrav");
        TimerScope t(timer);
        runBreakendStage(s.pool, in, s.breakends, progress, &t);
    }
    static NamedTimer* resolveTimer = findNamedTimer("BRNResol1");
    TimerScope t(resolveTimer);
    s.intervals =
        GenerateIntervalsFromConnectedBNDs(s.breakends, s.groups, s.params->pairend_mode, 100, true, 0, s.score, 30.0,
                                           s.called, s.out, s.reference, 30.0, s.maxSpan, s.numberedContigs);
}

void printFinalParams(SVPipelineState& s)
{
    const TNsv::OncoSVAlgoParam& p = *s.params;
    std::fprintf(stderr,
                 "Final params: \n\tsyn_mode=%d\n\tpairend_mode=%d\n\tmin_mapQ=%f\n\tgaptolinit=%u\n\tMinSVSize=%u\n"
                 "\tMaxSVSize=%u\n\tMinMutLen=%u\n\tMinReadSupport=%u\n\tInitMinMutLen=%u\n\tInitMinReadSupport=%u\n"
                 "\tminMatchLen=%u\n\tMaxGap=%d\n\tMinGap=%d\n\tisize_margin=%d\n\tminReadPairSupport=%u\n"
                 "\tmin_read_support=%d\n",
                 p.syn_mode, p.pairend_mode, double(s.settings.mapqThreshold), unsigned(p.gaptolinit),
                 unsigned(p.MinSVSize), s.settings.maxSVSize, unsigned(p.MinMutLen), unsigned(p.MinReadSupport),
                 unsigned(p.InitMinMutLen), unsigned(p.InitMinReadSupport), unsigned(p.minMatchLen), p.max_isize,
                 p.min_isize, p.isize_margin, unsigned(p.minReadPairSupport), s.minReadSupport);
    printMemoryLine("After BND pairng: ");
    std::fprintf(stderr, "Elapsed time in BND pairing %.3f seconds; \n\r", nowSeconds() - s.stamp);
    s.stamp = nowSeconds();
}

void insertionStage(SVPipelineState& s)
{
    {
        static NamedTimer* timer = findNamedTimer("INSTrav");
        TimerScope t(timer);
        for (auto& [contig, p] : s.points) {
            const auto number = s.contigNumbers.find(contig);
            if (number == s.contigNumbers.end() || p.size() <= 1)
                continue;
            for (size_t i = 0; i + 1 < p.size(); ++i) {
                if (!closeOppositeNeighbour(p, unsigned(i), s.groups))
                    continue;
                std::vector<BNDIndex> found;
                if (addPointPair(&p[i], &p[i + 1], number->second, s.minReadSupport, found))
                    s.insertions[contig][unsigned(i)] = std::move(found);
            }
        }
    }
    GenerateIntervalsFromConnectedBNDs(s.insertions, s.params->pairend_mode, s.out, s.groups, s.called, true,
                                       s.intervals, s.score, 30.0, &s.insertionCounter, 100, 30.0, s.reference,
                                       s.maxSpan);
    if (s.debug)
        printMemoryLine("After INS pairng: ");
}

// The slices of the read-pair clustering's 1 Mbp regions that the pool's
// tasks take: shorter than a region where the genome would give the
// threads too few tasks to share (a small genome's few regions left most
// threads idle at the end of the run). What the tasks find does not depend
// on the slices; each reads only its windows' reach beyond its slice again.
// About four slices per thread, at least 50 kbp.
Locus readPairTaskLength(const std::vector<const Contig*>& contigs, thread_coop* pool)
{
    uint64_t total = 0;
    for (const Contig* c : contigs)
        total += c->length;
    const uint64_t tasks = 4 * uint64_t(pool ? std::max(pool->threadCount(), 1) : 1);
    return Locus(std::min<uint64_t>(std::max<uint64_t>(total / tasks, 50000), 1000000));
}

// The read-pair clustering: read-pair support for the intervals filed
// above, discovery of new pairs, and the resolution and records of the
// breakend pairs and insertions.
void readPairClustering(SVPipelineState& s)
{
    if (s.debug) {
        std::fprintf(stderr, "Cluster pairs\nElapsed time before clustering %.3f seconds; ", nowSeconds() - s.stamp);
        printMemoryLine("After INS pairng: ");
        s.stamp = nowSeconds();
    }
    const TNsv::OncoSVAlgoParam& p = *s.params;
    ClusterPairsInputs in;
    in.pool = s.pool;
    in.mateCache = s.mates.get();
    in.reads = s.reads;
    in.step = 1000;
    in.contigs = &s.numberedContigs;
    in.readFilter = &s.skipNames;
    in.points = &s.points;
    in.margin = 100;
    in.breakends = (s.settings.types & svTypeFus) != 0;
    in.insertions = true;
    in.regionLength = 1000000;
    in.taskLength = readPairTaskLength(s.numberedContigs, s.pool);
    in.groups = &s.groups;
    in.seedBase = 10;
    in.isizeMargin = p.isize_margin;
    in.minSvSize = unsigned(p.MinSVSize);
    in.maxSvSize = s.settings.maxSVSize;
    in.minMatchLen = unsigned(p.minMatchLen);
    in.value60 = 60;
    in.minSeedSupport = s.wellSupported > 1000000 ? 5 : 2;
    in.value10 = 10;
    in.minGap = p.min_isize;
    in.maxGap = p.max_isize;
    in.shiftDivisor = 0;
    in.score = &s.score;
    in.qualThreshold = 30.0;
    in.calledCounts = &s.called;
    in.out = s.out;
    in.filterThreshold = 30.0;
    in.insertionCounter = &s.insertionCounter;
    in.contigNumbers = &s.contigNumbers;
    in.reference = s.reference;
    in.pairMap = &s.breakends;
    in.insertionMap = &s.insertions;
    in.intervals = &s.intervals;
    in.maxSpan = s.maxSpan;
    in.value300 = 300;
    in.minReadPairSupport = unsigned(p.minReadPairSupport);
    in.tumorIndex = s.tumorIndex;
    in.minMapq = std::min(std::max(s.detectorParams->min_maq_sv, 0), 255);
    in.debug = s.debug;
    in.dataFile = s.dataFile;
    {
        static NamedTimer* timer = findNamedTimer("DCResolve");
        TimerScope t(timer);
        ClusterPairs(in);
    }
    if (s.debug)
        std::fprintf(stderr, "Elapsed time during clustering %.3f seconds; \n", nowSeconds() - s.stamp);
}

}  // namespace

void runDetectionPasses(SVPipelineState& s)
{
    {
        static NamedTimer* timer = findNamedTimer("SVClipPairs");
        TimerScope t(timer);
        if (s.settings.types & svTypeInv)
            for (auto& [contig, p] : s.points)
                inversionPasses(s, contig, p);
        if (s.settings.types & (svTypeDel | svTypeDup))
            delDupPasses(s);
    }
    prepareScoreTable(s);
    if (s.settings.types & svTypeFus)
        breakendStage(s);
    else
        s.maxSpan = 0;
    if (s.debug)
        printFinalParams(s);
    if (s.params->syn_mode == 0)
        insertionStage(s);
    if (s.settings.clustering)
        readPairClustering(s);
    // Nothing reads the second stage's breakend records again (the
    // clustering deleted them already when it resolved breakends).
    deleteBreakends(s.breakends);
}

}  // namespace tnsv
