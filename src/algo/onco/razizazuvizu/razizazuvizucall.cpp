// RAzizazuvizu's call step of one trimmed region: the haplotypes' candidate
// events, the clips of the extended region and their mates, the selection
// and the clip x haplotype pair-HMM matrix in pool tasks, the realignment of
// the clips to their best haplotype, the error filter, and per locus the
// common-span ALT alleles and the clip x allele matrix the genotyping reads.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "algo/assembler/haplotype.h"
#include "algo/onco/razizazuvizu/razizazuvizu.h"
#include "algo/pairhmm/pairhmm.h"
#include "algo/vcall/realignedread.h"
#include "algo/vcall/regionscoring.h"
#include "algo/vcalgo/phaser.h"
#include "algo/vcalgo/clipscoring.h"
#include "base/timer.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcfcache.h"

// The three hooks are static, so the engines of all workers share them and a hook has to cope with
// calls from several threads. They start as null, and the code tests each one before calling it.
RAzizazuvizu::Engine::ScoredHook RAzizazuvizu::Engine::scoredHook = nullptr;
RAzizazuvizu::Engine::AlleleHook RAzizazuvizu::Engine::alleleHook = nullptr;
RAzizazuvizu::Engine::GenotypeHook RAzizazuvizu::Engine::genotypeHook = nullptr;

namespace {

// A clip shorter than this says too little to be scored.
constexpr int kOncoMinClipLength = 30;
// A later haplotype must beat the best so far by more than this to take
// a clip's realignment.
constexpr double kOncoRealignTolerance = 1e-4;

}  // namespace

// Fills variantMap with the events and alleles with the haplotypes in pair-HMM form. calcRegion
// relies on alleles running parallel to haplotypes, since it uses positions in the one as indices
// into the other.
void RAzizazuvizu::Engine::buildVariants(const std::vector<const Haplotype*>& haplotypes, VarMap& variantMap,
                                         std::vector<Allele>& alleles, bool givenOnly)
{
    collectCandidateEvents(haplotypes, givenOnly, variantMap, alleles, VARIANT_SNP | VARIANT_INDEL, kMarkerTopBit);
}

// Expects status and matrix already sized and zeroed by pairhmm. A clip that passes gets its
// status bit; one that does not gets NaN in the first cell of its row, and that single cell stands
// for the whole row. errorFilter tests the same cell to skip the clip. With no haplotypes there is
// no cell to mark, so the status bit is then the sole record.
void RAzizazuvizu::Engine::selectReads(const std::vector<Allele>& alleles, const std::vector<ReadClip>& clips,
                                       std::vector<int>& status, std::vector<double>& matrix)
{
    const size_t H = alleles.size();
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        const Read& read = *c.read;
        // A negative index means there is no normal sample; without the first test no read group
        // could be compared sensibly. A read without a read group is not normal either.
        const bool normal =
            normalSampleIndex >= 0 && read.readGroup && read.readGroup->sampleIndex == normalSampleIndex;
        const bool selected = oncoClipSelected(c, normal, region_min_map_qual);
        if (selected)
            status[i] |= CLIP_PASS_BASE_FILTER;
        else if (H > 0)
            matrix[i * H] = std::numeric_limits<double>::quiet_NaN();
    }
}

// Scores the clips against the haplotypes into a row-major matrix: the score of clip r on
// haplotype h sits at r * H + h, so with 4 haplotypes clip 2 starts at cell 8. Selection runs
// first, because it leaves its NaN marks in the matrix that is then handed to the likelihood
// computation.
size_t RAzizazuvizu::Engine::pairhmm(const Interval& trimmed, const std::vector<Allele>& alleles,
                                     const std::vector<ReadClip>& clips, int debugLevel, std::vector<int>& status,
                                     std::vector<double>& matrix)
{
    const size_t R = clips.size(), H = alleles.size();
    // Both buffers are reused from region to region, so they are refilled in full here. A status
    // bit or NaN mark left from the last region would otherwise pass for a result of this one.
    status.assign(R, 0);
    matrix.assign(R * H, 0.0);
    selectReads(alleles, clips, status, matrix);
    if (debugLevel & 0x10) {
        for (size_t r = 0; r < R; ++r) {
            const bool selected = (status[r] & CLIP_PASS_BASE_FILTER) != 0;
            // The status bit and the NaN mark must be exact opposites, as later steps read either
            // one. Equal values here mean that the two have come apart.
            if (H > 0 && selected == std::isnan(matrix[r * H]))
                throw std::logic_error("assertion \"isnan(likelihoods[i * nHaps]) == !(clipstatus[i] & "
                                       "CLIP_PASS_BASE_FILTER)\" failed");
            if (selected)
                fprintf(stderr, "SEL\t%s\t%u\t%d\n", clips[r].read->name, clips[r].refStart + 1, clips[r].length());
        }
    }
    // The return comes after the selection, so status is valid even when there is nothing to
    // score.
    if (R == 0 || H == 0)
        return 0;
    hmmHaplotypes_.resize(H);
    for (size_t h = 0; h < H; ++h)
        hmmHaplotypes_[h] = PairHMMHaplotype{alleles[h].bases, alleles[h].length, alleles[h].aux};
    hmmReads_.resize(R);
    for (size_t r = 0; r < R; ++r)
        hmmReads_[r] = pairHMMReadOf(clips[r]);
    const int debug = (debugLevel & 0x8) ? -1 : 0;
    return computeLikelihoodMatrix(context->pool, owner->pairHmm, hmmReads_, hmmHaplotypes_, matrix.data(),
                                   phmm_chunk_size, debug, &trimmed);
}

// Moves the clips onto their best haplotypes. The reads it puts into clips may be new
// RealignedRead objects, which the caller has to free with releaseRealignedReads. The whole range
// of clips is handled as one chunk.
void RAzizazuvizu::Engine::realign(const Haplotype& reference, const std::vector<const Haplotype*>& haplotypes,
                                   const std::vector<double>& matrix, int debugLevel, std::vector<ReadClip>& clips)
{
    if (haplotypes.empty() || clips.empty())
        return;
    RealignRule rule;
    rule.tolerance = kOncoRealignTolerance;
    rule.ends = RealignedRead::KEEP_ENDS;
    rule.requireCoverage = true;
    // Minus one stands for no haplotype chosen yet; the vector is reused, so the choices of the
    // last region must go.
    bestHaplotypes_.assign(clips.size(), -1);
    realignReadChunk(haplotypes, matrix, &reference, clips, bestHaplotypes_, 0, static_cast<unsigned>(clips.size()),
                     debugLevel, rule);
}

// A clip passes as soon as one haplotype reaches the limit for the clip's length. With a limit of
// -8, a row of -12, -7.5, -20 passes at the second haplotype and the third is not looked at, while
// a row of -12, -9, -20 leaves the bit clear.
void RAzizazuvizu::Engine::errorFilter(const std::vector<ReadClip>& clips, size_t nHaps,
                                       const std::vector<double>& matrix, std::vector<int>& status) const
{
    if (nHaps == 0)
        return;
    for (size_t r = 0; r < clips.size(); ++r) {
        const double* row = matrix.data() + r * nHaps;
        // An unselected clip has NaN in its first cell and keeps the error bit clear, whatever the
        // rest of its row holds.
        if (std::isnan(row[0]))
            continue;
        const double L = oncoErrorLimit(clips[r].length(), max_error_per_read);
        for (size_t h = 0; h < nHaps; ++h)
            if (row[h] >= L) {
                status[r] |= CLIP_PASS_ERROR_FILTER;
                break;
            }
    }
}

// Frees just the reads that realignment created, told apart by their dynamic type; the other reads
// are not owned by the clips. Freed entries are set to null, so the clips must not be used for
// calling afterwards.
void RAzizazuvizu::Engine::releaseRealignedReads(std::vector<ReadClip>& clips)
{
    for (ReadClip& c : clips)
        if (dynamic_cast<RealignedRead*>(c.read)) {
            delete c.read;
            c.read = nullptr;
        }
}

void RAzizazuvizu::Engine::calcRegion(const Interval& trimmed, const Interval& extended, const Haplotype& reference,
                                      const std::vector<Haplotype*>& haplotypes)
{
    // The readers the per-region call looks up move with the regions (never
    // backwards: a region's extension may reach before the last one's).
    const Locus from = std::max(extended.start, readersStart_);
    // Keeps the lower bound from falling within a shard: after a region whose extension starts at
    // 900, one starting at 850 still advances from 900. The upper bound is raised to at least the
    // same locus, so the range is never reversed. beginShard puts the bound back to 0.
    readersStart_ = from;
    if (dbsnp)
        dbsnp->advance(from, std::max(from, extended.end));
    for (VCFCache* c : cosmic)
        c->advance(from, std::max(from, extended.end));
    for (VCFCache* c : pon)
        c->advance(from, std::max(from, extended.end));
    // Without given alleles the map must be emptied, or events of the last region would be called
    // again. With them its content is kept and buildVariants is told to work from given events
    // alone.
    VarMap& variantMap = givenMap;
    if (!given)
        variantMap.clear();
    const std::vector<const Haplotype*> haps(haplotypes.begin(), haplotypes.end());
    buildVariants(haps, variantMap, hapAlleles, given != nullptr);
    {
        static NamedTimer* const clipTimer = findNamedTimer("clip_region");
        TimerScope scope(clipTimer);
        if (clip_by_minbq) {
            collectReadClips(extended.start, extended.end, static_cast<uint8_t>(min_base_qual), regionReads_, callClips,
                             CLIP_ADAPTER);
            // Linking has to follow the sort, because mates holds positions in callClips and a
            // later reordering would make them point at other clips.
            std::sort(callClips.begin(), callClips.end());
            linkClipsByName(callClips, mates);
        } else {
            collectPairedReadClips(extended.start, extended.end, regionReads_, callClips, mates);
        }
    }
    const int level = owner->unit.isDebugLocus(trimmed);
    pairhmm(trimmed, hapAlleles, callClips, level, clipstatus, likelihoods);
    // Realignment works on a copy, so callClips keeps its original reads. The copy has the same
    // order, which lets mates, clipstatus and the rows of likelihoods serve for both lists.
    realignedClips = callClips;
    // The guard exists before realign runs, so the realigned reads are freed on each way out, also
    // when a hook or the calling step throws. It is needed because realignedClips is a member and
    // outlives this call.
    struct Release {
        std::vector<ReadClip>& clips;
        ~Release() { releaseRealignedReads(clips); }
    } release{realignedClips};
    realign(reference, haps, likelihoods, level, realignedClips);
    const size_t H = hapAlleles.size();
    errorFilter(realignedClips, H, likelihoods, clipstatus);
    // hapOrder lists haplotype indices from the highest score down, leaving the haplotypes and the
    // matrix columns where they are. The stable sort keeps equal scores in index order: scores 5,
    // 9, 5 give the order 1, 0, 2.
    hapOrder.resize(H);
    for (size_t h = 0; h < H; ++h)
        hapOrder[h] = static_cast<int>(h);
    std::stable_sort(hapOrder.begin(), hapOrder.end(), [&haps](int a, int b) {
        return haps[static_cast<size_t>(a)]->score > haps[static_cast<size_t>(b)]->score;
    });
    if (scoredHook)
        scoredHook(*this, trimmed, realignedClips, clipstatus, likelihoods);
    // Must run before call_region, since it resets the phase span that call_region then adds to
    // and areaInfoAfter writes out.
    areaInfoBefore(clipstatus, likelihoods, H);
    {
        static NamedTimer* const callTimer = findNamedTimer("call_region");
        TimerScope scope(callTimer);
        call_region(trimmed, reference, realignedClips, hapAlleles, level, mates, likelihoods, variantMap, clipstatus);
    }
    areaInfoAfter(trimmed, clipstatus, likelihoods, H);
}

// Computes the tumor and the normal figures separately, choosing clips through the two flags of
// calcAreaInfo. When haplotypeEntropy is off, both stay freshly constructed instead of keeping the
// values of the last region.
void RAzizazuvizu::Engine::areaInfoBefore(const std::vector<int>& status, const std::vector<double>& matrix,
                                          size_t nHaps)
{
    const std::vector<ReadClip>& clips = realignedClips;
    tumorClips.resize(clips.size());
    for (size_t r = 0; r < clips.size(); ++r)
        tumorClips[r] = isTumor(*clips[r].read) ? 1 : 0;
    regionPhaseSpan = 0;
    tumorArea = OncoAreaInfo();
    normalArea = OncoAreaInfo();
    if (!haplotypeEntropy)
        return;
    tumorArea.valid = calcAreaInfo(hapOrder, nHaps, matrix, status, tumorClips, true, false, areaSupport_, tumorArea);
    normalArea.valid = calcAreaInfo(hapOrder, nHaps, matrix, status, tumorClips, false, true, areaSupport_, normalArea);
}

// Runs after the calls because the row carries the phase span they produced. Unlike
// areaInfoBefore, it takes tumor and normal clips together.
void RAzizazuvizu::Engine::areaInfoAfter(const Interval& trimmed, const std::vector<int>& status,
                                         const std::vector<double>& matrix, size_t nHaps)
{
    // A region across a shard seam is called by both shards: its row comes
    // from the one whose range holds its start.
    const Shard& shard = context->shard;
    if (!areaInfoPart || trimmed.start < shard.start || trimmed.start >= shard.end)
        return;
    OncoAreaInfo all;
    all.valid = calcAreaInfo(hapOrder, nHaps, matrix, status, tumorClips, true, true, areaSupport_, all);
    if (!all.valid)
        return;
    all.phase_span = regionPhaseSpan;
    areaRow_.clear();
    appendAreaInfoRow(areaRow_, shard.contig, trimmed.start, trimmed.end, all);
    // A failed write leaves the stream's error set; the shard's close
    // reports it.
    fwrite(areaRow_.data(), 1, areaRow_.size(), areaInfoPart);
}

// Calls the loci of the region in ascending order and holds the records back until the last one is
// done, since phasing and the final filters work on the region's whole list. At each locus the
// order matters: the alleles come first, then contamination and overlap handling adjust the clip
// status, and the genotyping reads the result.
void RAzizazuvizu::Engine::call_region(const Interval& region, const Haplotype& reference,
                                       const std::vector<ReadClip>& clips, const std::vector<Allele>& alleles,
                                       int debugLevel, std::vector<int>& mateIndex, const std::vector<double>& matrix,
                                       VarMap& variantMap, std::vector<int>& status)
{
    (void)reference;
    locusAlleles.beginRegion(variantMap, region.start, region.end, alleles.size());
    reserveCallLists(clips.size());
    tumorClips.resize(clips.size());
    for (size_t r = 0; r < clips.size(); ++r)
        tumorClips[r] = isTumor(*clips[r].read) ? 1 : 0;
    // Clears out records that an earlier region may have left behind if it ended in an exception.
    recyclePendingRecords();
    pendingInfos.clear();
    BuggyPhaser* phaser = nullptr;
    if (phasing) {
        // One phaser is kept and reset between regions. It is tied to pendingRecords before the
        // loop, while that list is still empty, because genotypeLocus needs it as the records are
        // added.
        if (phaser_)
            phaser_->reset(alleles, pendingRecords);
        else
            phaser_.reset(new BuggyPhaser(alleles, pendingRecords));
        phaser = phaser_.get();
    }
    // The range is half-open and covers the trimmed region: for 100 to 200, an event at 100 is
    // called and one at 200 is not. Events found in the surrounding extension are left out in the
    // same way.
    for (auto it = variantMap.lower_bound(region.start); it != variantMap.end() && it->first < region.end; ++it) {
        const Locus L = it->first;
        call_region_alleles(L, clips, alleles.size(), it->second, debugLevel, matrix, status);
        if (alleleHook)
            alleleHook(*this, L, clips, status, matrix, locusAlleles.likelihoods);
        // A locus whose events gave no ALT has nothing to call.
        if (locusAlleles.altList.empty())
            continue;
        call_region_contamination(clips, debugLevel, status);
        call_region_removeOverlap(L, clips, debugLevel, mateIndex, status);
        if (genotypeHook)
            genotypeHook(*this, L, clips, status, mateIndex, locusAlleles.likelihoods);
        genotypeLocus(L, clips, mateIndex, status, phaser, debugLevel);
    }
    if (pendingRecords.empty())
        return;
    // Samples that are absent have a negative index and are not phased. The span is read after the
    // last phase call.
    if (phaser) {
        if (tumorSampleIndex >= 0)
            phaser->phase(owner->tumorSample.c_str());
        if (normalSampleIndex >= 0)
            phaser->phase(owner->normalSample.c_str());
        regionPhaseSpan += phaser->phasedSpan;
    }
    // Finishing works on the complete list, before the shard test below drops records, so it does
    // not depend on where the shard seam lies.
    finishRegionCalls(pendingRecords, pendingInfos, detect_pon);
    // A region across a shard seam is called by both shards: each writes
    // the records whose position lies in its own range.
    const Shard& shard = context->shard;
    for (VCFRecord& rec : pendingRecords)
        if (rec.pos >= shard.start && rec.pos < shard.end)
            writeRecord(rec);
    recyclePendingRecords();
    pendingInfos.clear();
}

// R is the number of clips in the region. Reserving once before the locus loop means that a list
// taking at most one entry per clip does not reallocate inside it.
void RAzizazuvizu::Engine::reserveCallLists(size_t R)
{
    annotated_.reserve(R);
    left_.reserve(R);
    right_.reserve(R);
    deviations_.reserve(R);
    if (rankSumPerSample) {
        tumorTally_.reserve(R);
        normalTally_.reserve(R);
    }
}

// Prefers a record recycled from an earlier region, whose storage can be used again. If one region
// made 3 calls and the next makes 5, the first 3 come from the spares and the last 2 are new.
VCFRecord& RAzizazuvizu::Engine::addPendingRecord()
{
    if (spareRecords_.empty()) {
        // A region with more calls than any before: the new record takes
        // the keys of the fullest record of the region, so that its
        // annotation, filled as theirs were, grows nothing.
        const VCFRecord* shape = nullptr;
        for (const VCFRecord& rec : pendingRecords)
            if (!shape || rec.info.size() > shape->info.size())
                shape = &rec;
        if (!shape)
            return pendingRecords.emplace_back();
        // The new record is shaped before it joins the list, because growing the list could move
        // the record that shape points to.
        VCFRecord fresh;
        fresh.reserveLike(*shape);
        pendingRecords.push_back(std::move(fresh));
        return pendingRecords.back();
    }
    pendingRecords.push_back(std::move(spareRecords_.back()));
    spareRecords_.pop_back();
    return pendingRecords.back();
}

// Records are cleared before they become spares, so addPendingRecord can hand them out as they
// are. The final clear then drops only the moved-from shells.
void RAzizazuvizu::Engine::recyclePendingRecords()
{
    for (VCFRecord& rec : pendingRecords) {
        rec.clear();
        spareRecords_.push_back(std::move(rec));
    }
    pendingRecords.clear();
}

bool RAzizazuvizu::Engine::call_region_alleles(Locus L, const std::vector<ReadClip>& clips, size_t nHaps,
                                               std::vector<VarMapEntry>& events, int debugLevel,
                                               const std::vector<double>& matrix, std::vector<int>& status)
{
    // refStart is the locus of the first base in refBases, so L has to lie in the loaded window;
    // with refStart 1000, locus 1040 reads from offset 40.
    const bool overlap =
        locusAlleles.build(L, clips, nHaps, events, given != nullptr, refBases.data() + (L - refStart), matrix, status);
    if (debugLevel & 0x100) {
        locusAlleles.trace(stderr, L);
        const size_t A = locusAlleles.alleleCount();
        for (size_t r = 0; r < clips.size(); ++r) {
            // The trace leaves out clips that did not get the overlap bit at this locus. The
            // allele matrix is row-major, with one column per allele.
            if (!(status[r] & CLIP_ALLELE_OVERLAP))
                continue;
            fprintf(stderr, "  %s %d %u-%u %s", clips[r].read->name, status[r], clips[r].refStart, clips[r].refEnd,
                    clips[r].read->getCigarString().c_str());
            for (size_t a = 0; a < A; ++a)
                fprintf(stderr, " %.3f", locusAlleles.likelihoods[r * A + a]);
            fputc('\n', stderr);
        }
    }
    return overlap;
}
