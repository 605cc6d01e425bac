// RAzizazuvizu's engine: one per worker, with its own copy of the parameter
// record and of the site readers. Per shard it runs the active-locus test 100
// bases behind every step over the shard widened by the profile's margin,
// feeds the activity profile and the depth window, and releases the regions
// the profile finalises. Each shard writes its records into a VCF part and,
// with the area-information table, its rows into a part of its own, both in
// the run directory.

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <unistd.h>

#include "algo/annotator/annotator/strandbiasannotator.h"
#include "algo/onco/razizazuvizu/razizazuvizu.h"
#include "algo/vcalgo/phaser.h"
#include "base/errfmt.h"
#include "base/basecodes.h"
#include "base/numeric.h"
#include "base/redact.h"
#include "base/timer.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fahandle.h"
#include "readdata/vcf/vcfcache.h"
#include "readdata/vcf/vcfline.h"
#include "readdata/window/readcache.h"

namespace {

// Reads the test never sees: unmapped, secondary, QC-failed, duplicate, and
// mapping quality 255.
constexpr uint32_t kOncoFetchMask = 0x40704;
// The test runs this far behind each step.
constexpr Locus kOncoTrackLag = 100;
// A deleted base is taken as quality 30.
constexpr int kDeletionQual = 30;

// The test's error model, fixed at base quality 30 whatever a base's own.
struct OncoErrorModel {
    // L0 and Le are the log10 likelihoods of a reference and a non-reference base when the site is
    // reference, about -0.0004 and -3.477. Lh and Lh2 are the same two under a heterozygous site,
    // about -0.301 and -0.177. P1, P3 and Pe stay plain probabilities, because the tumor model
    // mixes them by allele fraction before taking the logarithm.
    double L0, Lh, Le, Lh2, P1, P3, Pe;
    OncoErrorModel()
    {
        const double e = 1e-3;
        L0 = std::log10(1 - e);
        Lh = approxSumLog10(std::log10((1 - e) / 2), std::log10(e / 6));
        Le = std::log10(e / 3);
        Lh2 = std::log10(2 * (1 - e) / 3);
        P1 = 1 - e;
        P3 = (1 - e) / 3;
        Pe = e / 3;
    }
};

// The model is built on first use; the language makes that initialisation thread-safe, and the
// workers then share it read-only.
const OncoErrorModel& errorModel()
{
    static const OncoErrorModel model;
    return model;
}

// Equal pointers settle the common case and make two null names equal. One null name differs from
// any real one.
bool sameContigName(const char* a, const char* b)
{
    return a == b || (a && b && std::strcmp(a, b) == 0);
}

// Calls visit(locus offset, nonRef) for every base of the read's match and
// deletion blocks in [first, end) (narrowed to the sequenced fragment) whose
// quality is above minBaseQual (deleted bases: when minBaseQual is below 30),
// and depth(offset) for every base of those blocks. A base next to an
// insertion, a deletion or a soft clip counts as non-reference.
template <typename Visit, typename Depth>
void walkBases(const Read& read, Locus first, Locus end, const char* ref, int minBaseQual, Visit visit, Depth depth)
{
    // Insertions and soft clips have no block of their own in this walk; they show only as the
    // class before or after a match block.
    const int edge = CIGAR_CLASS_INS | CIGAR_CLASS_DEL | CIGAR_CLASS_SOFT;
    CigarBlockIter it;
    CigarBlockIter::init(read, it, first, end, CIGAR_CLASS_MATCH | CIGAR_CLASS_DEL);
    clipToFragment(&read, &it.windowStart, &it.windowEnd);
    if (it.windowStart >= it.windowEnd)
        return;
    const bool quals = !read.storedWithoutQuals();
    while (CigarBlockIter::next(read, it)) {
        // Narrowing to the window or the fragment can leave a block empty; such a block
        // contributes neither depth nor observations.
        if (it.refCursor <= it.blockRefStart)
            continue;
        const uint32_t i0 = it.blockRefStart - first;
        const int len = static_cast<int>(it.refCursor - it.blockRefStart);
        if (it.opClass == CIGAR_CLASS_DEL) {
            for (int j = 0; j < len; ++j) {
                depth(i0 + j);
                // The same strict comparison as for real bases, with 30 as the quality: at a
                // minBaseQual of 20 the deleted base is a non-reference observation, at 30 it adds
                // depth alone.
                if (minBaseQual < kDeletionQual)
                    visit(i0 + j, true);
            }
            continue;
        }
        const char* bases = read.bases() + it.blockReadStart;
        const uint8_t* q = read.quals() + it.blockReadStart;
        for (int j = 0; j < len; ++j) {
            depth(i0 + j);
            // A read stored without qualities counts in the depth only.
            if (!quals || q[j] <= minBaseQual)
                continue;
            // Even a base equal to the reference counts as non-reference at such an edge. A read
            // of 50M2D48M with good qualities and no mismatch thus gives four non-reference
            // observations at a minBaseQual of 20: the two deleted bases and the match on either
            // side of them.
            const bool clash = (j == 0 && (it.prevClass & edge)) || (j == len - 1 && (it.nextClass & edge));
            visit(i0 + j, clash || bases[j] != ref[i0 + j]);
        }
    }
}

// The candidate offsets of a step walked with a cursor: the caller visits
// only the loci of `list` (closed by a sentinel) inside each block.
template <typename Visit>
void walkCandidates(const Read& read, Locus first, Locus end, const char* ref, int minBaseQual,
                    const std::vector<uint32_t>& list, const std::vector<int32_t>& prefix, Visit visit)
{
    // prefix[i] is the number of candidates before offset i, so equal values at both ends mean the
    // read covers none and can be skipped. With candidates at 3 and 7, a read over offsets 4 to 6
    // has 1 at both ends and is dropped; one over 5 to 8 has 1 and 2 and goes on.
    uint32_t lo = std::max(first, read.pos), hi = std::min(end, read.end);
    clipToFragment(&read, &lo, &hi);
    if (lo >= hi || prefix[lo - first] == prefix[hi - first])
        return;
    // The same count is the index of the first candidate at or after the read's start, so the walk
    // needs no search. In the example above, the read from 5 begins at entry 1, which is offset 7.
    size_t cursor = static_cast<size_t>(prefix[lo - first]);
    const int edge = CIGAR_CLASS_INS | CIGAR_CLASS_DEL | CIGAR_CLASS_SOFT;
    CigarBlockIter it;
    CigarBlockIter::init(read, it, first, end, CIGAR_CLASS_MATCH | CIGAR_CLASS_DEL);
    clipToFragment(&read, &it.windowStart, &it.windowEnd);
    const bool quals = !read.storedWithoutQuals();
    while (CigarBlockIter::next(read, it)) {
        if (it.refCursor <= it.blockRefStart)
            continue;
        const uint32_t b0 = it.blockRefStart - first, b1 = it.refCursor - first;
        // Neither loop checks the end of the list. The sentinel equals the window length, which no
        // block exceeds, so both stop there at the latest.
        while (list[cursor] < b0)
            ++cursor;
        for (; list[cursor] < b1; ++cursor) {
            const uint32_t i = list[cursor];
            const int j = static_cast<int>(i - b0);
            // An observation that fails the quality test is still visited, with counted false,
            // because the normal scoring takes coverage from it.
            if (it.opClass == CIGAR_CLASS_DEL) {
                visit(i, minBaseQual < kDeletionQual, true);
                continue;
            }
            const uint8_t q = read.quals()[it.blockReadStart + j];
            if (!quals || q <= minBaseQual) {
                visit(i, false, false);
                continue;
            }
            // This must stay the same rule as in walkBases, or the likelihoods would be summed
            // over other observations than the counts behind the allele fraction.
            const int len = static_cast<int>(b1 - b0);
            const bool clash = (j == 0 && (it.prevClass & edge)) || (j == len - 1 && (it.nextClass & edge));
            visit(i, true, clash || read.bases()[it.blockReadStart + j] != ref[i]);
        }
    }
}

}  // namespace

// One-tailed test on the table a, b over c, d: the observed table's probability plus the tail that
// leads away from the more probable tables. For 3, 0, 0, 3 the observed probability is 0.05; the
// walk with s = 1 meets tables of 0.45, so the other tail is taken, which is empty, and the result
// is 0.05.
double fisherExactOneTail(int32_t a, int32_t b, int32_t c, int32_t d)
{
    int64_t t[4] = {a, b, c, d};
    const int64_t total = t[0] + t[1] + t[2] + t[3];
    // Large tables are scaled down to a total of about 2000, rounding down. Counts 3000, 3000, 10,
    // 10 become 996, 996, 3, 3. The total is taken beforehand, so all four cells are scaled by the
    // same factor.
    if (total > 4000)
        for (int64_t& v : t)
            v = v * 2000 / total;
    int table[4] = {static_cast<int>(t[0]), static_cast<int>(t[1]), static_cast<int>(t[2]), static_cast<int>(t[3])};
    const double p0 = hypergeometricProbability(table);
    // The small relative margin lets tables that are equally probable count as such in spite of
    // rounding.
    const double limit = p0 + 1e-10 * p0;
    // Each step shifts one count between the diagonals, which keeps the row and column sums fixed,
    // and the walk ends when a cell would turn negative. risen tells that a table more probable
    // than the observed one was met on that side.
    auto walk = [&](int s, bool& risen) {
        double sum = 0;
        risen = false;
        for (int i = 1;; ++i) {
            const int w[4] = {table[0] - s * i, table[1] + s * i, table[2] + s * i, table[3] - s * i};
            if (w[0] < 0 || w[1] < 0 || w[2] < 0 || w[3] < 0)
                break;
            const double p = hypergeometricProbability(w);
            if (p <= limit)
                sum += p;
            else
                risen = true;
        }
        return sum;
    };
    bool risenA, risenB;
    const double sumA = walk(1, risenA), sumB = walk(-1, risenB);
    double p;
    // If neither side rises, the observed table is itself a most probable one and the smaller tail
    // is used.
    if (risenA)
        p = p0 + sumB;
    else if (risenB)
        p = p0 + sumA;
    else
        p = p0 + std::min(sumA, sumB);
    return std::min(1.0, p);
}

RAzizazuvizu::Engine::LocusHook RAzizazuvizu::Engine::locusHook = nullptr;
RAzizazuvizu::Engine::RegionHook RAzizazuvizu::Engine::regionHook = nullptr;
RAzizazuvizu::Engine::TrimmedHook RAzizazuvizu::Engine::trimmedHook = nullptr;
// The constructor copies this into the profile, so a change affects only engines built afterwards.
bool RAzizazuvizu::Engine::legacyBandMode = true;

// The engine copies the cosmic and pon readers, because each worker advances them to its own
// position. It owns these copies and the destructor deletes them.
RAzizazuvizu::Engine::Engine(EngineContext* context, RAzizazuvizu* algo)
    : VariantCallAlgo::Engine(context, algo), Param(algo->param), owner(algo), tumorSampleIndex(algo->tumorSampleIndex),
      normalSampleIndex(algo->normalSampleIndex), profile(50, 17.0, 1e-5)
{
    profile.bandPass = legacyBandMode;
    for (const VCFCache* c : algo->cosmicCaches)
        cosmic.push_back(new VCFCache(*c));
    for (const VCFCache* c : algo->ponCaches)
        pon.push_back(new VCFCache(*c));
}

// The area part is still open here only if a shard was left before closeAreaPart. Reads still held
// go back to the input set they came from.
RAzizazuvizu::Engine::~Engine()
{
    if (areaInfoPart)
        fclose(areaInfoPart);
    for (VCFCache* c : cosmic)
        delete c;
    for (VCFCache* c : pon)
        delete c;
    context->reads->recycle(reads_);
    context->reads->recycle(regionReads_);
}

// A read without a read group is not tumor, and scoreNormalCandidates takes what is not tumor as
// normal.
bool RAzizazuvizu::Engine::isTumor(const Read& read) const
{
    return read.readGroup && read.readGroup->sampleIndex == tumorSampleIndex;
}

void RAzizazuvizu::Engine::beginShard()
{
    VariantCallAlgo::Engine::beginShard();
    const Shard& shard = context->shard;
    readersStart_ = 0;
    const Interval* run = shard.regionSpan;
    profile.reset(run ? run->start : shard.start);
    // The margin gives the profile's smoothing real values on both sides of the shard, and is at
    // least as long as the lag of the test.
    const Locus margin = static_cast<Locus>(std::max(profile.kernelExtent(), 100));
    // The comparison avoids going below zero: with a margin of 150, a shard at 5000 starts its
    // track at 4850 and one at 60 starts at 0.
    trackStart = shard.start > margin ? shard.start - margin : 0;
    const Locus contigLength = context->contig ? context->contig->length : shard.end;
    spanStart = trackStart;
    // The sum is done in 64 bits so that it cannot wrap, then capped at the contig's end. With a
    // margin of 150, a shard ending at 3000 is tracked up to 3750, or up to 3200 on a contig of
    // that length.
    spanEnd = static_cast<Locus>(
        std::min<uint64_t>(static_cast<uint64_t>(shard.end) + margin + 600, std::max(contigLength, shard.end)));
    lastRegionStart = lastRegionEnd = shard.start;
    depthWindow.reset(trackStart, resample_read_len);
    for (VCFCache* c : cosmic)
        c->setContig(shard.contig);
    for (VCFCache* c : pon)
        c->setContig(shard.contig);
    if (!owner->areaInfoPath.empty()) {
        int fd = -1;
        areaInfoPartPath = tempfile(owner->areaInfoPath, 0, &fd);
        areaInfoPart = fd >= 0 ? fdopen(fd, "w") : nullptr;
        if (!areaInfoPart) {
            // When fdopen fails the descriptor stays open and still has to be closed by hand.
            if (fd >= 0)
                close(fd);
            throw std::runtime_error("Failed to open areainfo file");
        }
    }
}

// The first step also covers the margin before the shard and the last one the stretch after it, so
// that the pieces join without gaps. For a shard from 1000 to 3000 with a margin of 150 and steps
// of 1000, the pieces are 850 to 900, 900 to 1900, 1900 to 2900 and 2900 to 3750.
void RAzizazuvizu::Engine::exec(Locus from, Locus to)
{
    const Shard& shard = context->shard;
    const Locus a = from > kOncoTrackLag ? from - kOncoTrackLag : 0;
    const Locus b = to > kOncoTrackLag ? to - kOncoTrackLag : 0;
    if (from == shard.start && trackStart < a)
        detectActiveLoci(trackStart, a);
    detectActiveLoci(a, b);
    if (to == shard.end && b < spanEnd)
        detectActiveLoci(b, spanEnd);
    processRegions();
}

// Tests one window in stages that each look only at the loci the stage before let through: allele
// fraction, tumor likelihood, then evidence in the normal. A status of 0 means that no stage has
// rejected the locus. The later stages depend on the candidate lists and prefix counts of the
// earlier ones, so their order is fixed.
void RAzizazuvizu::Engine::detectActiveLoci(Locus first, Locus end)
{
    if (first >= end)
        return;
    static NamedTimer* const fetchRefTimer = findNamedTimer("fetch_ref");
    static NamedTimer* const fetchTimer = findNamedTimer("fetch");
    static NamedTimer* const calcTimer = findNamedTimer("calc");
    static NamedTimer* const trackerTimer = findNamedTimer("tracker");
    int got;
    {
        TimerScope scope(fetchRefTimer);
        if (refBases.size() < end - first)
            refBases.resize(end - first);
        got = fetchReferenceOrThrow(context->ref, algo->name, context->shard.contig, first, end, refBases.data());
    }
    // A reference that cannot be read ends the run; only past the contig's
    // end is there nothing to test.
    if (got == 0)
        return;
    // Near the contig's end fewer bases may come back than asked for; the window shrinks to them,
    // and so does everything sized from it below.
    end = first + static_cast<Locus>(got);
    refStart = first;
    refEnd = end;
    context->reads->recycle(reads_);
    {
        TimerScope scope(fetchTimer);
        context->reads->fetchReads(first, end, kOncoFetchMask, reads_);
    }
    const size_t n = end - first;
    // These arrays grow but do not shrink, so they may be longer than the window. Loops have to
    // run to n and not to their size.
    if (loci.size() < n) {
        loci.resize(n);
        status.resize(n);
        activity.resize(n);
        bands.resize(n);
        depths.resize(n);
    }
    // Clearing by memset requires OncoLocus to stay a plain struct for which zero bytes are a
    // valid start.
    std::memset(loci.data(), 0, n * sizeof(OncoLocus));
    std::fill_n(status.begin(), n, 0);
    std::fill_n(activity.begin(), n, 0.0);
    std::fill_n(bands.begin(), n, 0);
    // Without reads the stages are skipped and activity stays 0 even though status is 0 too, so
    // status alone does not make a locus active.
    if (!reads_.empty()) {
        TimerScope scope(calcTimer);
        countTumorBases(first, end);
        markTumorCandidates(first, end);
        scoreTumorCandidates(first, end);
        filterByTumorLod();
        if (!ignore_normal_lod_loc) {
            scoreNormalCandidates(first, end);
            filterByNormal();
        }
        setActivity(first, end);
    }
    for (size_t i = 0; i < n; ++i)
        depths[i] = loci[i].depth;
    // Has to follow setActivity, which would overwrite the marks, and precede profile.add, which
    // consumes them.
    markGivenAlleles(first, end);
    if (!owner->unit.debugLoci().empty())
        traceActiveLoci(first, end);
    if (locusHook)
        locusHook(*this, first, end);
    TimerScope scope(trackerTimer);
    profile.add(first, end, activity.data(), bands.data());
    depthWindow.store(first, end, depths.data());
    context->reads->recycle(reads_);
}

void RAzizazuvizu::Engine::traceActiveLoci(Locus first, Locus end)
{
    const char* contig = context->shard.contig;
    // One query for the whole window spares the test of each locus when nothing in it is traced.
    if (!(owner->unit.isDebugLocus(Interval{contig, first, end}) & 0xc0))
        return;
    bool any = false;
    for (Locus p = first; p < end; ++p)
        if (owner->unit.isDebugLocus(Interval{contig, p, p + 1})) {
            loci[p - first].flags |= kDebugLocus;
            any = true;
        }
    if (!any)
        return;
    // The lock is shared by the workers and held to the end, so the lines of one window are not
    // mixed with those of another.
    std::lock_guard<std::mutex> lock(owner->unit.debugLock);
    const char* ref = refBases.data();
    for (const Read* read : reads_) {
        const bool tumor = isTumor(*read);
        // Each base above min_base_qual that the read puts on a traced
        // locus: R for the reference, X for a non-reference observation.
        std::string seen;
        walkBases(
            *read, first, end, ref, min_base_qual,
            [&](uint32_t i, bool nonRef) {
                if (loci[i].flags & kDebugLocus)
                    seen += " " + std::to_string(first + i + 1) + (nonRef ? "X" : "R");
            },
            [](uint32_t) {});
        if (!seen.empty())
            fprintf(stderr, "ACTIVE read %s %s mapq %d%s%s\n", read->name, tumor ? "tumor" : "normal", read->mapq,
                    tumor && read->mapq < active_min_map_qual ? " (below active_min_map_qual)" : "", seen.c_str());
    }
    for (Locus p = first; p < end; ++p) {
        const OncoLocus& l = loci[p - first];
        if (!(l.flags & kDebugLocus))
            continue;
        fprintf(stderr,
                "ACTIVE locus %s:%u ref %c tumor ref %d alt %d af %.4f lod %.3f normal ref %d alt %d lod %.3f%s "
                "depth %d status %d%s\n",
                contig, p + 1, ref[p - first], l.tumorRefCount, l.tumorAltCount, l.tumorAlleleFraction, l.tumorLod,
                l.normalRefCount, l.normalAltCount, l.normalLod, (l.flags & kNormalCovered) ? " covered" : "", l.depth,
                status[p - first], status[p - first] == 0 ? " active" : "");
    }
}

// Depth takes each matched or deleted base of a usable tumor read, while the two counts need a
// quality above the minimum. Depth can therefore exceed their sum.
void RAzizazuvizu::Engine::countTumorBases(Locus first, Locus end)
{
    const char* ref = refBases.data();
    for (const Read* read : reads_) {
        if (read->mapq < active_min_map_qual || !isTumor(*read))
            continue;
        walkBases(
            *read, first, end, ref, min_base_qual,
            [&](uint32_t i, bool nonRef) {
                if (nonRef)
                    ++loci[i].tumorAltCount;
                else
                    ++loci[i].tumorRefCount;
            },
            [&](uint32_t i) { ++loci[i].depth; });
    }
}

void RAzizazuvizu::Engine::markTumorCandidates(Locus first, Locus end)
{
    const uint32_t n = end - first;
    candidates1_.clear();
    prefix1_.assign(n + 1, 0);
    for (uint32_t i = 0; i < n; ++i) {
        OncoLocus& l = loci[i];
        const int covered = l.tumorRefCount + l.tumorAltCount;
        // Checked before coverage, so a locus whose reference base has no code from 0 to 3 is
        // rejected however many reads cover it.
        if (baseCode(refBases[i]) > 3) {
            status[i] = LOCUS_BAD_REFERENCE;
        } else if (covered == 0) {
            status[i] = LOCUS_NO_COVERAGE;
        } else {
            // Coverage is above zero in this branch. With 95 reference and 5 other observations
            // the fraction is 0.05; a fraction equal to the minimum is kept.
            l.tumorAlleleFraction = static_cast<double>(l.tumorAltCount) / covered;
            if (l.tumorAlleleFraction < min_tumor_allele_frac)
                status[i] = LOCUS_LOW_FRACTION;
            else
                candidates1_.push_back(i);
        }
        prefix1_[i + 1] = prefix1_[i] + (status[i] == 0);
    }
    // The sentinel ends the walk in walkCandidates. It also means that a list of size 1 holds no
    // candidate.
    candidates1_.push_back(n);
}

// Compares a variant at the observed allele fraction with pure sequencing error. At f = 0.1 one
// non-reference base adds about 3.08 to the difference and each reference base takes off about
// 0.046, so one in ten reads gives a LOD of about 2.67. The reads must be filtered as in
// countTumorBases, where f comes from.
void RAzizazuvizu::Engine::scoreTumorCandidates(Locus first, Locus end)
{
    if (candidates1_.size() == 1)
        return;
    const OncoErrorModel& m = errorModel();
    const char* ref = refBases.data();
    for (const Read* read : reads_) {
        if (read->mapq < active_min_map_qual || !isTumor(*read))
            continue;
        walkCandidates(*read, first, end, ref, min_base_qual, candidates1_, prefix1_,
                       [&](uint32_t i, bool counted, bool nonRef) {
                           if (!counted)
                               return;
                           OncoLocus& l = loci[i];
                           const double f = l.tumorAlleleFraction;
                           if (nonRef) {
                               l.tumorLikelihoodAlt += std::log10(f * m.P1 + (1 - f) * m.P3);
                               l.tumorLikelihoodRef += m.Le;
                           } else {
                               l.tumorLikelihoodAlt += std::log10(f * m.Pe + (1 - f) * m.P1);
                               l.tumorLikelihoodRef += m.L0;
                           }
                       });
    }
}

void RAzizazuvizu::Engine::filterByTumorLod()
{
    const uint32_t n = candidates1_.back();
    candidates2_.clear();
    for (size_t c = 0; c + 1 < candidates1_.size(); ++c) {
        const uint32_t i = candidates1_[c];
        if (status[i] != 0)
            continue;
        OncoLocus& l = loci[i];
        l.tumorLod = l.tumorLikelihoodAlt - l.tumorLikelihoodRef;
        // The comparison is strict, so a LOD equal to the minimum is rejected.
        if (l.tumorLod > min_init_tumor_lod)
            candidates2_.push_back(i);
        else
            status[i] = LOCUS_LOW_TUMOR_LOD;
    }
    candidates2_.push_back(n);
    // Rebuilt only after the loop has set the new rejections; otherwise the counts would not match
    // candidates2_ and walkCandidates would start at wrong entries.
    prefix2_.assign(n + 1, 0);
    for (uint32_t i = 0; i < n; ++i)
        prefix2_[i + 1] = prefix2_[i] + (status[i] == 0);
}

// Takes the reads that are not tumor, with no minimum mapping quality as the tumor side has.
void RAzizazuvizu::Engine::scoreNormalCandidates(Locus first, Locus end)
{
    if (candidates2_.size() == 1)
        return;
    const OncoErrorModel& m = errorModel();
    const char* ref = refBases.data();
    for (const Read* read : reads_) {
        if (isTumor(*read))
            continue;
        walkCandidates(*read, first, end, ref, min_base_qual, candidates2_, prefix2_,
                       [&](uint32_t i, bool counted, bool nonRef) {
                           OncoLocus& l = loci[i];
                           // Coverage and depth are recorded before the quality test, so even a
                           // weak base marks the locus as covered. Normal reads add to the depth
                           // at the remaining candidates only; elsewhere it is that of the tumor.
                           l.flags |= kNormalCovered;
                           ++l.depth;
                           if (!counted)
                               return;
                           // A reference base raises the normal LOD by about 0.30 and a
                           // non-reference one lowers it by about 3.30, so one such base outweighs
                           // ten reference bases.
                           if (nonRef) {
                               l.normalLikelihoodRef += m.Le;
                               l.normalLikelihoodHet += m.Lh2;
                               ++l.normalAltCount;
                           } else {
                               l.normalLikelihoodRef += m.L0;
                               l.normalLikelihoodHet += m.Lh;
                               ++l.normalRefCount;
                           }
                       });
    }
}

void RAzizazuvizu::Engine::filterByNormal()
{
    const bool haveNormal = !owner->normalSample.empty();
    // Outside the open range from 0 to 1 the test is not run and p stays 0. A threshold of 0 or
    // less is then reached in every case, leaving the decision to the alternate count, while one
    // of 1 or more is never reached, leaving it to the LOD.
    const bool fisher = max_fisher_pv_active > 0 && max_fisher_pv_active < 1;
    for (size_t c = 0; c + 1 < candidates2_.size(); ++c) {
        const uint32_t i = candidates2_[c];
        if (status[i] != 0)
            continue;
        OncoLocus& l = loci[i];
        l.normalLod = l.normalLikelihoodRef - l.normalLikelihoodHet;
        const double p =
            fisher ? fisherExactOneTail(l.tumorRefCount, l.normalRefCount, l.tumorAltCount, l.normalAltCount) : 0.0;
        // A high p means that the alternate share in the normal does not stand out from the
        // tumor's, which speaks against a somatic event.
        const bool evidence = l.normalLod <= min_noramlLOD_active ||
                              (l.normalAltCount >= max_normalAlt_active && p >= max_fisher_pv_active);
        // A locus without normal reads has a LOD of 0, which could fall under the threshold by
        // itself, so the rejection requires both a normal sample and coverage.
        if (evidence && haveNormal && (l.flags & kNormalCovered))
            status[i] = LOCUS_NORMAL_EVIDENCE;
    }
}

// Only the shard's interval entry and the entries before it on its contig
// count; loci of later entries wait for their own shards.
void RAzizazuvizu::Engine::setActivity(Locus first, Locus end)
{
    // run points into an array of entries, with index entries before it, so the loop walks
    // backwards no further than its start. For a window from 1000 to 2000, a shard entry of 1500
    // to 1800 and an earlier one of 900 to 1100, activity is set in 1000 to 1100 and 1500 to 1800
    // and stays 0 elsewhere.
    const Interval* run = context->shard.regionSpan;
    const int index = context->shard.regionIndex;
    const size_t n = end - first;
    if (!run) {
        for (size_t i = 0; i < n; ++i)
            activity[i] = status[i] == 0 ? 1.0 : 0.0;
        return;
    }
    for (int k = 0; k <= index; ++k) {
        const Interval& iv = *(run - k);
        if (k > 0 && !sameContigName(iv.contig, run->contig))
            break;
        // Stopping here relies on the entries being sorted: if this one ends before the window,
        // those before it do too.
        if (iv.end <= first)
            break;
        const Locus lo = std::max(first, iv.start), hi = std::min(end, iv.end);
        for (Locus p = lo; p < hi; ++p)
            activity[p - first] = status[p - first] == 0 ? 1.0 : 0.0;
    }
}

void RAzizazuvizu::Engine::markGivenAlleles(Locus first, Locus end)
{
    if (!given)
        return;
    // The lower bound stays at the start of the shard's span while the upper one moves on with
    // each window.
    given->advance(spanStart, end);
    givenLines_.clear();
    given->fetch(first, end, givenLines_);
    for (const VCFLine* line : givenLines_) {
        // The position is used as an index into the window, so a line that starts outside it must
        // be passed over.
        if (line->pos < first || line->pos >= end)
            continue;
        const char* filter = line->getFilter();
        if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0)
            continue;
        // A given allele makes its locus active whatever the reads say, also where the test
        // rejected it or had no reads.
        activity[line->pos - first] = 1.0;
        bands[line->pos - first] = 0;
    }
}

void RAzizazuvizu::Engine::closeAreaPart()
{
    if (!areaInfoPart)
        return;
    FILE* f = areaInfoPart;
    // The member is cleared first, so that the destructor does not close the file again if this
    // method throws.
    areaInfoPart = nullptr;
    // The first error number is kept, since a later call may change errno. ferror also catches a
    // row write that failed earlier in the shard, and when no number is known the message falls
    // back on EIO.
    int err = fflush(f) != 0 ? errno : 0;
    bool failed = err != 0 || ferror(f);
    if (fclose(f) != 0 && !err) {
        err = errno;
        failed = true;
    }
    if (failed)
        THROW_ERROR(std::runtime_error, "%s: Failed to close file %s: %s\n", algo->name.c_str(),
                    redactSecrets(areaInfoPartPath).c_str(), strerror(err ? err : EIO));
}

Algo::Result* RAzizazuvizu::Engine::endShard()
{
    const Shard& shard = context->shard;
    // Closing the profile lets it finalise its last regions, which processRegions then handles.
    // The area part is closed after that, as those regions may still add rows to it.
    profile.close(shard.regionSpan ? shard.regionSpan->end : shard.end);
    processRegions();
    closeAreaPart();
    // Held by a unique_ptr so that it is freed if the base class throws while closing its part;
    // the caller takes ownership on return. areaPath is empty when no area table was asked for.
    std::unique_ptr<Result> r(new Result);
    r->areaPath = areaInfoPartPath;
    areaInfoPartPath.clear();
    r->vcf = static_cast<VariantCallAlgo::Result*>(VariantCallAlgo::Engine::endShard());
    return r.release();
}
