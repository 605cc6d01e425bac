// Zozivezazo's assembly task: the candidate haplotypes of one active region
// from the k-mer assembler (read threading or multi-k-mer) and the feature
// graph as the assemble mode and the region's depth choose, trimmed to the
// span their events need. Runs on a pool thread while the engine tracks on.

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "algo/assembler/activeregiontrimmer.h"
#include "algo/assembler/featuregraphassembler.h"
#include "algo/assembler/hclocalassembler.h"
#include "algo/assembler/multikmerassembler.h"
#include "algo/assembler/readinput.h"
#include "algo/vcall/assemblerchoice.h"
#include "algo/vcall/varmap.h"
#include "algo/vcall/zozivezazo/zozivezazo.h"
#include "base/logger.h"
#include "base/timer.h"

// Null unless set. When set, assemble calls it after trimming and before the given haplotypes are
// freed, so it can still read both lists.
Zozivezazo::AssemblyTask::KeptHaplotypesHook Zozivezazo::AssemblyTask::keptHaplotypesHook = nullptr;

// Returns a filled copy by value. The feature-graph assembler takes only a pointer to it, so the
// caller has to keep that copy alive for the whole run.
FeatureGraphParam Zozivezazo::Param::featureGraphParam() const
{
    FeatureGraphParam p;
    p.minClipLength = fg_fixed1;
    p.minReadMapQual = fg_fixed2;
    p.minBaseQual = fg_min_base_qual;
    p.minDepth = fg_min_depth;
    p.minIndelSupport = fg_min_indel_support;
    p.minIndelRatio = fg_min_indel_ratio;
    p.minSnpSupport = fg_min_snp_support;
    p.minSnpRatio = fg_min_snp_ratio;
    p.minScaffoldSupport = fg_min_scaffold_support;
    p.maxHaplotype = fg_max_haplotype;
    p.cigarByAlignment = fg_fixed_flag;
    p.extendSoftclip = fg_extend_softclip;
    p.extendSoftclipThresh = fg_extend_softclip_thresh;
    return p;
}

// The task owns the raw pointers in both lists. assemble empties givenHaplotypes itself when it
// gets to its end, so the second loop matters when assembly threw part way.
Zozivezazo::AssemblyTask::~AssemblyTask()
{
    for (const Haplotype* h : haplotypes)
        delete h;
    for (Haplotype* h : givenHaplotypes)
        delete h;
}

// One haplotype per given ALT, spliced into the reference window, and the
// events the trimmer must keep.
void Zozivezazo::AssemblyTask::spliceGivenAlleles(const Haplotype& ref)
{
    ::spliceGivenAlleles(ref, referenceWindow, contigIndex, varMap, true, givenHaplotypes, givenEvents);
}

namespace {

// Where the assembly of one region is traced: the debug level of its
// locus, the trace stream (null when untraced), the log and the window.
struct AssemblyTrace {
    // A bit set: 2 dumps the read clips and 4 opens the trace. Above zero it also turns on the
    // locus lines in assemble.
    int level;
    FILE* trace;
    // The two references borrow from assemble's own frame and from the unit, so a trace must not
    // outlive the call that built it.
    const Logger& log;
    const GenomeLoc& windowLoc;
};

// Runs the k-mer assembler the mode asks for (multi-k-mer or read threading)
// over the task's clips into result. The assembler stays in `owner`; the
// returned read sequences it built are the caller's.
GRAPH::ReadSequenceList* runKmerAssembler(const Zozivezazo::AssemblyTask& task, const Haplotype& ref,
                                          const std::vector<const Haplotype*>& extra, const AssemblyTrace& t,
                                          bool multiK, AssemblyResultSet& result, std::unique_ptr<AssemblerBase>& owner)
{
    const Zozivezazo::Param& p = *task.param;
    const int32 windowLength = static_cast<int32>(task.refBases.size());
    // The smallest configured size; sizes 10 and 25 give 10. The list must hold at least one
    // entry, since the result of min_element is dereferenced unchecked.
    const int K = *std::min_element(p.kmer_sizes.begin(), p.kmer_sizes.end());
    GRAPH::ReadSequenceList* sequences = nullptr;
    if (multiK) {
        MultiKmerAssembler* mk = new MultiKmerAssembler;
        owner.reset(mk);
        mk->incrementalAlignThreshold = 16;
        mk->maxPruneFactor = 15;
        // Both bounds are set to K, so this run works at one k-mer size, the smallest configured.
        mk->minKmerSize = mk->maxKmerSize = K;
        mk->longIndelTolerance = 100;
        mk->maxHaplotypes = 16;
        mk->maxNonPathVertices = 100000;
        // One switch drives this pair: with clean_nocall_base the threshold is 90 and inactive
        // mismatches are masked, without it the threshold is 0 and nothing is masked.
        mk->activityThreshold = p.clean_nocall_base ? 90.0 : 0.0;
        mk->maskInactiveMismatches = p.clean_nocall_base;
        // The reads are resampled to expect_dcov_MK below, so the depth given here is capped at
        // the same figure. With a cap of 100, depth 500 is passed as 100 and depth 40 stays 40.
        mk->setMinDp(std::min(task.depth, p.expect_dcov_MK));
        mk->minBaseQual = p.min_base_qual_asm;
        // A null pointer leaves the assembler's own depth parameters in place.
        if (p.depthParams)
            mk->depthParams = p.depthParams;
        mk->pruneFactor = p.prune_factor;
        mk->traceFlags = static_cast<uint32>(t.level);
        // Resampling writes to a separate list and leaves the task's clips whole, because the
        // feature graph and the later calculation read them too.
        std::vector<ReadClip> resampled;
        resampleReadClips(task.clips, resampled, windowLength, p.expect_dcov_MK);
        sequences = mk->addReads(resampled, ref, extra, t.trace, K, task.activity);
        mk->runLocalAssembly_(sequences, &ref, &result);
    } else {
        HCLocalAssembler* rt = new HCLocalAssembler;
        owner.reset(rt);
        rt->incrementalAlignThreshold = 16;
        rt->maxGraphPaths = 128;
        rt->recoverDanglingEnds = true;
        rt->minDanglingLength = 4;
        rt->samplesCapacity = 1;
        rt->removeOffReference = true;
        // Passed by address, so the parameters must outlive the assembler. Unlike the other
        // branch, read threading gets the whole list of sizes and the clips without resampling.
        rt->kmerSizes = &p.kmer_sizes;
        rt->minBaseQual = p.min_base_qual_asm;
        rt->pruneFactor = p.prune_factor;
        rt->traceFlags = static_cast<uint32>(t.level);
        sequences = rt->addReads(task.clips, ref, extra, t.trace, K);
        rt->runLocalAssembly_(sequences, &ref, &result);
    }
    return sequences;
}

// The warning for an assembled indel longer than 100 bases.
void warnLongIndels(const AssemblyResultSet& result, const Haplotype& ref)
{
    // Takes the longest insertion or deletion over the cigars of all haplotypes, so a region gives
    // one warning at most.
    uint32 longest = 0;
    for (const Haplotype* h : result.haplotypes)
        for (CigarWord w : h->cigar)
            if (cigarOpOf(w) == CIGAR_INS || cigarOpOf(w) == CIGAR_DEL)
                longest = std::max(longest, static_cast<uint32>(cigarLenOf(w)));
    // The limit is exclusive: an indel of 100 bases is silent, one of 101 is reported.
    if (longest > 100)
        fprintf(stderr, "WARN : detect long indel len = %d at %s\n", static_cast<int>(longest),
                readLocusString(ref.loc).c_str());
}

// How many read sequences no assembled haplotype holds, into the assembly
// histograms and the trace.
void reportReadMatching(const Zozivezazo::AssemblyTask& task, const GRAPH::ReadSequenceList& sequences,
                        const AssemblyResultSet& result, const Haplotype& ref, const AssemblyTrace& t, size_t found)
{
    const Zozivezazo::Param& p = *task.param;
    int reads = 0;
    const int unmatched = AssemblerBase::countUnheldReads(sequences, result, &reads);
    if (p.output_assemble_metric) {
        // Jobs of several regions may count into the same histograms at once from different pool
        // threads, so the increments are made under the unit's lock.
        std::lock_guard<std::mutex> lock(p.unit->histogramLock);
        // The last bin gathers the rest: 128 haplotypes and 300 haplotypes both land in bin 128.
        task.histograms->bins[AssemblyHistograms::ORG_HCNT][std::min<size_t>(found, 128)] += 1;
        // A whole percentage, rounded down: 3 unmatched of 40 reads is 300 / 40, bin 7. Without
        // reads there is no ratio, and the test also keeps the division from a zero divisor.
        if (reads > 0)
            task.histograms->bins[AssemblyHistograms::UNMATCHED_READ_RATIO][100 * unmatched / reads] += 1;
    }
    if (t.trace) {
        t.log.logf(LOG_INFO, "after local assembler, got %d haplotypes on %s:%d-%d", static_cast<int>(found),
                   task.referenceWindow.contig, static_cast<int>(t.windowLoc.start),
                   static_cast<int>(t.windowLoc.stop));
        AssemblerBase::traceHaplotypeCover(t.trace, sequences, result, ref, unmatched);
    }
}

// The feature-graph assembler over the task's clips, adding to result.
void runFeatureGraph(const Zozivezazo::AssemblyTask& task, const Haplotype& ref, const AssemblyTrace& t,
                     AssemblyResultSet& result)
{
    static NamedTimer* const fgTimer = findNamedTimer("fg_assemble");
    TimerScope scope(fgTimer);
    // Declared before the assembler that points to it, so it is destroyed after it.
    const FeatureGraphParam fgParam = task.param->featureGraphParam();
    FeatureGraphAssembler fg;
    fg.param = &fgParam;
    fg.debugFlags = static_cast<uint32>(t.level);
    fg.assemble(ref, task.clips, result);
    if (t.trace)
        t.log.logf(LOG_INFO, "after fg assembler, got %d haplotypes on %s:%d-%d",
                   static_cast<int>(result.haplotypes.size()), task.referenceWindow.contig,
                   static_cast<int>(t.windowLoc.start), static_cast<int>(t.windowLoc.stop));
}

// Every assembled haplotype's events, in haplotype order.
void traceAssembled(FILE* trace, const AssemblyResultSet& result, const Haplotype& ref)
{
    // Sorts a copy of the pointers, so tracing doesn't change the order in which the trimmer later
    // sees the haplotypes.
    std::vector<Haplotype*> listed(result.haplotypes);
    std::stable_sort(listed.begin(), listed.end(), compareHaplotypes);
    fprintf(trace, "haplotype after assembleReads:%lu\n", static_cast<unsigned long>(listed.size()));
    for (size_t i = 0; i < listed.size(); ++i) {
        fprintf(trace, "%d : ", static_cast<int>(i));
        Haplotype::printEvents(trace, listed[i], &ref, true);
        fprintf(trace, "\n");
    }
}

}  // namespace

// Hands the assembled haplotypes to the trimmer and stores what it keeps: the haplotypes, the span
// to call and the span of reads to use. When nothing is kept the spans stay untouched, and
// calcRegion sees the empty list and doesn't read them.
void Zozivezazo::AssemblyTask::trimRegion(AssemblyResultSet& result, const Haplotype& ref, bool given, bool multiK,
                                          FILE* trace)
{
    static NamedTimer* const trimTimer = findNamedTimer("trim_region");
    TimerScope scope(trimTimer);
    ActiveRegionTrimmer trimmer;
    trimmer.padForIndels = 150;
    trimmer.padForSnps = 20;
    // With given alleles the span may grow much further, 300 instead of 25.
    trimmer.maxExtension = given ? 300 : 25;
    trimmer.markIndelBases = multiK;
    trimmer.widenByDeletions = param->widen_deletions;
    const GenomeLoc region{contigIndex, static_cast<int32>(activeRegion.start), static_cast<int32>(activeRegion.end),
                           activeRegion.contig};
    // Both spans start as the untrimmed region, and the trimmer changes them through the pointers.
    GenomeLoc calling = region, extended = region;
    std::vector<Haplotype*> kept;
    // The result may carry a reference haplotype of its own; the window's is used only when it
    // doesn't.
    const Haplotype* resultRef = result.refHaplotype ? result.refHaplotype : &ref;
    trimmer.trimActiveRegion(region, 100, resultRef, result.haplotypes, givenEvents, &calling, &extended, kept,
                             gvcf != 0, trace);
    // From here the task's destructor deletes the kept haplotypes.
    haplotypes.assign(kept.begin(), kept.end());
    if (!kept.empty()) {
        callingSpan =
            Interval{activeRegion.contig, static_cast<Locus>(calling.start), static_cast<Locus>(calling.stop)};
        readSpan = Interval{activeRegion.contig, static_cast<Locus>(extended.start), static_cast<Locus>(extended.stop)};
    }
}

// Runs either as a pool job or directly from calcRegion. It builds the reference haplotype, lets
// the chosen assemblers fill one result set, and trims that into the task's haplotypes and spans.
void Zozivezazo::AssemblyTask::assemble()
{
    // Set before the early return, so a task that carries only a gap also passes calcRegion's
    // state check.
    state = 1;
    if (activeRegion.empty())
        return;
    CallerUnit& unit = *param->unit;
    const int level = unit.isDebugLocus(referenceWindow);
    // Deferred, so that regions without debugging never wait for it. At a debug locus it is held
    // until return, which keeps the traces of two jobs from mixing.
    std::unique_lock<std::mutex> debugLock(unit.debugLock, std::defer_lock);
    if (level > 0) {
        debugLock.lock();
        // One call for the line: the walker traces its regions beside the
        // assembly jobs without this lock.
        fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", activeRegion.contig, activeRegion.start + 1, activeRegion.end,
                referenceWindow.contig, referenceWindow.start + 1, referenceWindow.end);
        if (level & 2)
            dumpReadClips(stderr, clips);
    }
    // Level 5, for example, prints the locus line and the trace but no clip dump, since 5 & 2 is 0
    // and 5 & 4 is not.
    FILE* trace = (level & 4) ? stderr : nullptr;
    const Logger& log = unit.logger();
    const Param& p = *param;

    // The reference haplotype of the window.
    const int32 windowLength = static_cast<int32>(refBases.size());
    // The stop comes from the number of bases held, not from the window's end, so the location and
    // the haplotype's length agree.
    const GenomeLoc windowLoc{contigIndex, static_cast<int32>(referenceWindow.start),
                              static_cast<int32>(referenceWindow.start) + windowLength, referenceWindow.contig};
    Haplotype ref(refBases.data(), static_cast<uint64>(windowLength), windowLoc, true);
    // A single match over the whole window: the reference aligned to itself, without events.
    ref.cigar.push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(windowLength)));
    if (trace) {
        fprintf(trace, "extened active region %s:%u-%u\n", referenceWindow.contig, referenceWindow.start + 1,
                referenceWindow.start + static_cast<Locus>(windowLength));
        fprintf(trace, "refHaplotype : ");
        Haplotype::printEvents(trace, &ref, &ref, false);
        fprintf(trace, "\n");
    }

    const bool multiK = (p.assemble_mode & 8) != 0;
    const bool given = !varMap.empty();
    const AssemblerChoice choice = chooseAssemblers(p.assemble_mode, depth, p.resample_depth, given, true);
    if (trace)
        log.logf(LOG_INFO, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", referenceWindow.contig,
                 static_cast<int>(referenceWindow.start), static_cast<int>(windowLoc.stop),
                 static_cast<unsigned long>(clips.size()), choice.featureGraph ? 't' : 'f', choice.kmer ? 't' : 'f');
    const AssemblyTrace traced{level, trace, log, windowLoc};

    // The assemblers.
    AssemblyResultSet result;
    if (choice.kmer) {
        static NamedTimer* const assembleTimer = findNamedTimer("assemble_region");
        TimerScope scope(assembleTimer);
        if (given)
            spliceGivenAlleles(ref);
        const std::vector<const Haplotype*> extra(givenHaplotypes.begin(), givenHaplotypes.end());
        // Declared before the sequences, so the assembler is destroyed after the sequences it
        // built.
        std::unique_ptr<AssemblerBase> assembler;
        const std::unique_ptr<GRAPH::ReadSequenceList> sequences(
            runKmerAssembler(*this, ref, extra, traced, multiK, result, assembler));
        // Taken here because the feature graph may add to the same result later, and the metrics
        // are about the k-mer assembler alone.
        const size_t found = result.haplotypes.size();
        if (level != 0 && p.warn_long_indels)
            warnLongIndels(result, ref);
        if (p.output_assemble_metric || trace)
            reportReadMatching(*this, *sequences, result, ref, traced, found);
    }
    // The second condition is a fallback: where the choice allows it, the feature graph also runs
    // once the k-mer assembler has come back with one haplotype or none.
    if (choice.featureGraph || (choice.featureGraphAfterSingle && result.haplotypes.size() <= 1))
        runFeatureGraph(*this, ref, traced, result);
    if (trace)
        traceAssembled(trace, result, ref);

    // The region trimmed to the span the kept haplotypes' events need.
    trimRegion(result, ref, given, multiK, trace);
    if (level > 0 && !haplotypes.empty())
        fprintf(stderr, "#%s:%u-%u R%d H%d\n", callingSpan.contig, callingSpan.start + 1, callingSpan.end,
                static_cast<int>(clips.size()), static_cast<int>(haplotypes.size()));
    if (keptHaplotypesHook)
        keptHaplotypesHook(*this, ref);
    // The given alleles are of no use after trimming. They are freed now, as the task may still
    // wait in the queue, and the list is cleared so that the destructor doesn't delete them again.
    givenEvents.clear();
    for (Haplotype* h : givenHaplotypes)
        delete h;
    givenHaplotypes.clear();
}
