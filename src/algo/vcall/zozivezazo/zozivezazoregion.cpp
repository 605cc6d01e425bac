// Zozivezazo's region calculation up to genotyping: the candidate events of
// the assembled haplotypes, the region's read clips and their filter, the
// read-haplotype likelihoods in pair-HMM chunks on the pool, the
// realignment of every read to its best haplotype, the region's histograms,
// debug dumps and haplotype BAM records.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>

#include "algo/assembler/cigarutils.h"
#include "algo/pairhmm/pairhmmlikelihood.h"
#include "algo/pairhmm/sw/swpairwise.h"
#include "algo/vcalgo/clipscoring.h"
#include "algo/vcall/hapbamwriter.h"
#include "algo/vcall/realignedread.h"
#include "algo/vcall/regionscoring.h"
#include "algo/vcall/zozivezazo/zozivezazo.h"
#include "base/basecodes.h"
#include "base/bytehash.h"
#include "base/coop/threadcoop.h"
#include "base/numeric.h"
#include "base/timer.h"

// Scores one assembled region's reads against its haplotypes and carries the result into
// genotyping. The working buffers live in a RegionScores, which is filled in a fixed order:
// prepareScores, then computeLikelihoods, then realignReads, the last two only when some read is
// usable. scoreAhead does this early for an assembly task, and calcRegion does it itself when it
// is handed no scores. Either way calcRegion swaps the buffers into the engine's members, which
// the dumps, histograms and BAM output read, and frees the realigned reads on exit.
Zozivezazo::Engine::RegionHook Zozivezazo::Engine::regionHook = nullptr;
// Lets scoreAhead run even if the pool has no idle thread; its other conditions still apply.
bool Zozivezazo::Engine::scoreAheadAlways = false;
bool Zozivezazo::Engine::reuseRealignments = true;

namespace {

// Rows not scored: a read filtered out before the pair-HMM carries a NaN with
// the sign bit set in column 0; one the read model rejected, a plain NaN.
double filteredMarker()
{
    return -std::numeric_limits<double>::quiet_NaN();
}

// NaN compares unequal even to itself, so the marker cannot be found with ==; the sign bit is what
// tells a filtered row from a rejected one.
bool isFilteredRow(double cell)
{
    return std::isnan(cell) && std::signbit(cell);
}

constexpr unsigned kRealignChunk = 200;

}  // namespace

// Owns only the reads that realignment replaced: an entry whose pointer still equals the one in
// regionClips belongs to someone else. Differing sizes mean there is no matching realignment to
// free, as when realignReads never ran or calcRegion has already cleared the clips.
Zozivezazo::RegionScores::~RegionScores()
{
    if (realignedClips.size() != regionClips.size())
        return;
    for (size_t t = 0; t < realignedClips.size(); ++t)
        if (realignedClips[t].read != regionClips[t].read)
            delete realignedClips[t].read;
}

// Exchanges buffers without copying, so capacity is reused and mate pointers into the clip vectors
// stay valid. The ref and usable fields are not swapped and must still be read from s afterwards.
void Zozivezazo::Engine::swapScores(RegionScores& s)
{
    haplotypeViews.swap(s.haplotypeViews);
    hmmHaplotypes.swap(s.hmmHaplotypes);
    regionClips.swap(s.regionClips);
    hmmReads.swap(s.hmmReads);
    likelihoods.swap(s.likelihoods);
    realignedClips.swap(s.realignedClips);
    bestHaplotypes.swap(s.bestHaplotypes);
}

// Needs at least one haplotype, since each read's filter marker is stored in column 0 of its row.
// Works only on its arguments and leaves the engine's own buffers alone.
void Zozivezazo::Engine::prepareScores(RegionScores& s, const Interval& readSpan,
                                       const std::vector<const Haplotype*>& haplotypes, std::list<Read*>& reads,
                                       VarMap& varMap) const
{
    s.ref = collectCandidateEvents(haplotypes, given != nullptr, varMap, s.haplotypeViews, variantTypes);
    {
        static NamedTimer* const clipTimer = findNamedTimer("clip_region");
        TimerScope scope(clipTimer);
        collectReadClips(readSpan.start, readSpan.end, static_cast<uint8_t>(min_base_qual), reads, s.regionClips,
                         clip_options);
        // Pairing comes after collection because mate links are addresses inside regionClips;
        // growing the vector later would leave them dangling.
        pairReadClips(s.regionClips);
    }
    const size_t R = s.regionClips.size(), H = haplotypes.size();
    // One row per read, one column per haplotype: with H = 4, read 3 owns cells 12 to 15.
    s.likelihoods.assign(R * H, 0.0);
    s.usable = 0;
    for (size_t r = 0; r < R; ++r) {
        const ReadClip& c = s.regionClips[r];
        const Read* read = c.read;
        // The mask covers both flag words: xflags in the upper 16 bits, the ordinary flag in the
        // lower. A clip of 9 bases is filtered, one of 10 is kept.
        if (c.length() < 10 || read->mapq < min_map_qual ||
            ((static_cast<uint32_t>(read->xflags) << 16 | read->flag) & genotype_read_mask))
            s.likelihoods[r * H] = filteredMarker();
        else
            ++s.usable;
    }
}

// An early return leaves task.scores untouched. Debug loci are refused because this path scores
// with debug 0 and would lose their output.
void Zozivezazo::Engine::scoreAhead(AssemblyTask& task) const
{
    if (task.state != 1 || task.activeRegion.empty() || task.haplotypes.empty() || !context->pool ||
        (context->pool->idlePoolThreads() == 0 && !scoreAheadAlways) || unit->isDebugLocus(task.callingSpan))
        return;
    std::unique_ptr<RegionScores> s;
    {
        // The lock covers only taking a spare, so scoring itself never holds it.
        std::lock_guard<std::mutex> lock(spareLock);
        if (!spareScores.empty()) {
            s = std::move(spareScores.back());
            spareScores.pop_back();
        }
    }
    if (!s)
        s.reset(new RegionScores);
    prepareScores(*s, task.readSpan, task.haplotypes, task.reads, task.varMap);
    if (s->usable > 0) {
        computeLikelihoods(*s, task.callingSpan, 0);
        realignReads(*s, task.haplotypes, s->ref, 0);
    }
    // Set even when no read is usable, so the filter's outcome is kept; set last, so a task never
    // shows half-made scores.
    task.scores = std::move(s);
}

// The row width here is the number of views, while prepareScores sized the matrix by haplotypes,
// so the two must agree in count and order.
void Zozivezazo::Engine::computeLikelihoods(RegionScores& s, const Interval& callingSpan, int debug) const
{
    const std::vector<Allele>& views = s.haplotypeViews;
    std::vector<PairHMMHaplotype>& hmmHaplotypes = s.hmmHaplotypes;
    std::vector<PairHMMRead>& hmmReads = s.hmmReads;
    const size_t R = s.regionClips.size(), H = views.size();
    hmmHaplotypes.resize(H);
    for (size_t h = 0; h < H; ++h)
        hmmHaplotypes[h] = PairHMMHaplotype{views[h].bases, views[h].length, views[h].aux};
    hmmReads.resize(R);
    for (size_t r = 0; r < R; ++r)
        hmmReads[r] = pairHMMReadOf(s.regionClips[r]);
    computeLikelihoodMatrix(context->pool, pairHmm, hmmReads, hmmHaplotypes, s.likelihoods.data(), phmm_chunk_size,
                            debug, &callingSpan);
}

void Zozivezazo::Engine::realignReads(RegionScores& s, const std::vector<const Haplotype*>& haplotypes,
                                      const Haplotype* ref, int debug) const
{
    const std::vector<ReadClip>& regionClips = s.regionClips;
    const std::vector<double>& likelihoods = s.likelihoods;
    std::vector<ReadClip>& realignedClips = s.realignedClips;
    std::vector<int>& bestHaplotypes = s.bestHaplotypes;
    const size_t R = regionClips.size();
    realignedClips = regionClips;
    // Mates link within the copy.
    for (ReadClip& c : realignedClips)
        if (c.mate)
            c.mate = realignedClips.data() + (c.mate - regionClips.data());
    // -1 stands for no best haplotype, and writeHapBam relies on it to spot reads that were not
    // realigned.
    bestHaplotypes.assign(R, -1);
    const std::vector<const Haplotype*> haps(haplotypes);
    RealignRule rule;
    rule.memo = reuseRealignments;
    // Chunks are half-open and do not overlap, so jobs write to separate entries. 450 reads give
    // 0-200, 200-400 and 400-450; exactly 200 run inline.
    if (R > kRealignChunk && context->pool) {
        std::vector<std::future<void>> jobs;
        for (size_t k = 0; k < R; k += kRealignChunk) {
            const unsigned from = static_cast<unsigned>(k),
                           to = static_cast<unsigned>(std::min<size_t>(k + kRealignChunk, R));
            jobs.push_back(context->pool->submit([&, ref, from, to, debug]() {
                realignReadChunk(haps, likelihoods, ref, realignedClips, bestHaplotypes, from, to, debug, rule);
            }));
        }
        context->pool->run(0);
        // The jobs hold references to haps, rule and the buffers, so all must finish before this
        // scope ends.
        context->pool->waitAll(jobs);
    } else {
        realignReadChunk(haps, likelihoods, ref, realignedClips, bestHaplotypes, 0, static_cast<unsigned>(R), debug,
                         rule);
    }
}

// Needs a non-empty realignedClips, as the first read serves as template for the haplotype
// records.
void Zozivezazo::Engine::writeHapBam(const Interval& activeRegion, const std::vector<const Haplotype*>& haplotypes,
                                     const Haplotype* ref)
{
    // Clamped at 0 so that a region starting within the first 100 positions does not underflow:
    // 1000 gives 900, 60 gives 0.
    hapBamWriter->flushBefore(activeRegion.start >= 100 ? activeRegion.start - 100 : 0);
    const Read& templateRead = *realignedClips[0].read;
    const unsigned s = static_cast<unsigned>(ref->loc.start), e = static_cast<unsigned>(ref->loc.stop);
    char zh[64], zr[80];
    auto checkStart = [&](const BamRecord* b) {
        if (b->pos < static_cast<int32>(s))
            throw std::logic_error(algo->name + ": assertion \"b->core.pos >= (int)s\" failed");
    };
    for (size_t h = 0; h < haplotypes.size(); ++h) {
        HapRead hapRead(*haplotypes[h], templateRead);
        // The smart pointer frees the record if checkStart throws; release() then hands it to the
        // writer.
        std::unique_ptr<BamRecord, void (*)(BamRecord*)> b(HapBamWriter::newRecord(), freeBamRecord);
        hapRead.toBamRecord(*b);
        checkStart(b.get());
        const int n = snprintf(zh, sizeof zh, "A%u_%u_H%d", s, e, static_cast<int>(h));
        // The length n + 1 includes the terminating NUL that a Z tag carries.
        b->appendAux("ZH", 'Z', n + 1, zh);
        hapBamWriter->push(b.release());
    }
    const size_t H = haplotypes.size();
    for (size_t t = 0; t < realignedClips.size(); ++t) {
        const int best = bestHaplotypes[t];
        std::unique_ptr<BamRecord, void (*)(BamRecord*)> b(HapBamWriter::newRecord(), freeBamRecord);
        if (best >= 0) {
            realignedClips[t].read->toBamRecord(*b);
        } else {
            // Without a best haplotype the record is built from the clip, and its tags read H-1.
            RealignedRead cut(realignedClips[t]);
            cut.toBamRecord(*b);
        }
        checkStart(b.get());
        int n = snprintf(zh, sizeof zh, "A%u_%u_H%d", s, e, best);
        b->appendAux("ZH", 'Z', n + 1, zh);
        n = snprintf(zr, sizeof zr, "A%u_%u_H%d_R%d", s, e, best, static_cast<int>(t));
        b->appendAux("ZR", 'Z', n + 1, zr);
        const double* row = likelihoods.data() + t * H;
        if (std::isnan(row[0])) {
            // A rejected read gets quality 0, while a filtered one keeps the quality its record
            // already had.
            if (!std::signbit(row[0]))
                b->qual = 0;
        } else {
            // Quality is ten times the lead of the best haplotype over the runner-up: -5.2 against
            // -7.9 gives 27, a tie gives 0, and a lead of 30 is cut from 300 to 254.
            double first, second;
            topTwo(row, H, first, second);
            // Clamped to the BAM range; a difference that is not finite
            // (fewer than two finite likelihoods) gives 0.
            const double d = std::round(10 * (first - second));
            b->qual = std::isfinite(d) ? static_cast<uint8_t>(std::min(std::max(d, 0.0), 254.0)) : 0;
        }
        hapBamWriter->push(b.release());
    }
}

// Buffers are sized to the region and indexed from its start, so the reset must come first and the
// same origin goes to both later steps.
void Zozivezazo::Engine::activeRegionRefConfidence(const Interval& activeRegion, Locus bound,
                                                   std::vector<ReadClip>& clips)
{
    static NamedTimer* const inactiveTimer = findNamedTimer("calc_inactive");
    TimerScope scope(inactiveTimer);
    resetConfidenceBuffers(activeRegion.end - activeRegion.start);
    accumulateRefConfidence(activeRegion.start, activeRegion.end, activeRegion.start, bound, clips);
    emitRefConfidence(activeRegion.start, activeRegion.end, activeRegion.start);
}

void Zozivezazo::Engine::calcRegion(const Interval& activeRegion, const Interval& callingSpan, const Interval& readSpan,
                                    const std::vector<const Haplotype*>& haplotypes, std::vector<ReadClip>& clips,
                                    std::list<Read*>& reads, VarMap& varMap, RegionScores* scored)
{
    // The scores come from the assembly job or are made here, in the
    // engine's scratch either way (a job's buffers are freed with its task).
    RegionScores& s = scored ? *scored : scoring;
    if (!scored) {
        // Lends the engine's buffers to s so their capacity is reused; the second swap below
        // brings them back filled.
        swapScores(s);
        prepareScores(s, readSpan, haplotypes, reads, varMap);
    }
    const Haplotype* ref = s.ref;
    // Only the address is kept, so the caller's vector must outlive every use of this member.
    regionHaplotypes = &haplotypes;
    const size_t R = s.regionClips.size(), H = haplotypes.size();
    // Summed in 64 bits so the 100-base margin cannot wrap before it is cut to the contig's end.
    const Locus boundEnd =
        static_cast<Locus>(std::min<uint64_t>(static_cast<uint64_t>(activeRegion.end) + 100, contigLength()));
    const int level = s.usable == 0 ? 0 : unit->isDebugLocus(callingSpan);
    if (s.usable > 0 && !scored) {
        int debug = 0;
        if (level & 8) {
            fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", callingSpan.contig, callingSpan.start, callingSpan.end,
                    static_cast<unsigned long>(R), static_cast<unsigned long>(H));
            debug = -1;
        }
        computeLikelihoods(s, callingSpan, debug);
        realignReads(s, haplotypes, ref, level);
    }
    // From here on the plain member names mean this region's data, whichever path scored it.
    swapScores(s);
    if (s.usable == 0) {
        if (emitMode == EMIT_GVCF)
            activeRegionRefConfidence(activeRegion, boundEnd, clips);
        return;
    }

    // Frees the replaced reads on every later exit, exceptions included. Clearing the clips
    // afterwards keeps ~RegionScores from deleting the same reads again once these buffers are
    // swapped back out.
    struct Release {
        std::vector<ReadClip>& clips;
        std::vector<ReadClip>& original;
        ~Release()
        {
            for (size_t t = 0; t < clips.size(); ++t)
                if (clips[t].read != original[t].read)
                    delete clips[t].read;
            clips.clear();
        }
    } release{realignedClips, regionClips};
    if (regionHook)
        regionHook(*this, callingSpan);

    if (!realignedClips.empty()) {
        if (output_assemble_metric) {
            // Regions with more than 128 haplotypes share the last bin.
            histograms.bins[AssemblyHistograms::HCNT][std::min<size_t>(H, 128)] += 1;
            // This count hides the parameter of the same name. Filtered reads are left out of it,
            // so 3 rejected among 40 scored land in bin 7, by integer division.
            size_t scored = 0, poor = 0;
            for (size_t r = 0; r < R; ++r) {
                const double v = likelihoods[r * H];
                if (isFilteredRow(v))
                    continue;
                ++scored;
                if (std::isnan(v))
                    ++poor;
            }
            if (scored)
                histograms.bins[AssemblyHistograms::POOR_READ_RATIO][100 * poor / scored] += 1;
        }
        if (hapBamWriter)
            writeHapBam(activeRegion, haplotypes, ref);
    }
    // Positions are printed 1-based, and rows without likelihoods are skipped.
    if (level & 16) {
        for (const Haplotype* h : haplotypes) {
            fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1,
                    static_cast<unsigned long>(h->len), cigarToString(h->cigar).c_str());
            fwrite(h->bases, 1, h->len, stderr);
            fputc('\n', stderr);
        }
        for (size_t r = 0; r < R; ++r) {
            const double* row = likelihoods.data() + r * H;
            if (std::isnan(row[0]))
                continue;
            const ReadClip& c = realignedClips[r];
            fprintf(stderr, "%s\t%u\t%d\t%s", c.read->name, c.refStart + 1, c.length(),
                    c.read->getCigarString().c_str());
            for (size_t h = 0; h < H; ++h)
                fprintf(stderr, "\t%f", row[h]);
            fputc('\n', stderr);
        }
    }
    static NamedTimer* const callTimer = findNamedTimer("call_region");
    TimerScope scope(callTimer);
    // Runs while the realigned clips are still alive; release frees them only after this returns.
    genotypeRegion(activeRegion, callingSpan, readSpan, clips, reads, varMap);
}
