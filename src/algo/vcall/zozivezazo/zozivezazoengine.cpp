// Zozivezazo's engine: evidence tracking 100 bases behind each step, the
// activity profile, the cutting of active regions along the run's intervals
// into assembly tasks, and their calculation in genome order.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cctype>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "algo/vcalgo/givenalleles.h"
#include "algo/vcall/hapbamwriter.h"
#include "algo/vcall/regionpieces.h"
#include "algo/vcall/varmap.h"
#include "algo/vcall/zozivezazo/zozivezazo.h"
#include "base/coop/threadcoop.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/window/readcache.h"

namespace {

// Reads the engines never see: unmapped, secondary, QC-failed, duplicate,
// and mapping quality 255.
constexpr uint32_t kFetchMask = 0x40704;
// The top bit of a depth entry marks a position with non-reference evidence, and the low 31 bits
// hold the read count. The two share one array, so the flag has to be masked off before the count
// is used.
constexpr int32_t kInformative = static_cast<int32_t>(0x80000000u);
constexpr int32_t kDepthBits = 0x7fffffff;
// Tracking runs this far behind each step, and reference windows reach this
// far past their region.
constexpr Locus kTrackLag = 100;
// beginShard adds this pad when it works out how far back reads are needed, so a larger pad widens
// the span of reads held.
constexpr Locus kWindowPad = 100;

// Equal pointers settle it without comparing text. Two nulls are the same contig, and a null never
// equals a name.
bool sameContig(const char* a, const char* b)
{
    return a == b || (a && b && std::strcmp(a, b) == 0);
}

NamedTimer* timer(const char* name)
{
    return findNamedTimer(name);
}

// What accumulateEvidence needs of the engine for one step.
struct EvidenceStep {
    const RefConfidenceTable* table;
    double* rows;  // sample blocks of `stride` doubles
    // Doubles from one sample's block to the next. It follows the buffers' capacity, not the
    // length of the step, so it can be larger than the rows in use.
    size_t stride;
    int32_t* depth;
    int32_t* clipCounts;
    double* clipMeans;
    // Its first base lies at refStart, so positions are turned into offsets by subtracting that.
    const char* ref;
    Locus refStart;
    int lastSample;
    int minBaseQual;
    int minMapQual;
};

// Adds the evidence of one base at quality q: the row for a reference base,
// the row reversed otherwise. N is the row width when known at compile time
// (0: the width w). Each entry gets exactly one addition, so sums keep the
// order of the reads.
template <int N>
inline void addRow(double* dst, const double* row, int w, bool nonRef)
{
    if constexpr (N == 3) {
        // Entry 1 is the same either way; 0 and 2 trade places.
        dst[0] += row[nonRef ? 2 : 0];
        dst[1] += row[1];
        dst[2] += row[nonRef ? 0 : 2];
    } else {
        const int width = N ? N : w;
        for (int k = 0; k < width; ++k)
            dst[k] += row[nonRef ? width - 1 - k : k];
    }
}

#ifdef __SSE2__
// addRow of a reference base: for rows of 3, entries 0 and 1 in one packed
// addition (two separate sums, the same roundings).
template <int N>
inline void addPlainRow(double* dst, const double* row, int w)
{
    // Rows of three doubles are 24 bytes apart and can't all sit on 16-byte boundaries, hence the
    // unaligned load and store. The third entry is added on its own.
    if constexpr (N == 3) {
        _mm_storeu_pd(dst, _mm_add_pd(_mm_loadu_pd(dst), _mm_loadu_pd(row)));
        dst[2] += row[2];
    } else {
        addRow<N>(dst, row, w, false);
    }
}
#endif

// Works in two passes over the reads: the first counts depth, the second walks the cigar blocks
// and adds evidence rows for the read's sample. The buffers in the step must be zero on entry, as
// both passes only add to them.
template <int N>
void addEvidence(const std::list<Read*>& reads, Locus from, Locus to, int w, const EvidenceStep& step)
{
    const int width = N ? N : w;
    const RefConfidenceTable& table = *step.table;
    const int edge = CIGAR_CLASS_INS | CIGAR_CLASS_DEL | CIGAR_CLASS_SOFT;
    const int minBaseQual = step.minBaseQual;
    int32_t* depth = step.depth;
    // The table's rows are laid out by quality, so the row for quality q is evidence + q *
    // rowStep.
    const double* evidence = table.evidenceRow(0);
    const size_t rowStep = static_cast<size_t>(table.evidenceWidth());
    // Depth: each read adds one at the start of its span and takes one off
    // past its end, and a running sum turns the steps into counts, before
    // the informative bits go in.
    const size_t n = to - from;
    // With a window from 100, a read over 103 to 107 adds one at offset 3 and takes one off at
    // offset 7; the running sum then gives 1 for offsets 3 to 6.
    for (const Read* read : reads) {
        if (read->mapq < step.minMapQual)
            continue;
        Locus spanStart = std::max(from, read->pos), spanEnd = std::min(to, read->end);
        // This call may move both ends of the span, so the test for an empty span has to come
        // after it.
        clipToFragment(read, &spanStart, &spanEnd);
        if (spanStart >= spanEnd)
            continue;
        ++depth[spanStart - from];
        // A read that reaches the window's end has no entry past its last base, and nothing needs
        // to be taken off there.
        if (spanEnd - from < n)
            --depth[spanEnd - from];
    }
    int32_t running = 0;
    for (size_t i = 0; i < n; ++i) {
        running += depth[i];
        depth[i] = running;
    }
    for (const Read* read : reads) {
        // A read stored without qualities counts in the depth but is no
        // evidence: its 0xFF marker would weigh as quality-255 bases.
        if (read->mapq < step.minMapQual || read->storedWithoutQuals())
            continue;
        // A sample index past the end is folded into the last block. With no samples in the header
        // that is block 0, which the buffers hold in any case.
        const int sample = std::min(readSampleIndex(*read), step.lastSample);
        double* rows = step.rows + static_cast<size_t>(sample) * step.stride;
        CigarBlockIter it;
        // Only match and deletion blocks are visited. Insertions and soft clips show up just as
        // the class before or after a block.
        CigarBlockIter::init(*read, it, from, to, CIGAR_CLASS_MATCH | CIGAR_CLASS_DEL);
        clipToFragment(read, &it.windowStart, &it.windowEnd);
        if (it.windowStart >= it.windowEnd)
            continue;
        // Counted once per read, since both ends of the read may touch a soft clip and use the
        // same total.
        int leading = 0, trailing = 0;
        read->countClippedQuals(leading, trailing, 29);
        const int clipped = leading + trailing;
        while (CigarBlockIter::next(*read, it)) {
            if (it.refCursor <= it.blockRefStart)
                continue;
            const size_t i0 = it.blockRefStart - from;
            const int len = static_cast<int>(it.refCursor - it.blockRefStart);
            double* dst = rows + i0 * width;
            // Deleted bases have no quality of their own, so each deleted position gets the row of
            // quality 30, reversed. The test above it matches the rule for real bases, which must
            // exceed the floor: a floor of 29 lets 30 through, a floor of 30 doesn't.
            if (it.opClass == CIGAR_CLASS_DEL) {
                if (minBaseQual > 29)
                    continue;
                const double* row = table.evidenceRow(30);
                for (int j = 0; j < len; ++j) {
                    addRow<N>(dst + static_cast<size_t>(j) * width, row, width, true);
                    depth[i0 + j] |= kInformative;
                }
                continue;
            }
            // Bases, qualities and reference are all moved to the block's start, so one index j
            // serves the three of them.
            const char* bases = read->bases() + it.blockReadStart;
            const uint8_t* quals = read->quals() + it.blockReadStart;
            const char* ref = step.ref + (it.blockRefStart - step.refStart);
            // Only a block's first and last bases can touch an insertion,
            // deletion or soft clip: they take the slow test, the rest the
            // plain one.
            auto edgeBase = [&](int j, bool lead, bool trail) {
                const int q = quals[j];
                // The floor itself is excluded: with a floor of 10, quality 10 is dropped and 11
                // counts.
                if (q <= minBaseQual)
                    return;
                // A base that equals the reference still counts as non-reference when it sits
                // right beside an insertion, deletion or soft clip.
                const bool clash = (lead && (it.prevClass & edge)) || (trail && (it.nextClass & edge));
                const bool nonRef = bases[j] != ref[j] || clash;
                if (nonRef &&
                    ((lead && it.prevClass == CIGAR_CLASS_SOFT) || (trail && it.nextClass == CIGAR_CLASS_SOFT))) {
                    const size_t i = i0 + j;
                    step.clipCounts[i] += 1;
                    // A running mean, with the count raised first. Reads with 8 and then 12
                    // clipped bases give 8, then 8 + (12 - 8) / 2 = 10.
                    step.clipMeans[i] += (clipped - step.clipMeans[i]) / step.clipCounts[i];
                }
                addRow<N>(dst + static_cast<size_t>(j) * width, evidence + q * rowStep, width, nonRef);
                if (nonRef)
                    depth[i0 + j] |= kInformative;
            };
            // A block of one base is its own first and last, so it is tested on both sides here
            // and the call for the last base is skipped.
            edgeBase(0, true, len == 1);
            auto innerBase = [&](int j) {
                const int q = quals[j];
                if (q <= minBaseQual)
                    return;
                const bool nonRef = bases[j] != ref[j];
                addRow<N>(dst + static_cast<size_t>(j) * width, evidence + q * rowStep, width, nonRef);
                // Sets the flag without a branch: a mismatch negates 1 to all ones and keeps the
                // top bit, a match gives 0 and changes nothing.
                depth[i0 + j] |= -static_cast<int32_t>(nonRef) & kInformative;
            };
            int j = 1;
#ifdef __SSE2__
            // Nearly every base matches the reference above the quality
            // floor: sixteen such bases at once take the plain rows and
            // leave the depth bits alone (each entry still gets its one
            // addition, in the reads' order).
            if (minBaseQual < 255 && Zozivezazo::Engine::blockEvidence) {
                // The packed test is "at least", so the floor is raised by one to match the scalar
                // "above". That is why 255 is kept out, as 256 doesn't fit a byte, and a negative
                // floor becomes 0, which lets all qualities pass just as the scalar test does.
                const __m128i floor = _mm_set1_epi8(static_cast<char>(std::max(minBaseQual + 1, 0)));
                // Stops short of the block's last base, which needs the edge test. For a block of
                // 20, one round takes bases 1 to 16, the scalar loop 17 and 18, and the edge call
                // 19.
                for (; j + 16 <= len - 1; j += 16) {
                    const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + j));
                    const __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bases + j)),
                                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(ref + j)));
                    // The larger of quality and floor equals the quality exactly where the quality
                    // reaches the floor; the maximum is unsigned, as qualities are.
                    const __m128i above = _mm_cmpeq_epi8(_mm_max_epu8(q, floor), q);
                    const unsigned plain = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(same, above)));
                    double* out = dst + static_cast<size_t>(j) * width;
                    if (plain == 0xffff) {
                        for (int k = 0; k < 16; ++k)
                            addPlainRow<N>(out + static_cast<size_t>(k) * width, evidence + quals[j + k] * rowStep,
                                           width);
                    } else {
                        // Bit k stands for base j + k. With 0xfffe only the first base goes
                        // through innerBase, which drops it for low quality or adds it as a
                        // mismatch. The bases are still taken in order.
                        for (int k = 0; k < 16; ++k) {
                            if (plain >> k & 1)
                                addPlainRow<N>(out + static_cast<size_t>(k) * width, evidence + quals[j + k] * rowStep,
                                               width);
                            else
                                innerBase(j + k);
                        }
                    }
                }
            }
#endif
            for (; j < len - 1; ++j)
                innerBase(j);
            if (len > 1)
                edgeBase(len - 1, false, true);
        }
    }
}

}  // namespace

// Null unless set. It is called right after a step's evidence has been summed, before positions
// outside the run's intervals are cleared.
Zozivezazo::Engine::EvidenceHook Zozivezazo::Engine::evidenceHook = nullptr;
// Turns the sixteen-base path on or off. Both ways give each entry the same additions in the same
// order, so the sums agree.
bool Zozivezazo::Engine::blockEvidence = true;

Zozivezazo::Engine::Engine(EngineContext* context, Zozivezazo* algo)
    : VariantCallAlgo::Engine(context, algo), Zozivezazo::Param(algo->param), profile(50, 17.0, 1e-5),
      pairHmm(algo->pairHmm), refConfidenceTable(&algo->refConfidenceTable), zAlgo_(algo)
{
    profile.bandPass = band_pass;
    samples_ = static_cast<int>(header->samples.size());
    sampleLikelihoods.assign(static_cast<size_t>(samples_), GenotypeLikelihoods());
    // One entry per count of alternate alleles, 0 to ploidy: ploidy 4 gives 5. Ploidy 1 uses the
    // diploid width of 3 as well, so it shares the fixed-width code.
    rowWidth = ploidy < 2 ? 3 : ploidy + 1;
    // A separate width from rowWidth: diploid confidence rows take 4 doubles, ploidy 1 takes 2 and
    // ploidy 4 takes 5. The two must not be mixed when indexing.
    confWidth = ploidy == 2 ? 4 : ploidy + 1;
    diploidBaseRows = diploidBaseRowsKernel();
    if (algo->hapBamOutput)
        hapBamWriter = new HapBamWriter(algo->bam_output, context->ref);
}

// Waits on the future without asking for its value, so the exception of a failed job isn't thrown
// out of the destructor.
Zozivezazo::Engine::~Engine()
{
    delete hapBamWriter;
    for (AssemblyTask* t : tasks) {
        // A job still running holds the task: let it finish first.
        if (t->job.valid())
            t->job.wait();
        delete t;
    }
}

Locus Zozivezazo::Engine::contigLength() const
{
    return context->contig ? context->contig->length : 0;
}

// The pointer leads into an array of intervals: for k up to index, run - k is an earlier one. It
// may be null, and the callers then work without interval limits.
const Interval* Zozivezazo::Engine::runInterval(int& index) const
{
    index = context->shard.regionIndex;
    return context->shard.regionSpan;
}

// Does not return; callers rely on that and go on as if the bases were there.
void Zozivezazo::Engine::referenceFailure(Locus start, Locus end) const
{
    throw std::runtime_error(context->ref->fetchFailure(algo->name, contigName(), start, end));
}

// Zeroes the step buffers for n positions. They only grow: a larger n reallocates them and sets a
// new stride, a smaller one keeps the layout and clears just the part in use.
void Zozivezazo::Engine::resetStepBuffers(size_t n)
{
    const size_t blocks = static_cast<size_t>(std::max(samples_, 1));
    if (n > capacity) {
        capacity = n;
        stride = n * static_cast<size_t>(rowWidth);
        sampleRows.assign(blocks * stride, 0.0);
        depthCounts.assign(n, 0);
        clipCounts.assign(n, 0);
        clipMeans.assign(n, 0.0);
        return;
    }
    // Samples lie a full stride apart. With a capacity of 1000 and rows of 3, a step of 200 clears
    // 600 doubles at 0, at 3000, at 6000 and so on.
    for (size_t s = 0; s < blocks; ++s)
        std::fill_n(sampleRows.begin() + static_cast<std::ptrdiff_t>(s * stride), n * static_cast<size_t>(rowWidth),
                    0.0);
    std::fill_n(depthCounts.begin(), n, 0);
    std::fill_n(clipCounts.begin(), n, 0);
    std::fill_n(clipMeans.begin(), n, 0.0);
}

// Prepares the confidence rows, and borrows depthCounts and clipCounts from activity tracking, so
// nothing from a tracking step survives in those two.
void Zozivezazo::Engine::resetConfidenceBuffers(size_t n)
{
    // Growing goes through the step buffers, because confStride below is worked out from the
    // capacity they share.
    if (n > capacity)
        resetStepBuffers(n);
    else
        std::fill_n(depthCounts.begin(), n, 0);
    // The informative reads' counts as differences, one past the end too.
    if (clipCounts.size() <= n)
        clipCounts.resize(n + 1);
    std::fill_n(clipCounts.begin(), n + 1, 0);
    const size_t blocks = static_cast<size_t>(std::max(samples_, 1));
    const size_t width = static_cast<size_t>(confWidth);
    if (confStride < capacity * width) {
        confStride = capacity * width;
        confRows.assign(blocks * confStride + 2, 0.0);
        // confData points into confRows, so it has to be taken again whenever assign may have
        // moved the storage.
        confData = RefConfidenceTable::alignedRows(confRows);
        return;
    }
    for (size_t s = 0; s < blocks; ++s)
        std::fill_n(confData + s * confStride, n * width, 0.0);
}

// Resets what the last shard left and sets the positions the new one works between: where tracking
// starts, the span of reads to hold, and the end of the last region, which begins at the shard's
// start.
void Zozivezazo::Engine::beginShard()
{
    VariantCallAlgo::Engine::beginShard();
    for (AssemblyTask* t : tasks)
        delete t;
    tasks.clear();
    const Shard& shard = context->shard;
    int index = 0;
    const Interval* run = runInterval(index);
    profile.reset(run ? run->start : shard.start);
    // The lead-in before the shard is at least 100 bases, or the profile's kernel extent if that
    // is longer. A shard at 5000 with an extent of 50 starts tracking at 4900.
    const Locus m = static_cast<Locus>(std::max(profile.kernelExtent(), 100));
    trackStart_ = shard.start > m ? shard.start - m : 0;
    // A region that began in the previous shard is genotyped here too: its
    // reference window (and the reads over it) reaches this far back.
    const Locus back = static_cast<Locus>(max_region_size) + kWindowPad;
    spanStart = std::min(trackStart_, shard.start > back ? shard.start - back : 0);
    // Summed in 64 bits so that it can't wrap near the top of the range, then cut to the contig's
    // length. A shard ending at 10000 with regions up to 300 and a margin of 100 reaches 10700.
    const uint64_t end = static_cast<uint64_t>(shard.end) + 2 * static_cast<uint64_t>(max_region_size) + m;
    spanEnd = static_cast<Locus>(std::min<uint64_t>(end, contigLength()));
    // Keeps the span from ending before the shard does, as it would when contigLength returns 0
    // for want of a contig.
    if (spanEnd < shard.end)
        spanEnd = shard.end;
    lastRegionStart = lastRegionEnd = shard.start;
    // Stays -1 when the reference has no index table or the table lacks this contig.
    contigIndex_ = -1;
    if (const FaiTable* table = context->ref->table()) {
        auto found = std::find(table->names.begin(), table->names.end(), contigName());
        if (found != table->names.end())
            contigIndex_ = static_cast<int>(found - table->names.begin());
    }
    // Both windows start where tracking does, since trackActivity stores its first values there.
    depthWindow.reset(trackStart_, resample_read_len);
    activityWindow.reset(trackStart_);
    holdRecords = false;
    heldRecords.clear();
    if (hapBamWriter) {
        const BamHeader* h = zAlgo_->hapBamHeader;
        int32 tid = -1;
        for (int32 i = 0; i < h->nTargets; ++i)
            if (std::strcmp(h->targetName[i], contigName()) == 0)
                tid = i;
        hapBamWriter->open(tempfile(zAlgo_->bam_output, 0), zAlgo_->hapBamHeader, tid, shard.start, shard.end,
                           context->pool);
    }
}

// Tracks activity up to 100 bases behind the step and then handles the regions that have become
// complete. The first step of a shard also covers the lead-in, the last one the stretch past the
// shard's end.
void Zozivezazo::Engine::exec(Locus from, Locus to)
{
    // Tasks queued by earlier steps may still be running on other threads
    // over this window's reads: a failure anywhere in the step (a reference
    // that cannot be read while tracking activity, say) waits for them
    // before it unwinds the frames that own those reads.
    try {
        const Shard& shard = context->shard;
        // A step from 1000 to 2000 tracks 900 to 1900. Near the start of a contig the bounds stop
        // at 0.
        const Locus a = from > kTrackLag ? from - kTrackLag : 0;
        const Locus b = to > kTrackLag ? to - kTrackLag : 0;
        // Needed when the lead-in is longer than the lag: for a shard at 1000 and a margin of 150,
        // 850 to 900 is tracked first. With a margin of 100 there is nothing to add.
        if (from == shard.start && trackStart_ < a)
            trackActivity(trackStart_, a);
        trackActivity(a, b);
        // No later step will come, so tracking runs on to spanEnd; a region that crosses the
        // shard's end needs activity beyond it.
        if (to == shard.end && b < spanEnd)
            trackActivity(b, spanEnd);
        processRegions(false);
    } catch (...) {
        settleTasks();
        throw;
    }
}

// Turns the reads over one stretch into activity: sums their evidence, drops positions outside the
// run's intervals, scores the rest, and passes the result to the profile and to the depth and
// activity windows. Calls must follow each other along the contig without gaps.
void Zozivezazo::Engine::trackActivity(Locus start, Locus end)
{
    if (start >= end)
        return;
    static NamedTimer* const fetchRefTimer = timer("fetch_ref");
    static NamedTimer* const fetchTimer = timer("fetch");
    static NamedTimer* const calcTimer = timer("calc");
    static NamedTimer* const activeTimer = timer("active");
    static NamedTimer* const trackerTimer = timer("tracker");
    resetStepBuffers(end - start);
    int n;
    {
        TimerScope scope(fetchRefTimer);
        refBases.resize(end - start);
        n = context->ref->fetch(contigName(), start, end, refBases.data());
    }
    if (n < 0)
        referenceFailure(start, end);
    // The fetch may give fewer bases than asked for. A negative count ends the run, zero leaves
    // nothing to track, and otherwise the stretch ends where the bases do.
    if (n == 0)
        return;
    refStart = start;
    refEnd = start + static_cast<Locus>(n);
    const Locus stop = refEnd;
    // The last step's reads go back to the cache before the list is filled again.
    context->reads->recycle(reads_);
    {
        TimerScope scope(fetchTimer);
        context->reads->fetchReads(start, stop, kFetchMask, reads_);
    }
    // Without reads the buffers keep their zeros, so the stretch goes into the profile as
    // inactive.
    if (!reads_.empty()) {
        TimerScope scope(calcTimer);
        accumulateEvidence(start, stop);
        if (evidenceHook)
            evidenceHook(*this, start, stop);
    }

    // Only the run's interval and the earlier intervals of its contig keep
    // their evidence.
    int index = 0;
    const Interval* run = runInterval(index);
    if (run) {
        // Walks the intervals from right to left and clears what lies between them. For a stretch
        // 100 to 200 with intervals 110 to 120 and 150 to 160, it clears 160 to 200, then 120 to
        // 150, and finally 100 to 110.
        Locus cursor = stop;
        auto clear = [&](Locus lo, Locus hi) {
            // Zeroing the entry removes the informative flag along with the count, so
            // computeActivity passes over the position.
            for (Locus p = lo; p < hi; ++p)
                depthCounts[p - start] = 0;
        };
        for (int k = 0; k <= index; ++k) {
            const Interval& iv = *(run - k);
            // Positions on another contig can't be compared. The next test ends the walk too, as
            // the intervals before it lie further left still.
            if (k > 0 && !sameContig(iv.contig, run->contig))
                break;
            if (iv.end <= start)
                break;
            const Locus lo = std::max(start, iv.start), hi = std::min(stop, iv.end);
            if (lo >= hi)
                continue;
            if (hi < cursor)
                clear(hi, cursor);
            cursor = lo;
        }
        clear(start, cursor);
    }

    {
        TimerScope scope(activeTimer);
        if (!reads_.empty())
            computeActivity(start, stop);
        // Comes after computeActivity, which would otherwise overwrite the values set here. A
        // given record makes its position fully active whatever the reads say.
        if (given) {
            given->advance(spanStart, stop);
            givenLines_.clear();
            given->fetch(start, stop, givenLines_);
            for (const VCFLine* line : givenLines_) {
                // A record counts only where its own position falls, so one that merely reaches
                // into this stretch doesn't mark a position here.
                if (line->pos < start || line->pos >= stop)
                    continue;
                const char* filter = line->getFilter();
                if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0)
                    continue;
                clipMeans[line->pos - start] = 1.0;
                clipCounts[line->pos - start] = 0;
            }
        }
    }
    TimerScope scope(trackerTimer);
    // Flags may still be set, for instance with no samples, where computeActivity leaves early.
    // The depth window must receive plain counts.
    for (Locus i = 0; i < stop - start; ++i)
        depthCounts[i] &= kDepthBits;
    profile.add(start, stop, clipMeans.data(), clipCounts.data());
    depthWindow.store(start, stop, depthCounts.data());
    activityWindow.store(start, stop, clipMeans.data());
}

void Zozivezazo::Engine::accumulateEvidence(Locus from, Locus to)
{
    EvidenceStep step;
    step.table = refConfidenceTable;
    step.rows = sampleRows.data();
    step.stride = stride;
    step.depth = depthCounts.data();
    step.clipCounts = clipCounts.data();
    step.clipMeans = clipMeans.data();
    step.ref = refBases.data();
    step.refStart = refStart;
    step.lastSample = std::max(samples_, 1) - 1;
    step.minBaseQual = min_base_qual;
    step.minMapQual = min_map_qual;
    // Ploidies 1 and 2 (rows of 3) are nearly every run: their rows get a
    // width the compiler knows.
    if (rowWidth == 3)
        addEvidence<3>(reads_, from, to, rowWidth, step);
    else
        addEvidence<0>(reads_, from, to, rowWidth, step);
}

// Scores the flagged positions as if for calling, with one unspecified alternate allele. clipMeans
// and clipCounts change their meaning here: they come in as soft-clip statistics and go out as the
// activity and clip length that the profile takes.
void Zozivezazo::Engine::computeActivity(Locus from, Locus to)
{
    const int W = rowWidth;
    // Caps the limits for this quick pass: a configured 30 acts as 4, while 2 stays 2.
    const double callLimit = std::min(callConf, 4.0), emitLimit = std::min(emitConf, 4.0);
    for (Locus p = from; p < to; ++p) {
        const size_t i = p - from;
        // Must be read before the next line, which puts the inactive value in its place.
        const double mean = clipMeans[i];
        clipMeans[i] = -0.0;
        clipCounts[i] = 0;
        if (!(depthCounts[i] & kInformative) || samples_ == 0)
            continue;
        depthCounts[i] &= kDepthBits;
        bool data = false;
        for (int s = 0; s < samples_; ++s) {
            const double* row = sampleRows.data() + static_cast<size_t>(s) * stride + i * W;
            std::vector<double>& gl = sampleLikelihoods[static_cast<size_t>(s)].log10Likelihoods;
            gl.clear();
            // A first entry of exactly zero is taken to mean that no base was added for this
            // sample. Its likelihoods stay empty, and a position where that holds for all samples
            // is skipped.
            if (row[0] == 0.0)
                continue;
            data = true;
            // Derived from the row's width, so a run of ploidy 1, whose rows have 3 entries, is
            // scored here as diploid.
            sampleLikelihoods[static_cast<size_t>(s)].ploidy = W - 1;
            const double best = *std::max_element(row, row + W);
            // Shifts the best genotype to 0 and rounds the others to one decimal: a difference of
            // -1.234 becomes 12.34, rounds to 12 and is stored as -1.2.
            for (int k = 0; k < W; ++k)
                gl.push_back(std::round((row[k] - best) * -10) * -0.1);
        }
        if (!data)
            continue;
        siteAlleles.assign(1, NonRefAllele);
        double qual = 0;
        const int verdict =
            computeSiteQual(siteAlleles, sampleLikelihoods, &qual, EMIT_VARIANT, true, callLimit, emitLimit);
        if (verdict != 0) {
            // Converts the phred-scaled quality into a probability of variation: 10 gives 0.9 and
            // 20 gives 0.99.
            clipMeans[i] = 1 - std::pow(10.0, -qual / 10);
            // Only a mean above 6 clipped bases is passed on, cut to a whole number: 7.5 gives 7,
            // while 6.0 gives 0.
            clipCounts[i] = mean > 6.0 ? static_cast<int32_t>(mean) : 0;
        } else {
            // A position that fails the limits gets its quality as a negative activity, which sets
            // it apart from one without evidence.
            clipMeans[i] = -qual;
        }
    }
}

void Zozivezazo::Engine::splitRegionByIntervals(const Interval& region, int maxSize,
                                                std::vector<Interval>& pieces) const
{
    int index = 0;
    const Interval* run = runInterval(index);
    ::splitRegionByIntervals(region, run, index, maxSize, true, pieces);
}

void Zozivezazo::Engine::processRegions(bool flush)
{
    try {
        queueAndCalculate(flush);
    } catch (...) {
        settleTasks();
        throw;
    }
}

// Waits for the queued jobs and swallows their failures, because the callers are already passing
// on an exception of their own. The tasks stay in the queue and are deleted later.
void Zozivezazo::Engine::settleTasks() noexcept
{
    for (AssemblyTask* t : tasks) {
        if (!t->job.valid())
            continue;
        try {
            if (context->pool)
                context->pool->wait(t->job);
            else
                t->job.wait();
        } catch (...) {
        }
    }
}

// Queues the regions the profile has completed, then calculates tasks from the front of the queue.
// Taking them only from the front is what keeps the output in genome order, whichever job finishes
// first.
void Zozivezazo::Engine::queueAndCalculate(bool flush)
{
    static NamedTimer* const regionTimer = timer("region");
    TimerScope scope(regionTimer);
    const Shard& shard = context->shard;
    Locus start = shard.start, end = shard.end;
    while (profile.nextRegion(start, end, 50, max_region_size)) {
        // pieces_ is a shared scratch list; refilling it while something still walks it would
        // spoil that walk.
        if (walkingPieces_)
            throw std::logic_error(algo->name + ": assertion \"!walkingPieces_\" failed");
        pieces_.clear();
        splitRegionByIntervals(Interval{contigName(), start, end}, max_region_size, pieces_);
        for (const Interval& piece : pieces_)
            queueRegion(piece);
    }
    // In GVCF mode the stretch after the last region needs records too. With the last region
    // ending at 5000, the profile at 5600 and the shard at 5500, the gap runs from 5000 to 5500.
    if (emitMode == EMIT_GVCF && lastRegionEnd < end && lastRegionEnd < shard.end) {
        const Locus gapEnd = std::min(end, shard.end);
        AssemblyTask* t = new AssemblyTask;
        t->gapSpan = Interval{contigName(), lastRegionEnd, gapEnd};
        // Start and end are equal, so the region is empty: assemble returns at once and calcRegion
        // stops after writing the gap.
        t->activeRegion = Interval{contigName(), gapEnd, gapEnd};
        t->param = this;
        t->histograms = &histograms;
        t->gvcf = 1;
        tasks.push_back(t);
        lastRegionStart = lastRegionEnd = gapEnd;
    }
    // Takes what is ready without waiting and stops at the first job still running. Tasks that
    // never had a job pass straight through and are assembled in calculate.
    while (!tasks.empty()) {
        AssemblyTask* t = tasks.front();
        if (t->job.valid() && t->job.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            break;
        tasks.pop_front();
        if (t->job.valid()) {
            // A job that failed ends the run here as it does when waited for
            // below: its task holds a part-made result (haplotypes, or
            // candidate events already added by the scoring ahead).
            std::unique_ptr<AssemblyTask> owner(t);
            t->job.get();
            // calculate takes ownership of the task itself, so it is let go here to avoid a second
            // delete.
            owner.release();
        }
        calculate(t);
    }
    // How many tasks may stay queued. It is 0 on a flush and without a pool; a negative
    // assemble_qlen means two per thread, so 8 threads allow 16.
    size_t limit = 0;
    if (!flush) {
        if (assemble_qlen >= 0)
            limit = static_cast<size_t>(assemble_qlen);
        else
            limit = context->pool ? 2 * static_cast<size_t>(context->pool->threadCount()) : 0;
    }
    // Now waits for the oldest tasks until the queue is down to the limit, which bounds the reads
    // and haplotypes held at one time.
    while (tasks.size() > limit) {
        AssemblyTask* t = tasks.front();
        tasks.pop_front();
        if (t->job.valid()) {
            std::unique_ptr<AssemblyTask> owner(t);
            context->pool->run(0);
            context->pool->wait(t->job);
            owner.release();
        }
        calculate(t);
    }
    if (tasks.empty()) {
        // Nothing queued holds reads: the window may drop what no future
        // region, gap piece or tracking step can reach.
        const Locus final = profile.finalEnd();
        const Locus reach = static_cast<Locus>(max_region_size) + kWindowPad;
        // The furthest back a coming region's window can reach: with the profile final up to 10000
        // and regions of at most 300, reads from 9600 on are kept.
        Locus keep = final > reach ? final - reach : 0;
        // The next gap piece starts at the last region's end and needs its pad as well, so it can
        // hold the limit further back.
        if (emitMode == EMIT_GVCF)
            keep = std::min(keep, lastRegionEnd > kWindowPad ? lastRegionEnd - kWindowPad : 0);
        keep = std::min(keep, shard.end > kTrackLag ? shard.end - kTrackLag : 0);
        // The span's start only moves forward.
        if (keep > spanStart)
            spanStart = keep;
    }
}

// Prepares one piece as a task with its own reads, reference, activity and clips, and submits it
// if the pool can take it. The profile's windows and lastRegionEnd move on as it goes, so pieces
// have to arrive in genome order.
void Zozivezazo::Engine::queueRegion(const Interval& piece)
{
    if (!shardCallsPiece(piece, context->shard, lastRegionStart, lastRegionEnd))
        return;
    std::unique_ptr<AssemblyTask> t(new AssemblyTask);
    t->activeRegion = piece;
    // The pad is cut at both ends of the contig: a piece from 50 to 250 gets a window from 0 to
    // 350. The sum is made in 64 bits so that it can't wrap.
    t->referenceWindow =
        Interval{piece.contig, piece.start > kWindowPad ? piece.start - kWindowPad : 0,
                 static_cast<Locus>(std::min<uint64_t>(static_cast<uint64_t>(piece.end) + kWindowPad, contigLength()))};
    // Reads lastRegionEnd while it still belongs to the previous region; it is overwritten a few
    // lines down.
    t->gapSpan = Interval{piece.contig, lastRegionEnd, piece.start};
    t->param = this;
    t->histograms = &histograms;
    t->gvcf = emitMode == EMIT_GVCF ? 1 : 0;
    t->contigIndex = contigIndex_;
    lastRegionStart = piece.start;
    lastRegionEnd = piece.end;
    t->depth = static_cast<int>(depthWindow.minWindowMean(piece.start, piece.end));
    // Moves the window on only after the piece's depth has been read from it.
    depthWindow.advance(piece.end);
    const Interval& window = t->referenceWindow;
    t->activity.resize(window.end - window.start);
    // Copies one value per base of the window, before the window advances and for the job's use
    // while tracking continues.
    activityWindow.copyRange(window.start, window.end, t->activity.data());
    activityWindow.advance(window.start);
    if (!fetchRegion(window, t->reads))
        return;
    // fetchRegion has left the window's bases in the engine's buffer. The task takes them over, as
    // the next tracking step refills that buffer while the job may be running.
    t->refBases.swap(refBases);
    {
        static NamedTimer* const clipTimer = timer("clip_region");
        TimerScope scope(clipTimer);
        collectReadClips(window.start, window.end, static_cast<uint8_t>(min_base_qual), t->reads, t->clips,
                         clip_options);
        pairReadClips(t->clips);
    }
    // With given alleles, a region that holds no usable one is not queued at all.
    if (given && !takeGivenAlleles(*t))
        return;
    // Bases are decoded on first use: do it here, not on the pool thread
    // while this one reads the same records.
    for (const Read* r : t->reads)
        r->bases();
    // Without a pool of two threads or more the task is queued with no job, and calcRegion
    // assembles it on this thread.
    if (assemble_qlen != 0 && context->pool && context->pool->threadCount() >= 2) {
        // The job holds a bare pointer, so the task must not be deleted before the job has ended;
        // the queue's users wait for it first.
        AssemblyTask* task = t.get();
        t->job = context->pool->submit([this, task]() {
            task->assemble();
            scoreAhead(*task);
        });
    }
    tasks.push_back(t.release());
}

// Collects the given alleles of the region into the task. A filled varMap is also what tells
// assemble that the region has given alleles.
bool Zozivezazo::Engine::takeGivenAlleles(AssemblyTask& task)
{
    const Interval& window = task.referenceWindow;
    givenTooLong_.clear();
    const bool any =
        collectGivenAlleles(*given, true, task.activeRegion, window.start, window.end, task.refBases.data(),
                            task.refBases.size(), algo->name, givenLines_, task.givenText, task.varMap, &givenTooLong_);
    // Counted by the shard that holds the record: a region may run past it.
    for (Locus p : givenTooLong_)
        if (p >= context->shard.start && p < context->shard.end)
            givenTooLong();
    return any;
}

// Takes ownership of the task, so it is freed even if the calculation throws. Its reads go back to
// the cache last, after the genotyping that uses them.
void Zozivezazo::Engine::calculate(AssemblyTask* task)
{
    std::unique_ptr<AssemblyTask> owner(task);
    calcRegion(task);
    // Reads behind the finished region are no longer needed, apart from the pad. A region ending
    // at 10200 in a shard ending at 10000 moves the span's start to 9900.
    const Locus end = std::min(task->activeRegion.end, context->shard.end);
    const Locus start = end > kWindowPad ? end - kWindowPad : 0;
    if (start > spanStart)
        spanStart = start;
    context->reads->recycle(task->reads);
}

void Zozivezazo::Engine::calcRegion(AssemblyTask* task)
{
    // The gap lies before the region, so its records must be written first.
    if (emitMode == EMIT_GVCF && !task->gapSpan.empty())
        calcGap(task->gapSpan);
    // State 0 means no job has assembled this task. After assembly it is 1, and 2 marks it as
    // used, so calculating one task twice fails the check below.
    if (task->state == 0)
        task->assemble();
    if (task->state != 1)
        throw std::logic_error(algo->name + ": assertion \"task->state == 1\" failed");
    task->state = 2;
    const Interval& active = task->activeRegion;
    if (active.empty())
        return;
    // Gives the window's bases back to the engine. refStart and refEnd are set to match, since
    // writeRecord looks up reference bases through all three.
    refBases.swap(task->refBases);
    refStart = task->referenceWindow.start;
    refEnd = refStart + static_cast<Locus>(refBases.size());
    // Nothing was kept, so there is no variant to genotype. GVCF mode still needs the region's
    // reference confidence; the other modes write nothing.
    if (task->haplotypes.empty()) {
        if (emitMode == EMIT_GVCF)
            activeRegionRefConfidence(active, task->referenceWindow.end, task->clips);
        return;
    }
    dbsnpLines.clear();
    if (dbsnp) {
        static NamedTimer* const dbTimer = timer("fetch_db");
        TimerScope scope(dbTimer);
        dbsnp->advance(task->callingSpan.start, task->callingSpan.end);
        // givenLines_ serves as scratch here, and the lines are copied on to dbsnpLines.
        givenLines_.clear();
        dbsnp->fetch(task->callingSpan.start, task->callingSpan.end, givenLines_);
        dbsnpLines.assign(givenLines_.begin(), givenLines_.end());
    }
    static NamedTimer* const regionTimer = timer("calc_region");
    TimerScope scope(regionTimer);
    calcRegion(active, task->callingSpan, task->readSpan, task->haplotypes, task->clips, task->reads, task->varMap,
               task->scores.get());
    if (task->scores) {
        // It holds the engine's previous scratch now: kept for another job,
        // as many as may run ahead.
        std::lock_guard<std::mutex> lock(spareLock);
        if (spareScores.size() < 2 * static_cast<size_t>(context->pool->threadCount()))
            spareScores.push_back(std::move(task->scores));
    }
}

// Closes the profile so that its last region comes out, then flushes the queue until no task is
// left. Only then are the base result, the BAM part and the histograms gathered.
Algo::Result* Zozivezazo::Engine::endShard()
{
    int index = 0;
    const Interval* run = runInterval(index);
    try {
        profile.close(run ? run->end : context->shard.end);
        processRegions(true);
    } catch (...) {
        settleTasks();
        throw;
    }
    Algo::Result* base = VariantCallAlgo::Engine::endShard();
    std::unique_ptr<Result> result(new Result);
    result->base = dynamic_cast<VariantCallAlgo::Result*>(base);
    // A base result of another type can't be handed on, and nothing else holds it at this point,
    // so it is deleted before the error is raised.
    if (base && !result->base) {
        delete base;
        throw std::logic_error(algo->name + ": unexpected base result");
    }
    if (hapBamWriter)
        result->bamPart = hapBamWriter->close();
    result->histograms = histograms;
    // Cleared after the copy, so the next shard counts from zero.
    histograms.clear();
    return result.release();
}

// Writes a record at once, or keeps it while holdRecords is set. Records whose first alternate is
// the non-reference allele count as blocks and are not tested against the shard's range here.
void Zozivezazo::Engine::writeRecord(VCFRecord& rec)
{
    const bool block =
        !rec.alts.empty() && rec.alts[0].length == NonRefAllele.length && rec.alts[0].bases == NonRefAllele.bases;
    if (!holdRecords) {
        // A region across a shard seam is genotyped by both shards: each
        // writes the records whose position lies in its own range.
        const Shard& shard = context->shard;
        if (!block && (rec.pos < shard.start || rec.pos >= shard.end))
            return;
        VariantCallAlgo::Engine::writeRecord(rec);
        return;
    }
    // With nothing held yet, a block can go out without overtaking an earlier record. Once one
    // record is held, those after it queue behind it, blocks included, to keep the order.
    if (heldRecords.empty() && block) {
        VariantCallAlgo::Engine::writeRecord(rec);
        return;
    }
    heldRecords.push_back(rec);
    // A held block takes its REF base from the current region's reference, provided its position
    // lies within the bases loaded.
    if (block && rec.pos >= refStart && rec.pos < refEnd)
        heldRecords.back().ref = Allele(&refBases[rec.pos - refStart], 1);
}
