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
#include "algo/vcall/zozivezazo.h"
#include "base/basecodes.h"
#include "base/bytehash.h"
#include "base/coop/threadcoop.h"
#include "base/numeric.h"
#include "base/timer.h"

// Computes the scores of one active region and hands them to genotyping. calcRegion drives it:
// prepareScores collects candidate events and read clips, computeLikelihoods fills a matrix with
// one row per read and one column per haplotype, and realignReads picks each scored row's best
// haplotype. scoreAhead can run the same three steps earlier on an assembly task, and calcRegion
// then skips them. Either way swapScores moves the buffers into the engine before the histograms,
// the BAM output and genotypeRegion read them. A NaN in column 0 marks a row without scores
// throughout.
Zozivezazo::Engine::RegionHook Zozivezazo::Engine::regionHook = nullptr;
// Lifts only the idle-thread condition in scoreAhead; a pool and the other conditions are still
// required.
bool Zozivezazo::Engine::scoreAheadAlways = false;
// When false, realignReadChunk leaves its memo table off and aligns every scored read itself.
bool Zozivezazo::Engine::reuseRealignments = true;

namespace {

// Rows not scored: a read filtered out before the pair-HMM carries a NaN with
// the sign bit set in column 0; one the read model rejected, a plain NaN.
double filteredMarker()
{
    // Negation sets the sign bit. That bit is the only way to tell the two markers apart, since a
    // NaN compares unequal to everything, itself included.
    return -std::numeric_limits<double>::quiet_NaN();
}

bool isFilteredRow(double cell)
{
    return std::isnan(cell) && std::signbit(cell);
}

// Serves both as the number of reads per task and as the threshold for using the pool at all: 200
// reads run inline, 201 become tasks of 200 and 1.
constexpr unsigned kRealignChunk = 200;

// A read's realignment is a function of its bases and its best haplotype
// alone. Reads of a chunk that repeat an earlier read's bases (unflagged
// duplicates, mates' copies) with the same best haplotype take its result
// instead of being aligned again. Per thread, reused from chunk to chunk.
struct RealignMemo {
    // Points into the read's own bases and is not owned. Entries left from an earlier chunk may
    // dangle, but they are never looked at because the slots are zeroed before each use.
    const char* bases;
    int length;
    int best;
    bool placed;  // false: the read keeps its input alignment
    int64 start;
    Cigar cigar;
};
// Being thread-local, the memos need no lock when several chunks run at once.
thread_local std::vector<RealignMemo> realignMemos;
// Open-addressed table of the chunk's memos by hash: index plus one, 0 when
// empty.
thread_local std::vector<unsigned> realignSlots;

// Accepts upper-case A, C, G and T only; an N or a lower-case base rejects the stretch, while an
// empty stretch passes.
bool plainBases(const char* b, int n)
{
    for (int i = 0; i < n; ++i)
        if (b[i] != 'A' && b[i] != 'C' && b[i] != 'G' && b[i] != 'T')
            return false;
    return true;
}

// Appends the events of `in` to `out`, with an insertion and a deletion of
// one length k (only mismatches between them) replaced by the mismatches of
// the straight alignment over the stretch they enclose when those lie within
// 2k + 1 bases: the aligner's scores make a substitution of three bases
// cheaper as such a gap pair, which would otherwise be called as two indels
// instead of the substitution the reads carry.
void substituteGapPairs(const Haplotype& ref, const Haplotype& hap, const std::vector<Event>& in,
                        std::vector<Event>& out)
{
    // Both event kinds include the anchor base, hence the minus one: an insertion of length 4 adds
    // 3 bases, and a deletion with loc 99 to 103 removes 3.
    auto gapLength = [](const Event& e) {
        return e.type == Event::INSERTION ? e.length - 1 : e.loc.stop - e.loc.start - 1;
    };
    auto isGap = [](const Event& e) { return e.type == Event::INSERTION || e.type == Event::DELETION; };
    const size_t n = in.size();
    for (size_t i = 0; i < n; ++i) {
        const Event& a = in[i];
        size_t j = i + 1;
        // Looks past mismatches for the partner gap. When no partner fits, only `a` is copied and
        // the skipped mismatches get their own turn in the outer loop.
        while (isGap(a) && j < n && in[j].type == Event::MISMATCH)
            ++j;
        if (!isGap(a) || j >= n || !isGap(in[j]) || in[j].type == a.type || gapLength(in[j]) != gapLength(a)) {
            out.push_back(a);
            continue;
        }
        const Event& b = in[j];
        const int32 k = gapLength(a);
        // The stretch starts after the first anchor and ends with the second gap. A deletion at
        // loc 99-103, offset 50, then an insertion at loc 105-106, offset 53, length 4, give
        // reference 100-106 and haplotype 51-57, six bases each.
        const int32 refFrom = a.loc.start + 1, refTo = b.loc.stop;
        const int32 hapFrom = a.offset + 1, hapTo = b.offset + b.length;
        const int64 refAt = static_cast<int64>(refFrom) - ref.loc.start;
        // A straight comparison needs equal lengths on both sides and a stretch inside both
        // sequences; otherwise the gap is kept as it was found.
        if (refTo - refFrom != hapTo - hapFrom || refAt < 0 || refTo - ref.loc.start > static_cast<int64>(ref.len) ||
            hapTo > static_cast<int64>(hap.len)) {
            out.push_back(a);
            continue;
        }
        // Offsets of the outermost mismatches of the straight alignment; both stay -1 when the two
        // stretches are identical.
        int32 first = -1, last = -1;
        bool plain = true;
        for (int32 t = 0; t < refTo - refFrom; ++t) {
            const char r = ref.bases[refAt + t], h = hap.bases[hapFrom + t];
            plain = plain && isPlainBase(r) && isPlainBase(h);
            if (baseCode(r) != baseCode(h)) {
                first = first < 0 ? t : first;
                last = t;
            }
        }
        // With k = 3 the mismatches may span seven bases, so last - first may be at most 6.
        // Anything wider, or a base that is not plain, keeps the gaps.
        if (!plain || (first >= 0 && last - first > 2 * k)) {
            out.push_back(a);
            continue;
        }
        // For identical stretches this runs from 0 to -1, so the gap pair disappears without
        // leaving any event.
        for (int32 t = std::max(first, 0); t <= last; ++t) {
            if (baseCode(ref.bases[refAt + t]) == baseCode(hap.bases[hapFrom + t]))
                continue;
            // Copying `a` carries over whatever fields are not set below.
            Event e = a;
            e.type = Event::MISMATCH;
            e.loc.start = refFrom + t;
            e.loc.stop = refFrom + t + 1;
            e.offset = hapFrom + t;
            e.length = 1;
            out.push_back(e);
        }
        // Together with the loop's increment this steps past the second gap, so it cannot pair
        // again with a later one, and drops the mismatches in between, which the straight
        // comparison has already covered.
        i = j;
    }
}

// Throws when the read bases a cigar consumes differ from the clip's length; used only under debug
// bit 16.
void checkReadLength(const Cigar& cigar, int len, const char* what)
{
    if (getReadLength(cigar) != len)
        throw std::logic_error(std::string("assertion \"") + what + "\" failed");
}

}  // namespace

// The body of one pair-HMM task: rows [from, to) of the matrix.
void runLikelihoodChunk(const PairHMM* hmm, const std::vector<PairHMMRead>& reads,
                        const std::vector<PairHMMHaplotype>& haplotypes, double* matrix, unsigned from, unsigned to,
                        int debug)
{
    static NamedTimer* const hmmTimer = findNamedTimer("pairhmm");
    TimerScope scope(hmmTimer);
    computeLikelihoodChunk(hmm, reads, haplotypes, matrix, from, to, debug);
}

// The body of one realignment task: reads [from, to) to their best
// haplotype and through it to the reference.
void realignReadChunk(const std::vector<const Haplotype*>& haplotypes, const std::vector<double>& matrix,
                      const Haplotype* ref, std::vector<ReadClip>& clips, std::vector<int>& best, unsigned from,
                      unsigned to, int debug)
{
    static NamedTimer* const realignTimer = findNamedTimer("realign");
    TimerScope scope(realignTimer);
    const size_t H = haplotypes.size();
    SMITHWATERMAN::SWPairwiseAlignment aligner(SMITHWATERMAN::SOFTCLIP);
    Cigar swCigar, composed;
    std::vector<RealignMemo>& memos = realignMemos;
    std::vector<unsigned>& slots = realignSlots;
    // A mask of 0 means there is no table; every read then goes through `single`.
    size_t slotMask = 0, used = 0;
    if (to - from > 1 && Zozivezazo::Engine::reuseRealignments) {
        // The size is a power of two so that a mask can replace the modulo, and at least twice the
        // reads so that probing always meets an empty slot: 200 reads need 400, which gives 512.
        size_t size = 16;
        while (size < 2 * static_cast<size_t>(to - from))
            size *= 2;
        slots.assign(size, 0);
        slotMask = size - 1;
        // Grown before the loop and never inside it, because `memo` points into this vector while
        // a read is processed.
        if (memos.size() < to - from)
            memos.resize(to - from);
    }
    RealignMemo single;
    // Tasks get disjoint row ranges and write only best[r] and clips[r] of their own rows, so the
    // shared vectors need no lock.
    for (unsigned r = from; r < to; ++r) {
        const double* row = matrix.data() + r * H;
        // Covers both markers. The read keeps its input alignment and its best haplotype stays -1.
        if (std::isnan(row[0]))
            continue;
        // The strict comparison lets the first haplotype win a tie. A row holding nothing above
        // minus infinity leaves b at -1 and is skipped.
        int b = -1;
        double top = -std::numeric_limits<double>::infinity();
        for (size_t h = 0; h < H; ++h)
            if (row[h] > top) {
                top = row[h];
                b = static_cast<int>(h);
            }
        if (b < 0)
            continue;
        ReadClip& clip = clips[r];
        const int len = clip.length();
        const char* bases = clip.read->bases() + clip.readStart;
        RealignMemo* memo = &single;
        if (slotMask) {
            // Length and haplotype go into the seed so that equal bases with different best
            // haplotypes tend to start at different slots. The hash only picks the start; the full
            // comparison below decides.
            size_t i = static_cast<size_t>(mixBytes(
                           kByteHashSeed ^ (static_cast<uint64_t>(len) << 20) ^ static_cast<uint64_t>(b), bases, len)) &
                       slotMask;
            for (; slots[i] != 0; i = (i + 1) & slotMask) {
                const RealignMemo& m = memos[slots[i] - 1];
                if (m.best == b && m.length == len && std::memcmp(m.bases, bases, static_cast<size_t>(len)) == 0)
                    break;
            }
            if (slots[i] != 0) {
                const RealignMemo& m = memos[slots[i] - 1];
                // An unplaced memo is reused too: the repeat keeps its input alignment, just as
                // the first read did, without another attempt.
                if (m.placed) {
                    best[r] = b;
                    new RealignedRead(clip, static_cast<Locus>(m.start), m.cigar);
                }
                continue;
            }
            // Stores the memo's index plus one, so the first memo is 1 and 0 stays free to mean
            // empty.
            slots[i] = static_cast<unsigned>(++used);
            memo = &memos[used - 1];
        }
        memo->bases = bases;
        memo->length = len;
        memo->best = b;
        // Set before any exit below, so that a failed or out-of-range alignment is remembered as
        // such.
        memo->placed = false;
        const Haplotype* hap = haplotypes[static_cast<size_t>(b)];
        swCigar.clear();
        SWAlignmentResult result(&swCigar);
        // Most reads are found unchanged in their haplotype; the aligner's
        // answer for those needs no matrix.
        if (!SMITHWATERMAN::alignExactOccurrence(result, hap->bases, static_cast<int>(hap->len), bases, len,
                                                 defaultSWParameters))
            aligner.align(result, hap->bases, static_cast<int>(hap->len), bases, len, defaultSWParameters);
        if (result.offset < 0)
            continue;
        composed.clear();
        // swCigar places the read on the haplotype and hap->cigar places the haplotype on the
        // reference; composing them gives the read on the reference, with the returned value
        // counted from the haplotype's start.
        const int64 start = hap->loc.start + composeCigars(swCigar, hap->cigar, composed, result.offset);
        // A read placed outside the reference haplotype keeps its input
        // alignment.
        if (start < ref->loc.start || start >= ref->loc.stop)
            continue;
        // Built inside the memo so that later repeats can take it; cleared first because the entry
        // may still hold a cigar from an earlier chunk.
        Cigar& aligned = memo->cigar;
        aligned.clear();
        leftAlignCigarSequentially(composed, ref->bases, static_cast<int64>(ref->len), bases, len,
                                   start - ref->loc.start, 0, aligned);
        if (debug & 16) {
            checkReadLength(swCigar, len, "swCigar.getReadLength() == len");
            checkReadLength(composed, len, "cigar1.getReadLength() == len");
            checkReadLength(aligned, len, "cigar2.getReadLength() == len");
        }
        memo->placed = true;
        memo->start = start;
        best[r] = b;
        // The pointer is not kept here. Cleanup finds the object through clip.read, which it
        // deletes wherever it differs from the read in regionClips.
        new RealignedRead(clip, static_cast<Locus>(start), aligned);
    }
}

// Fills varMap with each haplotype's events by reference start and `views` with one allele per
// haplotype in list order, so an entry's haplotype number also indexes the views. Returns the
// first haplotype marked as reference, which may stand anywhere in the list, and throws if there
// is none. Entries are appended, so a second run on the same map would double them.
const Haplotype* collectCandidateEvents(const std::vector<const Haplotype*>& haplotypes, bool givenMode,
                                        Zozivezazo::VarMap& varMap, std::vector<Allele>& views, int variantTypes)
{
    static NamedTimer* const buildTimer = findNamedTimer("build_variants");
    TimerScope scope(buildTimer);
    const Haplotype* ref = nullptr;
    for (const Haplotype* h : haplotypes)
        if (h->isRef) {
            ref = h;
            break;
        }
    if (!ref)
        throw std::logic_error("assertion \"ref != 0\" failed");
    views.clear();
    std::vector<Event> found, events;
    for (size_t i = 0; i < haplotypes.size(); ++i) {
        const Haplotype* h = haplotypes[i];
        found.clear();
        h->getEvents(*ref, found);
        events.clear();
        substituteGapPairs(*ref, *h, found, events);
        // Reset for each haplotype so that an event never merges into another haplotype's entry.
        int64 lastStart = -1;
        for (const Event& e : events) {
            const int wanted = e.type == Event::MISMATCH   ? VARIANT_SNP
                               : e.type == Event::SOFTCLIP ? VARIANT_SYMBOLIC
                                                           : VARIANT_INDEL;
            if (!(variantTypes & wanted))
                continue;
            const Locus p = static_cast<Locus>(e.loc.start);
            // Uses find because the indexing below would create the position; in given mode only
            // positions already in the map may receive events.
            if (givenMode && varMap.find(p) == varMap.end())
                continue;
            const int refLen = e.loc.stop - e.loc.start;
            // Turns a reference position into an index: start 1005 in a reference haplotype
            // starting at 1000 reads from base 5.
            const char* refBases = ref->bases + (e.loc.start - ref->loc.start);
            const char* altBases = h->bases + e.offset;
            if (!plainBases(refBases, refLen) || !plainBases(altBases, e.length))
                continue;
            // Comes after all the filters, so a rejected event leaves no empty list behind.
            std::vector<Zozivezazo::VarMapEntry>& list = varMap[p];
            if (e.type == Event::SOFTCLIP) {
                // A clipped end stands alone: nothing widens into it.
                const int32_t marker = e.offset == 0 ? kMarkerLeadingClip : kMarkerTrailingClip;
                list.push_back(Zozivezazo::VarMapEntry{static_cast<int>(i), Allele(refBases, refLen),
                                                       Allele(altBases, e.length, marker)});
                // Keeps a following event with the same start from being merged into the clip.
                lastStart = -1;
                continue;
            }
            if (lastStart == e.loc.start && !list.empty()) {
                // A mismatch on an indel's anchor base: one entry over both.
                Zozivezazo::VarMapEntry& last = list.back();
                // Both events begin at the same base, so the longer length covers both. A mismatch
                // of 1 over 1 and a deletion of 4 over 1 at one start become 4 over 1, the single
                // alternate base being the mismatched one.
                last.ref.length = std::max(last.ref.length, refLen);
                last.alt.length = std::max(last.alt.length, e.length);
            } else {
                const int32_t marker = e.type == Event::MISMATCH ? kMarkerBases : kMarkerIndel;
                list.push_back(Zozivezazo::VarMapEntry{static_cast<int>(i), Allele(refBases, refLen),
                                                       Allele(altBases, e.length, marker)});
            }
            lastStart = e.loc.start;
        }
        views.push_back(Allele(h->bases, static_cast<int32_t>(h->len), h->isRef ? 1 : 0));
    }
    return ref;
}

Zozivezazo::RegionScores::~RegionScores()
{
    // The sizes differ when realignment never ran or the clips were already cleared by calcRegion.
    // Nothing is owned then, and comparing the lists by index would be invalid.
    if (realignedClips.size() != regionClips.size())
        return;
    for (size_t t = 0; t < realignedClips.size(); ++t)
        if (realignedClips[t].read != regionClips[t].read)
            delete realignedClips[t].read;
}

// Exchanges buffers without copying elements, so pointers into them, such as mate links, stay
// valid. `ref` and `usable` are not exchanged; calcRegion reads them from the RegionScores even
// after the swap.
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
        pairReadClips(s.regionClips);
    }
    const size_t R = s.regionClips.size(), H = haplotypes.size();
    // Resets every cell, which also wipes markers left by the previous region in a reused buffer.
    s.likelihoods.assign(R * H, 0.0);
    s.usable = 0;
    for (size_t r = 0; r < R; ++r) {
        const ReadClip& c = s.regionClips[r];
        const Read* read = c.read;
        // Only column 0 gets the marker. The mask is tested against xflags in the upper 16 bits
        // and flag in the lower: xflags 1 with flag 0x400 gives 0x10400. A clip of 9 bases is
        // filtered, one of 10 is not.
        if (c.length() < 10 || read->mapq < min_map_qual ||
            ((static_cast<uint32_t>(read->xflags) << 16 | read->flag) & genotype_read_mask))
            s.likelihoods[r * H] = filteredMarker();
        else
            ++s.usable;
    }
}

// Scores a task before calcRegion reaches it, if the pool has threads to spare. When it returns
// early, task.scores is left untouched. Debug loci are left out because their output depends on a
// level that only calcRegion passes on.
void Zozivezazo::Engine::scoreAhead(AssemblyTask& task) const
{
    if (task.state != 1 || task.activeRegion.empty() || task.haplotypes.empty() || !context->pool ||
        (context->pool->idlePoolThreads() == 0 && !scoreAheadAlways) || unit->isDebugLocus(task.callingSpan))
        return;
    std::unique_ptr<RegionScores> s;
    {
        // The lock covers just taking a spare buffer set, not the scoring that follows.
        std::lock_guard<std::mutex> lock(spareLock);
        if (!spareScores.empty()) {
            s = std::move(spareScores.back());
            spareScores.pop_back();
        }
    }
    if (!s)
        s.reset(new RegionScores);
    prepareScores(*s, task.readSpan, task.haplotypes, task.reads, task.varMap);
    // Without usable reads both steps are skipped; calcRegion sees the same zero and returns
    // before genotyping.
    if (s->usable > 0) {
        computeLikelihoods(*s, task.callingSpan, 0);
        realignReads(*s, task.haplotypes, s->ref, 0);
    }
    task.scores = std::move(s);
}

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
    // Filtered reads are included as well, so that row r of the matrix always belongs to clip r.
    for (size_t r = 0; r < R; ++r)
        hmmReads[r] = pairHMMReadOf(s.regionClips[r]);
    double* matrix = s.likelihoods.data();
    const int64 cells = static_cast<int64>(R) * static_cast<int64>(H);
    const int c = phmm_chunk_size;
    if (c >= 1 && static_cast<int64>(c) < static_cast<int32>(cells) && context->pool) {
        // Rounds up to whole rows: a chunk size of 1000 cells with 30 haplotypes gives 34 rows, so
        // 100 reads split into 0-34, 34-68 and 68-100.
        const size_t K = (static_cast<size_t>(c) + H - 1) / H;
        std::vector<std::future<void>> jobs;
        for (size_t k = 0; k < R; k += K) {
            const unsigned from = static_cast<unsigned>(k), to = static_cast<unsigned>(std::min(k + K, R));
            const PairHMM* hmm = pairHmm;
            // The reads and haplotypes are captured by reference and the matrix as a raw pointer,
            // so none of these buffers may be resized until all jobs are done.
            jobs.push_back(context->pool->submit([&hmmReads, &hmmHaplotypes, matrix, hmm, from, to, debug]() {
                runLikelihoodChunk(hmm, hmmReads, hmmHaplotypes, matrix, from, to, debug);
            }));
        }
        if (debug)
            fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", callingSpan.contig, callingSpan.start,
                    callingSpan.end, static_cast<unsigned long>(R), static_cast<unsigned long>(H),
                    static_cast<unsigned long>(jobs.size()));
        context->pool->run(0);
        context->pool->waitAll(jobs);
    } else {
        runLikelihoodChunk(pairHmm, hmmReads, hmmHaplotypes, matrix, 0, static_cast<unsigned>(R), debug);
    }
}

void Zozivezazo::Engine::realignReads(RegionScores& s, const std::vector<const Haplotype*>& haplotypes,
                                      const Haplotype* ref, int debug) const
{
    const std::vector<ReadClip>& regionClips = s.regionClips;
    const std::vector<double>& likelihoods = s.likelihoods;
    std::vector<ReadClip>& realignedClips = s.realignedClips;
    std::vector<int>& bestHaplotypes = s.bestHaplotypes;
    const size_t R = regionClips.size();
    // regionClips stays unchanged as the record of the original reads, which cleanup compares
    // against. Mate pointers are rebased by index: a mate at regionClips[7] becomes
    // realignedClips[7].
    realignedClips = regionClips;
    // Mates link within the copy.
    for (ReadClip& c : realignedClips)
        if (c.mate)
            c.mate = realignedClips.data() + (c.mate - regionClips.data());
    bestHaplotypes.assign(R, -1);
    const std::vector<const Haplotype*> haps(haplotypes);
    if (R > kRealignChunk && context->pool) {
        std::vector<std::future<void>> jobs;
        // 450 reads give 0-200, 200-400 and 400-450. Memos do not reach across chunks, so a repeat
        // in another chunk is aligned anew.
        for (size_t k = 0; k < R; k += kRealignChunk) {
            const unsigned from = static_cast<unsigned>(k),
                           to = static_cast<unsigned>(std::min<size_t>(k + kRealignChunk, R));
            // from and to are copied because they end with each loop pass; the vectors taken by
            // reference outlive the jobs thanks to the wait below.
            jobs.push_back(context->pool->submit([&, ref, from, to, debug]() {
                realignReadChunk(haps, likelihoods, ref, realignedClips, bestHaplotypes, from, to, debug);
            }));
        }
        context->pool->run(0);
        context->pool->waitAll(jobs);
    } else {
        realignReadChunk(haps, likelihoods, ref, realignedClips, bestHaplotypes, 0, static_cast<unsigned>(R), debug);
    }
}

// Writes one record per haplotype, then one per read. Needs at least one realigned clip, since the
// first one serves as the template for the haplotype records.
void Zozivezazo::Engine::writeHapBam(const Interval& activeRegion, const std::vector<const Haplotype*>& haplotypes,
                                     const Haplotype* ref)
{
    // Clamped so the subtraction cannot go below zero: a start of 250 gives 150, a start of 40
    // gives 0.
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
        // The deleter frees the record if checkStart throws; release() passes it to the writer
        // only once it is complete.
        std::unique_ptr<BamRecord, void (*)(BamRecord*)> b(HapBamWriter::newRecord(), freeBamRecord);
        hapRead.toBamRecord(*b);
        checkStart(b.get());
        const int n = snprintf(zh, sizeof zh, "A%u_%u_H%d", s, e, static_cast<int>(h));
        // The length counts the terminating NUL, which a BAM string tag includes.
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
            // A read that was not realigned is written from a temporary built on its clip, and its
            // tags show haplotype -1.
            RealignedRead cut(realignedClips[t]);
            cut.toBamRecord(*b);
        }
        checkStart(b.get());
        int n = snprintf(zh, sizeof zh, "A%u_%u_H%d", s, e, best);
        b->appendAux("ZH", 'Z', n + 1, zh);
        n = snprintf(zr, sizeof zr, "A%u_%u_H%d_R%d", s, e, best, static_cast<int>(t));
        b->appendAux("ZR", 'Z', n + 1, zr);
        const double* row = likelihoods.data() + t * H;
        // A read the model rejected gets quality 0, while one filtered beforehand keeps the
        // quality its record already has.
        if (std::isnan(row[0])) {
            if (!std::signbit(row[0]))
                b->qual = 0;
        } else {
            // Best and second best of -3.2 and -5.0 give 10 * 1.8 = 18. The cap is 254 because BAM
            // reserves 255 for an unavailable mapping quality.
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

// Reference confidence for a region with no usable read. The buffers must be reset to the region's
// length before accumulating, and emitting comes last.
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
        // Lends the engine's buffers to `scoring` so their capacity is reused from region to
        // region; the second swap below returns them filled.
        swapScores(s);
        prepareScores(s, readSpan, haplotypes, reads, varMap);
    }
    const Haplotype* ref = s.ref;
    regionHaplotypes = &haplotypes;
    const size_t R = s.regionClips.size(), H = haplotypes.size();
    // Adds in 64 bits so that a position near the type's limit cannot wrap before it is clamped to
    // the contig's length.
    const Locus boundEnd =
        static_cast<Locus>(std::min<uint64_t>(static_cast<uint64_t>(activeRegion.end) + 100, contigLength()));
    const int level = s.usable == 0 ? 0 : unit->isDebugLocus(callingSpan);
    if (s.usable > 0 && !scored) {
        int debug = 0;
        // Bit 8 turns on the pair-HMM's debug output; bit 16 turns on the cigar length checks and
        // the dump further down.
        if (level & 8) {
            fprintf(stderr, "+%s:%u-%u R%luxH%lu\n", callingSpan.contig, callingSpan.start, callingSpan.end,
                    static_cast<unsigned long>(R), static_cast<unsigned long>(H));
            debug = -1;
        }
        computeLikelihoods(s, callingSpan, debug);
        realignReads(s, haplotypes, ref, level);
    }
    // From here on the engine's own members hold this region's results. It runs before the early
    // return so that borrowed buffers always come back.
    swapScores(s);
    if (s.usable == 0) {
        if (emitMode == EMIT_GVCF)
            activeRegionRefConfidence(activeRegion, boundEnd, clips);
        return;
    }

    // Deletes the realigned reads on every way out, exceptions included. Clearing the list also
    // stops ~RegionScores from deleting them again after a later swap.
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
    // Called once the engine's members are filled and before genotyping, so a hook sees the
    // finished scores.
    if (regionHook)
        regionHook(*this, callingSpan);

    if (!realignedClips.empty()) {
        if (output_assemble_metric) {
            // Regions with 128 or more haplotypes share the last bin.
            histograms.bins[AssemblyHistograms::HCNT][std::min<size_t>(H, 128)] += 1;
            // Hides the parameter of the same name within this block; it counts the rows that
            // passed the filter.
            size_t scored = 0, poor = 0;
            for (size_t r = 0; r < R; ++r) {
                const double v = likelihoods[r * H];
                if (isFilteredRow(v))
                    continue;
                ++scored;
                if (std::isnan(v))
                    ++poor;
            }
            // An integer percentage: 3 poor reads out of 40 land in bin 7. The test avoids
            // dividing by zero.
            if (scored)
                histograms.bins[AssemblyHistograms::POOR_READ_RATIO][100 * poor / scored] += 1;
        }
        if (hapBamWriter)
            writeHapBam(activeRegion, haplotypes, ref);
    }
    if (level & 16) {
        for (const Haplotype* h : haplotypes) {
            // Positions are printed one-based, hence the plus one here and for the reads below.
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
    // Started after the dumps and BAM output, so the timer measures genotyping alone.
    static NamedTimer* const callTimer = findNamedTimer("call_region");
    TimerScope scope(callTimer);
    genotypeRegion(activeRegion, callingSpan, readSpan, clips, reads, varMap);
}
