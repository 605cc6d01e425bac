// RAzizazuvizu's region pipeline: the regions the activity profile releases,
// cut along the run's intervals and called strictly in order on the engine's
// thread: the padded region's reference and reads, the reads' clips, the
// assemblers the mode and depth choose, and the trimming to the span the
// haplotypes' events need, handed to the call step.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "algo/assembler/activeregiontrimmer.h"
#include "algo/assembler/assemblerbase.h"
#include "algo/assembler/assemblyresultset.h"
#include "algo/assembler/featuregraphassembler.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/hclocalassembler.h"
#include "algo/assembler/multikmerassembler.h"
#include "algo/assembler/readinput.h"
#include "algo/onco/razizazuvizu/razizazuvizu.h"
#include "algo/vcall/assemblerchoice.h"
#include "algo/vcall/regionpieces.h"
#include "base/logger.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/window/readcache.h"

namespace {

// Regions the profile releases, and how far a region's window reaches past it.
constexpr int kOncoMinRegionSize = 50;
// The cap is used twice in processRegions: by the profile when it releases a region, and again
// when the region is cut along the intervals.
constexpr int kOncoMaxRegionSize = 300;
// The pad is added on both sides of a region in processRegion, and processRegions holds back the
// same distance when it moves spanStart. The two uses must agree: with a smaller hold-back, the
// next region's left pad could reach before spanStart.
constexpr Locus kOncoRegionPad = 100;
// Reads the region pipeline never sees (as the screen's).
constexpr uint32_t kOncoRegionMask = 0x40704;

}  // namespace

void RAzizazuvizu::Engine::processRegions()
{
    // The static makes the timer lookup happen once per process; later calls and other engines
    // reuse the pointer.
    static NamedTimer* const regionTimer = findNamedTimer("region");
    TimerScope scope(regionTimer);
    const Shard& shard = context->shard;
    Locus start = 0, end = 0;
    while (profile.nextRegion(start, end, kOncoMinRegionSize, kOncoMaxRegionSize)) {
        // The hook sees the region as the profile released it, before any cutting along intervals.
        if (regionHook)
            regionHook(*this, start, end);
        // pieces_ is a member reused from region to region, so it has to be emptied before the
        // split fills it.
        pieces_.clear();
        splitRegionByIntervals(Interval{shard.contig, start, end}, shard.regionSpan, shard.regionIndex,
                               kOncoMaxRegionSize, false, pieces_);
        for (const Interval& piece : pieces_)
            processRegion(piece);
    }
    // The reads before the first pending active position, less a region's
    // pad, are needed no more.
    const Locus keep = start > kOncoRegionPad ? start - kOncoRegionPad : 0;
    // spanStart only moves forward. With a pending start of 1050 keep is 950; with a start of 80
    // keep is 0, because the test above stops the subtraction from passing below zero.
    if (keep > spanStart)
        spanStart = keep;
}

// Loads the reference first and then the reads over the part of it that was really obtained. On
// false, refStart and refEnd still hold the previous region's values while refBases has already
// been overwritten, so the caller may use none of them unless the result is true.
bool RAzizazuvizu::Engine::fetchRegion(const Interval& padded, std::list<Read*>& reads)
{
    static NamedTimer* const fetchRefTimer = findNamedTimer("fetch_ref");
    static NamedTimer* const fetchRegionTimer = findNamedTimer("fetch_region");
    int got;
    {
        TimerScope scope(fetchRefTimer);
        // The buffer has the full padded length and is zero-filled, so it can be longer than the
        // bases read. Users must take refEnd - refStart as the length, not the size of refBases.
        refBases.assign(padded.end - padded.start, 0);
        got = fetchReferenceOrThrow(context->ref, algo->name, padded.contig, padded.start, padded.end, refBases.data());
    }
    // A reference that cannot be read ends the run; past the contig's end
    // the region is empty.
    if (got == 0)
        return false;
    refStart = padded.start;
    // The end follows the bases obtained, not the request: a padded span of 900 to 1500 that
    // yields 550 bases gives refEnd 1450.
    refEnd = padded.start + static_cast<Locus>(got);
    TimerScope scope(fetchRegionTimer);
    context->reads->fetchReads(refStart, refEnd, kOncoRegionMask, reads);
    return true;
}

// Takes one piece from reads to calls. It works on members shared with the other steps
// (regionReads_, regionClips_, refBases, refStart, refEnd, givenMap, depthWindow), so pieces must
// be handled one at a time and in order; each early return leaves these members for the next piece
// to reset.
void RAzizazuvizu::Engine::processRegion(const Interval& region)
{
    if (!shardCallsPiece(region, context->shard, lastRegionStart, lastRegionEnd))
        return;
    // Recorded before any of the later returns, so a piece that turns out to have no reference or
    // no haplotypes still counts as the last one when the next piece is tested.
    lastRegionStart = region.start;
    lastRegionEnd = region.end;
    // Without contig data the length falls back to region.end, which removes the right pad.
    // Otherwise the pad stops at the contig's end: region 1000 to 1200 on a contig of 1250 gives
    // 900 to 1250. The inner max keeps the padded end from falling below region.end.
    const Locus contigLength = context->contig ? context->contig->length : region.end;
    const Interval padded{region.contig, region.start > kOncoRegionPad ? region.start - kOncoRegionPad : 0,
                          std::min<Locus>(region.end + kOncoRegionPad, std::max(contigLength, region.end))};
    // The previous piece's reads are handed back only now, because regionClips_ points into them
    // and was in use until that piece ended. Those old clips must not be touched between here and
    // the clear below.
    context->reads->recycle(regionReads_);
    const bool fetched = fetchRegion(padded, regionReads_);
    {
        static NamedTimer* const clipTimer = findNamedTimer("clip_region");
        TimerScope scope(clipTimer);
        regionClips_.clear();
        if (fetched) {
            collectReadClips(padded.start, refEnd, static_cast<uint8_t>(min_base_qual), regionReads_, regionClips_,
                             CLIP_ADAPTER);
            const int minMapQual = region_min_map_qual;
            // Clips of poorly mapped reads go before pairing, so a clip is paired only with one
            // that stays in the list.
            regionClips_.erase(std::remove_if(regionClips_.begin(), regionClips_.end(),
                                              [minMapQual](const ReadClip& c) { return c.read->mapq < minMapQual; }),
                               regionClips_.end());
            pairReadClips(regionClips_);
        }
    }
    if (given) {
        // Only the records of the region are called: none, nothing to do.
        givenMap.clear();
        givenText_.clear();
        if (!fetched || !collectGivenAlleles(*given, false, region, refStart, refEnd, refBases.data(),
                                             refEnd - refStart, algo->name, givenLines_, givenText_, givenMap))
            return;
    }
    // The level is a set of bits: 2 dumps the clips, 4 traces assembly, 0x20 traces trimming, and
    // any nonzero value prints the summary lines. A region without reference gets level 0.
    const int level = fetched ? owner->unit.isDebugLocus(padded) : 0;
    std::unique_lock<std::mutex> traceLock(owner->unit.debugLock, std::defer_lock);
    if (level) {
        // Once taken, the lock is held until the function returns, calcRegion included, so that
        // the traces of workers at debug loci do not mix.
        traceLock.lock();
        // Spans are 0-based with an open end, hence the + 1 on starts only: 999 to 1200 is printed
        // as 1000-1200.
        fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", region.contig, region.start + 1, region.end, padded.contig,
                padded.start + 1, padded.end);
        if (level & 2)
            dumpReadClips(stderr, regionClips_);
    }
    // The depth has to be read before the window advances past the region. The cast drops the
    // fraction, so a mean of 37.9 counts as 37.
    const int depth = static_cast<int>(depthWindow.minWindowMean(region.start, region.end));
    // This comes before the test of fetched, so the window moves on even when the region has no
    // reference.
    depthWindow.advance(region.end);
    if (!fetched)
        return;
    const Locus length = refEnd - refStart;
    const GenomeLoc loc{0, static_cast<int32>(refStart), static_cast<int32>(refEnd), region.contig};
    Haplotype reference(refBases.data(), length, loc, true);
    // The reference haplotype aligns to itself, so a single match operation over its whole length
    // is its cigar.
    reference.cigar.push_back(makeCigarWord(CIGAR_MATCH, static_cast<uint32>(length)));
    AssemblyResultSet result;
    assembleRegion(padded, reference, regionClips_, result, depth, level);
    // Both spans start as the untrimmed region, since trimRegion leaves them alone when it finds
    // nothing to trim; trimmedHook can then read them in either case.
    Interval trimmed = region, extended = region;
    std::vector<Haplotype*> haplotypes;
    trimRegion(region, result, trimmed, extended, haplotypes, level);
    // This engine owns the haplotypes trimRegion hands back. The guard deletes them on every way
    // out from here, exceptions from the hook or calcRegion included, and being declared after
    // result it runs before result is destroyed.
    struct DeleteHaplotypes {
        std::vector<Haplotype*>& list;
        ~DeleteHaplotypes()
        {
            for (Haplotype* h : list)
                delete h;
        }
    } deleteHaplotypes{haplotypes};
    // The hook runs even when no haplotype is left, ahead of the return below.
    if (trimmedHook)
        trimmedHook(*this, region, reference, trimmed, extended, haplotypes);
    if (haplotypes.empty())
        return;
    if (level)
        fprintf(stderr, "#%s:%u-%u R%d H%d\n", trimmed.contig, trimmed.start + 1, trimmed.end,
                static_cast<int>(regionClips_.size()), static_cast<int>(haplotypes.size()));
    static NamedTimer* const calcTimer = findNamedTimer("calc_region");
    TimerScope scope(calcTimer);
    calcRegion(trimmed, extended, reference, haplotypes);
}

// Runs up to two assemblers into the same result: a k-mer assembler if the choice asks for one,
// then the feature graph, either by choice or as a fallback. The order matters because the
// fallback looks at how many haplotypes the first step left.
void RAzizazuvizu::Engine::assembleRegion(const Interval& padded, const Haplotype& reference,
                                          std::vector<ReadClip>& clips, AssemblyResultSet& result, int depth, int level)
{
    // Bit 8 only selects which k-mer assembler is used; whether one runs at all is up to
    // chooseAssemblers.
    const bool multiK = (assemble_mode & 8) != 0;
    const bool withGiven = given && !givenMap.empty();
    const AssemblerChoice choice = chooseAssemblers(assemble_mode, depth, resample_depth, withGiven, false);
    FILE* trace = (level & 4) ? stderr : nullptr;
    if (choice.kmer) {
        static NamedTimer* const assembleTimer = findNamedTimer("assemble_region");
        TimerScope scope(assembleTimer);
        // The smallest configured size is used to add the reads, so kmer_sizes must not be empty:
        // the iterator is dereferenced unchecked.
        const int K = *std::min_element(kmer_sizes.begin(), kmer_sizes.end());
        // The given alleles enter as haplotypes of their own, heavily weighted.
        std::vector<Haplotype*> spliced;
        std::vector<Event> events;
        // The guard frees the spliced haplotypes at the end of this block. Destructors run in
        // reverse order, so sequences, declared later, is gone before the haplotypes it was built
        // from.
        struct DeleteSpliced {
            std::vector<Haplotype*>& list;
            ~DeleteSpliced()
            {
                for (Haplotype* h : list)
                    delete h;
            }
        } deleteSpliced{spliced};
        if (withGiven)
            spliceGivenAlleles(reference, padded, 0, givenMap, false, spliced, events);
        const std::vector<const Haplotype*> extra(spliced.begin(), spliced.end());
        std::unique_ptr<GRAPH::ReadSequenceList> sequences;
        if (multiK) {
            MultiKmerAssembler mk;
            // Minimum and maximum are equal, so this assembler is held to the one size K, unlike
            // the other branch, which gets the whole list.
            mk.minKmerSize = mk.maxKmerSize = K;
            mk.longIndelTolerance = 100;
            mk.maxHaplotypes = 128;
            mk.maxNonPathVertices = 500;
            mk.setMinDp(10);
            mk.minBaseQual = asm_min_base_qual;
            mk.pruneFactor = prune_factor;
            mk.traceFlags = static_cast<uint32>(level);
            const std::vector<double> noActivity;
            sequences.reset(mk.addReads(clips, reference, extra, trace, K, noActivity));
            mk.runLocalAssembly_(sequences.get(), &reference, &result);
        } else {
            HCLocalAssembler rt;
            rt.incrementalAlignThreshold = 16;
            rt.maxGraphPaths = 128;
            rt.recoverDanglingEnds = true;
            rt.minDanglingLength = 0;
            rt.samplesCapacity = 1;
            rt.removeOffReference = true;
            // Only the address is stored, so kmer_sizes must outlive rt and stay unchanged while
            // it runs.
            rt.kmerSizes = &kmer_sizes;
            rt.minBaseQual = asm_min_base_qual;
            rt.pruneFactor = prune_factor;
            rt.traceFlags = static_cast<uint32>(level);
            sequences.reset(rt.addReads(clips, reference, extra, trace, K));
            rt.runLocalAssembly_(sequences.get(), &reference, &result);
        }
        // The assemblers' debug switch also ranks the haplotypes by the
        // reads they hold, for the trace only.
        if (trace)
            AssemblerBase::traceHaplotypeCover(trace, *sequences, result, reference,
                                               AssemblerBase::countUnheldReads(*sequences, result));
    }
    // The fallback applies when at most one haplotype is in the result, which offers no
    // alternative to compare. If the k-mer step was not chosen the result is still empty and the
    // count is 0.
    if (choice.featureGraph || (choice.featureGraphAfterSingle && result.haplotypes.size() <= 1)) {
        static NamedTimer* const fgTimer = findNamedTimer("fg_assemble");
        TimerScope scope(fgTimer);
        FeatureGraphParam fgParam;
        fgParam.minReadMapQual = min_map_qual;
        fgParam.minBaseQual = fg_min_base_qual;
        fgParam.minDepth = fg_min_depth;
        fgParam.minIndelSupport = fg_min_indel_support;
        fgParam.minIndelRatio = fg_min_indel_ratio;
        fgParam.minSnpSupport = fg_min_snp_support;
        fgParam.minSnpRatio = fg_min_snp_ratio;
        fgParam.minScaffoldSupport = fg_min_scaffold_support;
        fgParam.maxHaplotype = fg_max_haplotype;
        fgParam.extendSoftclip = fg_extend_softclip;
        fgParam.extendSoftclipThresh = fg_extend_softclip_thresh;
        FeatureGraphAssembler fg;
        // The assembler keeps a pointer to fgParam, which is declared before it and therefore
        // outlives it.
        fg.param = &fgParam;
        fg.debugFlags = static_cast<uint32>(level);
        fg.assemble(reference, clips, result);
    }
}

// Narrows the region with the owner's trimmer. The outputs change only if haplotypes come back:
// without a reference haplotype, or with an empty list, trimmed and extended keep what the caller
// put there, and the caller takes the empty list as the sign to stop.
void RAzizazuvizu::Engine::trimRegion(const Interval& region, AssemblyResultSet& result, Interval& trimmed,
                                      Interval& extended, std::vector<Haplotype*>& haplotypes, int level)
{
    static NamedTimer* const trimTimer = findNamedTimer("trim_region");
    TimerScope scope(trimTimer);
    if (!result.refHaplotype)
        return;
    const GenomeLoc active{0, static_cast<int32>(region.start), static_cast<int32>(region.end), context->shard.contig};
    // The trimmer writes two spans: calling becomes trimmed, the span to call, and wide becomes
    // extended. Both start as the active region.
    GenomeLoc calling = active, wide = active;
    owner->trimmer.trim(active, 100, result.refHaplotype, result.haplotypes, &calling, &wide, haplotypes, false,
                        (level & 0x20) ? stderr : nullptr);
    if (haplotypes.empty())
        return;
    trimmed = Interval{region.contig, static_cast<Locus>(calling.start), static_cast<Locus>(calling.stop)};
    extended = Interval{region.contig, static_cast<Locus>(wide.start), static_cast<Locus>(wide.stop)};
}
