/*
 * Measures how well a targeted capture worked, from reads handed over one at a time. handleRead
 * sorts a read's aligned bases into on, near and off bait, applies the read-level exclusions and
 * leaves the match blocks for countBases, which adds per-position depths for the targets. The
 * depth maps are keyed by the address of a target entry, so objects to be merged must share one
 * target map. Reads need to arrive in position order within a contig, because the interval cursors
 * move forward until the contig changes or reset runs. Merge comes first, then one call of
 * finalize, which turns counts into ratios.
 */
#include "algo/metrics/targetmetric.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <typeinfo>

#include "base/env.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/reads/read.h"

namespace {

// The largest int16_t value, at which depths stop growing instead of wrapping to negative.
const int32 depthMax = 32767;
// Depth cutoffs in the order of PCT_TARGET_BASES: entry k there belongs to thresholds[k].
const int32 thresholds[8] = {1, 2, 10, 20, 30, 40, 50, 100};

inline void bump(int16_t& d)
{
    if (d < depthMax)
        ++d;
}

// The depth vector of `target` in `map`, made zero-filled at first use.
std::vector<int16_t>& depthsOf(DepthMap& map, const IntervalEntry* target)
{
    // The lookup creates a missing entry, so calling this marks the target as present in the map.
    // Callers therefore wait until they have a base to count.
    std::vector<int16_t>& v = map[target];
    if (v.empty())
        v.assign(target->end - target->start, 0);
    return v;
}

// Adds position by position and saturates at depthMax. The sum is formed as int, so 30000 + 5000
// gives 35000 and is stored as 32767 without overflowing on the way.
void addDepths(DepthMap& into, const DepthMap& from)
{
    for (const auto& e : from) {
        std::vector<int16_t>& mine = into[e.first];
        if (mine.empty())
            mine.assign(e.second.size(), 0);
        // Different lengths under the same target key mean the two maps do not describe the same
        // interval, so adding by index would be meaningless.
        if (mine.size() != e.second.size())
            throw std::runtime_error("depth_ref.size() != size");
        for (size_t k = 0; k < mine.size(); ++k)
            mine[k] = static_cast<int16_t>(std::min<int32>(mine[k] + e.second[k], depthMax));
    }
}

}  // namespace

double BaitDesign::gcOf(const std::string& contig, size_t index) const
{
    auto it = gc.find(contig);
    // An unknown contig or index counts as half GC, which gcDropout puts in bin 50.
    if (it == gc.end() || index >= it->second.size())
        return 0.5;
    return it->second[index];
}

// Collects the intervals that, widened by w on both sides, share at least one base with [a, b).
// The cursor permanently skips intervals ending before a, so a later call with a smaller a would
// miss them; the intervals must be sorted. The signed casts let start - w drop below zero near the
// contig's beginning.
void collectOverlaps(int32 a, int32 b, const std::vector<IntervalEntry>& intervals, int32& cursor, int32 w,
                     std::vector<const IntervalEntry*>& out)
{
    out.clear();
    int32 n = static_cast<int32>(intervals.size());
    int32 i = cursor;
    while (i < n && static_cast<int32>(intervals[i].end) + w < a)
        cursor = ++i;
    for (; i < n; ++i) {
        int32 s = static_cast<int32>(intervals[i].start) - w;
        int32 e = static_cast<int32>(intervals[i].end) + w;
        // Half-open ranges that merely touch do not overlap: with a = 100, b = 200 and w = 0, an
        // interval starting at 200 is left out, since 200 < 200 is false.
        if (std::max(a, s) < std::min(e, b))
            out.push_back(&intervals[i]);
        else if (s > b)
            break;
    }
}

// Counts the read's reference positions, matches and deletions, from the mate's start onward, for
// the read that starts first. A read covering 100 to 200 in one match block with its mate at 150
// yields 50. It relies on the mate start alone and does not look at where the mate ends.
int64 mateOverlapBases(const Read& read)
{
    if (!(read.flag & BAM_FPAIRED) || (read.flag & BAM_FMUNMAP))
        return 0;
    // A mate on another contig covers none of the read's positions.
    if (read.mtid != read.tid)
        return 0;
    Locus mateStart = static_cast<Locus>(read.mpos);
    // When both mates start at the same position, read one returns 0 and the other read carries
    // the overlap, so the shared bases are not removed from both.
    if (read.mpos < 0 || read.pos > mateStart || (read.pos == mateStart && (read.flag & BAM_FREAD1)))
        return 0;
    int64 sum = 0;
    CigarBlockIter it;
    CigarBlockIter::init(read, it, read.pos, read.end, CIGAR_CLASS_MATCH | CIGAR_CLASS_INS | CIGAR_CLASS_DEL);
    while (CigarBlockIter::next(read, it)) {
        if (it.refCursor < mateStart)
            continue;
        if (it.opClass == CIGAR_CLASS_MATCH)
            sum += static_cast<int64>(it.refCursor) - std::max(it.blockRefStart, mateStart);
        else if (it.opClass == CIGAR_CLASS_DEL)
            sum += it.refCursor - it.blockRefStart;
    }
    if (sum < 0)
        fprintf(stderr, "Error in counting overlapping bases!\n");
    return sum;
}

// The histograms get coverage_cap + 1 rows so that the cap itself is a valid index. The design,
// target and bait maps are kept as pointers and must outlive this object.
TargetMetric::TargetMetric(const HsMetricParam* param, const BaitDesign* design, const TargetMap* targets,
                           size_t targetCount, const TargetMap* baits, size_t baitCount)
    : baseqHistogram(static_cast<size_t>(param->coverage_cap) + 1, 0),
      depthHistogram(static_cast<size_t>(param->coverage_cap) + 1, 0), param(param), design(design), targets(targets),
      targetCount(targetCount), baits(baits), baitCount(baitCount)
{}

// Runs a read through the filters in a fixed order. Each early return decides which totals the
// read still enters: a duplicate counts toward aligned and bait bases but not toward depth, for
// example.
void TargetMetric::handleRead(const BAMRead& read, const RefWindow& ref)
{
    (void)ref;
    uint16_t flag = read.flag;
    if (flag & BAM_FSECONDARY)
        return;
    bool supplementary = flag & BAM_FSUPPLEMENTARY;
    bool duplicate = flag & BAM_FDUP;
    if (!supplementary) {
        ++TOTAL_READS;
        if (!(flag & BAM_FQCFAIL)) {
            ++PF_READS;
            pfBases += read.length;
            if (!duplicate)
                ++PF_UNIQUE_READS;
        }
    }
    // Read totals are already taken at this point; unmapped and failed reads have nothing to add
    // to the base counts.
    if (flag & (BAM_FUNMAP | BAM_FQCFAIL))
        return;

    const char* name = read.contigName();
    // Names are compared as pointers. On a change the interval lists are looked up again and both
    // cursors restart at 0, as positions start over on a new contig.
    if (name != contig) {
        contig = name;
        contigTargets = contigBaits = nullptr;
        targetCursor = baitCursor = 0;
        if (name) {
            auto t = targets->find(name);
            if (t != targets->end() && !t->second.empty())
                contigTargets = &t->second;
            auto b = baits->find(name);
            if (b != baits->end() && !b->second.empty())
                contigBaits = &b->second;
        }
    }
    int32 a = static_cast<int32>(read.pos), b = static_cast<int32>(read.end);
    T.clear();
    B.clear();
    if (contigTargets)
        collectOverlaps(a, b, *contigTargets, targetCursor, 0, T);
    if (contigBaits)
        collectOverlaps(a, b, *contigBaits, baitCursor, param->nearDistance, B);

    // Counting read one of a pair with both ends mapped, and skipping supplementary records, keeps
    // a pair from being counted twice. B includes baits within nearDistance, so a near miss also
    // selects the pair.
    if (!supplementary &&
        (flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP | BAM_FREAD1)) == (BAM_FPAIRED | BAM_FREAD1) && !B.empty()) {
        ++selectedPairs;
        if (!duplicate)
            ++selectedUniquePairs;
    }

    // The match blocks are kept in a member because countBases walks the same list later.
    blocks.clear();
    int64 aligned = 0;
    CigarBlockIter it;
    CigarBlockIter::init(read, it, read.pos, read.end, CIGAR_CLASS_MATCH);
    while (CigarBlockIter::next(read, it)) {
        if (it.refCursor <= it.blockRefStart)
            continue;
        blocks.push_back(Block{it.blockRefStart, it.refCursor, it.blockReadStart});
        aligned += it.refCursor - it.blockRefStart;
    }
    // Duplicates are included here, and finalize uses this sum as the denominator of the exclusion
    // fractions.
    PF_BASES_ALIGNED += aligned;
    if (duplicate)
        excDupe += static_cast<double>(aligned);
    else
        PF_UQ_BASES_ALIGNED += aligned;

    if (B.empty()) {
        OFF_BAIT_BASES += aligned;
    } else {
        // Bases inside a bait are on bait, and the rest of the read is near bait. With 100 aligned
        // bases of which 60 lie in a bait, 60 go to on and 40 to near; a read that just comes
        // within nearDistance puts its full 100 in near.
        int64 on = 0;
        for (const IntervalEntry* bait : B) {
            if (bait->end <= read.pos)
                continue;
            if (bait->start >= read.end)
                break;
            for (const Block& k : blocks) {
                Locus lo = std::max(k.start, bait->start), hi = std::min(k.end, bait->end);
                if (hi > lo)
                    on += hi - lo;
            }
        }
        ON_BAIT_BASES += on;
        NEAR_BAIT_BASES += aligned - on;
    }
    if (duplicate)
        return;
    if (!supplementary)
        ++PF_UQ_READS_ALIGNED;
    // Reads of low mapping quality have already entered the bait totals; from here on they are
    // kept out of the depths.
    if (read.mapq < param->min_map_qual) {
        excMapq += static_cast<double>(aligned);
        return;
    }
    // Clipping moves the counting limit back from the read's end by the overlap: end 200 with 50
    // overlapping bases stops at 150. The mate then supplies the depth there. If the limit falls
    // to the read's start, nothing is left to count.
    Locus countEnd = read.end;
    if (param->clip_overlapping_reads) {
        int64 v = mateOverlapBases(read);
        excOverlap += static_cast<double>(v);
        if (v > 0 && read.mpos >= static_cast<int32>(read.pos))
            countEnd = static_cast<Locus>(std::max<int64>(static_cast<int64>(read.end) - v, 0));
    }
    if (countEnd <= read.pos)
        return;
    countBases(read, countEnd);
}

// Assigns the bases before countEnd to target positions, using the blocks and the target list T
// that handleRead has just filled for this same read.
void TargetMetric::countBases(const Read& read, Locus countEnd)
{
    const uint8_t* quals = read.quals();
    if (!quals)
        return;
    // A read stored without qualities, masked to quality 0, falls under the
    // base-quality exclusion instead of counting as Q255 depth.
    const uint8_t mask = read.storedWithoutQuals() ? 0 : 0xFF;
    // True for a paired read whose mate is mapped.
    bool fromPair = (read.flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED;
    int32 minBaseQual = param->min_base_qual;
    int32 cap = param->coverage_cap;
    // The depth vectors of the read's targets, looked up at a target's first
    // counted base.
    const IntervalEntry* current = nullptr;
    std::vector<int16_t>* hq = nullptr;
    std::vector<int16_t>* raw = nullptr;
    size_t k = 0;
    for (const Block& block : blocks) {
        Locus end = std::min(block.end, countEnd);
        for (Locus p = block.start; p < end; ++p) {
            // The offset into the block converts a reference position to an index into the
            // qualities, since a match block advances both at the same rate.
            int32 q = quals[block.readStart + static_cast<int32>(p - block.start)] & mask;
            // This test precedes the target lookup, so a base of quality 2 or less outside the
            // targets is booked under excBaseq and not under excOffTarget.
            if (q <= 2) {
                excBaseq += 1;
                continue;
            }
            // Positions rise through the read and the targets are disjoint
            // and sorted: at most one contains p.
            while (k < T.size() && T[k]->end <= p)
                ++k;
            if (k == T.size() || T[k]->start > p) {
                excOffTarget += 1;
                continue;
            }
            const IntervalEntry* t = T[k];
            if (t != current) {
                current = t;
                // Cleared so that the new target gets an hqDepth entry at its first base that
                // passes minBaseQual. A target without such a base stays absent from that map,
                // which coverageStats reads as uncovered.
                hq = nullptr;
                raw = &depthsOf(rawDepth, t);
            }
            size_t index = p - t->start;
            // A base with quality from 3 up to just below the minimum is excluded from hqDepth,
            // yet still enters the raw depth and the quality histogram below.
            if (q < minBaseQual) {
                excBaseq += 1;
            } else {
                ++ON_TARGET_BASES;
                if (fromPair)
                    ++onTargetFromPairBases;
                if (!hq)
                    hq = &depthsOf(hqDepth, t);
                bump((*hq)[index]);
            }
            bump((*raw)[index]);
            // A quality above the cap has no histogram row.
            if (q <= cap)
                ++baseqHistogram[static_cast<size_t>(q)];
        }
    }
}

// Adds the raw counts of another object, which must be a TargetMetric or the cast throws
// std::bad_cast. Ratios and depthHistogram are left alone because finalize derives them, so both
// sides must still be unfinalized.
void TargetMetric::merge(const ReadMetrics& other)
{
    const TargetMetric& o = dynamic_cast<const TargetMetric&>(other);
    TOTAL_READS += o.TOTAL_READS;
    PF_READS += o.PF_READS;
    pfBases += o.pfBases;
    PF_UNIQUE_READS += o.PF_UNIQUE_READS;
    selectedPairs += o.selectedPairs;
    selectedUniquePairs += o.selectedUniquePairs;
    PF_UQ_READS_ALIGNED += o.PF_UQ_READS_ALIGNED;
    PF_UQ_BASES_ALIGNED += o.PF_UQ_BASES_ALIGNED;
    ON_BAIT_BASES += o.ON_BAIT_BASES;
    NEAR_BAIT_BASES += o.NEAR_BAIT_BASES;
    OFF_BAIT_BASES += o.OFF_BAIT_BASES;
    ON_TARGET_BASES += o.ON_TARGET_BASES;
    onTargetFromPairBases += o.onTargetFromPairBases;
    PF_BASES_ALIGNED += o.PF_BASES_ALIGNED;
    excDupe += o.excDupe;
    excMapq += o.excMapq;
    excBaseq += o.excBaseq;
    excOverlap += o.excOverlap;
    excOffTarget += o.excOffTarget;
    addDepths(hqDepth, o.hqDepth);
    addDepths(rawDepth, o.rawDepth);
    for (size_t k = 0; k < baseqHistogram.size() && k < o.baseqHistogram.size(); ++k)
        baseqHistogram[k] += o.baseqHistogram[k];
}

// Returns to the empty state while keeping the histograms' sizes, since countBases indexes them
// without growing them.
void TargetMetric::reset()
{
    TOTAL_READS = PF_READS = pfBases = PF_UNIQUE_READS = selectedPairs = selectedUniquePairs = 0;
    PF_UQ_READS_ALIGNED = PF_UQ_BASES_ALIGNED = ON_BAIT_BASES = NEAR_BAIT_BASES = OFF_BAIT_BASES = 0;
    ON_TARGET_BASES = onTargetFromPairBases = PF_BASES_ALIGNED = 0;
    excDupe = excMapq = excBaseq = excOverlap = excOffTarget = 0;
    hqDepth.clear();
    rawDepth.clear();
    std::fill(baseqHistogram.begin(), baseqHistogram.end(), 0);
    std::fill(depthHistogram.begin(), depthHistogram.end(), 0);
    // The next reads may begin earlier on the same contig. Zero cursors and a null contig force a
    // new lookup, so no interval is skipped.
    targetCursor = baitCursor = 0;
    contig = nullptr;
    contigTargets = contigBaits = nullptr;
    PCT_PF_READS = PCT_PF_UQ_READS = PCT_PF_UQ_READS_ALIGNED = PCT_SELECTED_BASES = PCT_OFF_BAIT = 0;
    ON_BAIT_VS_SELECTED = MEAN_BAIT_COVERAGE = FOLD_ENRICHMENT = MEAN_TARGET_COVERAGE = 0;
    ZERO_CVG_TARGETS_PCT = FOLD_80_BASE_PENALTY = AT_DROPOUT = GC_DROPOUT = 0;
    std::fill(std::begin(PCT_TARGET_BASES), std::end(PCT_TARGET_BASES), 0);
}

// Estimates memory use: two bytes per stored depth plus a flat 64 per map entry, on top of the
// object and its histograms.
int64 TargetMetric::size() const
{
    int64 bytes = sizeof(*this) + static_cast<int64>((baseqHistogram.size() + depthHistogram.size()) * sizeof(int64));
    for (const DepthMap* m : {&hqDepth, &rawDepth}) {
        for (const auto& e : *m)
            bytes += static_cast<int64>(e.second.size() * sizeof(int16_t) + 64);
    }
    return bytes;
}

// Must run once, after merging: it divides the exclusion counts in place and adds to
// depthHistogram and the dropout sums, so a second call would change the results. Without reads
// the ratios keep their zeros.
void TargetMetric::finalize()
{
    if (TOTAL_READS == 0)
        return;
    double total = static_cast<double>(TOTAL_READS);
    PCT_PF_READS = PF_READS / total;
    PCT_PF_UQ_READS = PF_UNIQUE_READS / total;
    if (PF_UNIQUE_READS > 0)
        PCT_PF_UQ_READS_ALIGNED = static_cast<double>(PF_UQ_READS_ALIGNED) / PF_UNIQUE_READS;

    int64 selected = ON_BAIT_BASES + NEAR_BAIT_BASES;
    int64 all = selected + OFF_BAIT_BASES;
    if (all > 0) {
        PCT_SELECTED_BASES = static_cast<double>(selected) / all;
        PCT_OFF_BAIT = static_cast<double>(OFF_BAIT_BASES) / all;
    }
    if (selected > 0)
        ON_BAIT_VS_SELECTED = static_cast<double>(ON_BAIT_BASES) / selected;
    // Enrichment compares the share of bases on bait with the baits' share of the genome: half the
    // bases on baits that span 1% of the genome gives 0.5 / 0.01 = 50.
    if (design->BAIT_TERRITORY > 0) {
        MEAN_BAIT_COVERAGE = static_cast<double>(ON_BAIT_BASES) / design->BAIT_TERRITORY;
        if (design->GENOME_SIZE > 0 && all > 0)
            FOLD_ENRICHMENT = (static_cast<double>(ON_BAIT_BASES) / all) /
                              (static_cast<double>(design->BAIT_TERRITORY) / design->GENOME_SIZE);
    }
    if (envSet(kEnvTargetMetricDebugDump))
        dumpDepths();
    if (PF_BASES_ALIGNED > 0) {
        double n = static_cast<double>(PF_BASES_ALIGNED);
        // From here the exclusion fields hold fractions of the aligned bases instead of base
        // counts.
        excDupe /= n;
        excMapq /= n;
        excBaseq /= n;
        excOverlap /= n;
        excOffTarget /= n;
    }
    coverageStats();
    gcDropout();
}

void TargetMetric::dumpDepths() const
{
    for (const auto& c : *targets) {
        for (const IntervalEntry& t : c.second) {
            auto it = hqDepth.find(&t);
            if (it == hqDepth.end())
                continue;
            int32 sum = 0;
            // Adding as unsigned makes a very large total wrap instead of causing signed overflow.
            for (int16_t d : it->second)
                sum = static_cast<int32>(static_cast<uint32_t>(sum) + static_cast<uint32_t>(d));
            if (sum <= 0)
                continue;
            // The start is printed 1-based and inclusive: a target stored as [99, 102) appears as
            // 100-102.
            fprintf(stderr, "%s:%u-%u:%d:", t.contig ? t.contig : c.first.c_str(), t.start + 1, t.end, sum);
            for (size_t k = 0; k < it->second.size(); ++k)
                fprintf(stderr, k ? ", %d" : "%d", it->second[k]);
            fputc('\n', stderr);
            fflush(stderr);
        }
    }
}

// Derives mean coverage, the fold-80 penalty, the share of uncovered targets and the shares of
// bases at the eight cutoffs from the hqDepth vectors.
void TargetMetric::coverageStats()
{
    // Uncapped depth histogram over covered targets, grown on demand; the member depthHistogram
    // folds depths above the cap into its last row instead.
    std::vector<int64> full(1024, 0);
    int64 territory = 0, covered = 0, depthSum = 0, atThreshold[8] = {};
    int32 targetsSeen = 0, zero = 0;
    int32 cap = param->coverage_cap;
    for (const auto& c : *targets) {
        for (const IntervalEntry& t : c.second) {
            int64 length = static_cast<int64>(t.end) - t.start;
            territory += length;
            ++targetsSeen;
            auto it = hqDepth.find(&t);
            bool isCovered = false;
            if (it != hqDepth.end())
                isCovered = std::any_of(it->second.begin(), it->second.end(), [](int16_t d) { return d > 0; });
            // An uncovered target adds its length to row 0 of depthHistogram but nothing to full,
            // so it has no part in finding the 20% point below.
            if (!isCovered) {
                ++zero;
                depthHistogram[0] += length;
                continue;
            }
            covered += length;
            for (int16_t d16 : it->second) {
                int32 d = d16;
                if (static_cast<size_t>(d) >= full.size())
                    full.resize(static_cast<size_t>(d) + 1, 0);
                ++full[static_cast<size_t>(d)];
                ++depthHistogram[static_cast<size_t>(std::min(d, cap))];
                depthSum += d;
                // The cutoffs are cumulative: a depth of 25 counts for 1, 2, 10 and 20.
                for (int k = 0; k < 8; ++k)
                    atThreshold[k] += d >= thresholds[k];
            }
        }
    }
    if (covered > 0)
        MEAN_TARGET_COVERAGE = static_cast<double>(depthSum) / design->TARGET_TERRITORY;
    int64 h = 0;
    for (int64 v : full)
        h += v;
    // Finds the smallest depth i at which a fifth of the covered targets' bases have depth i or
    // less. With 1000 bases the limit is 200; if the count reaches it at depth 25 and the mean is
    // 50, the penalty is 2. When depth 0 alone reaches the limit, the penalty stays 0, which also
    // avoids dividing by zero.
    int64 limit = std::max<int64>(0, static_cast<int64>(std::floor(0.2 * static_cast<double>(h))));
    if (full[0] < limit) {
        int64 running = full[0];
        for (size_t i = 1; i < full.size(); ++i) {
            running += full[i];
            if (running >= limit) {
                FOLD_80_BASE_PENALTY = MEAN_TARGET_COVERAGE / static_cast<double>(i);
                break;
            }
        }
    }
    if (targetCount > 0)
        ZERO_CVG_TARGETS_PCT = static_cast<double>(zero) / targetsSeen;
    if (territory != 0) {
        for (int k = 0; k < 8; ++k)
            PCT_TARGET_BASES[k] = static_cast<double>(atThreshold[k]) / territory;
    }
}

// Compares, per whole GC percent, the share of target territory with the share of coverage, and
// sums the shortfalls.
void TargetMetric::gcDropout()
{
    int64 territory[101] = {}, coverage[101] = {};
    for (const auto& c : *targets) {
        for (size_t i = 0; i < c.second.size(); ++i) {
            const IntervalEntry& t = c.second[i];
            // Index i is the target's place in its contig's list, so the GC values must be stored
            // in that same order. Rounding sends 0.437 to bin 44, and the clamp keeps the index
            // inside the arrays.
            long b = std::lround(design->gcOf(c.first, i) * 100);
            b = std::max(0L, std::min(100L, b));
            territory[b] += static_cast<int64>(t.end) - t.start;
            auto it = hqDepth.find(&t);
            if (it != hqDepth.end()) {
                for (int16_t d : it->second)
                    coverage[b] += d;
            }
        }
    }
    double sumT = 0, sumC = 0;
    for (int b = 0; b <= 100; ++b) {
        sumT += static_cast<double>(territory[b]);
        sumC += static_cast<double>(coverage[b]);
    }
    for (int b = 0; b <= 100; ++b) {
        // A bin with 10% of the territory but 6% of the coverage adds 4 to the dropout. Without
        // coverage 0 / 0 gives NaN, the comparison is false and both sums stay 0.
        double diff = (coverage[b] / sumC - territory[b] / sumT) * 100;
        if (diff < 0) {
            // Bin 50 meets both conditions and adds its shortfall to both dropouts.
            if (b <= 50)
                AT_DROPOUT += -diff;
            if (b >= 50)
                GC_DROPOUT += -diff;
        }
    }
}
