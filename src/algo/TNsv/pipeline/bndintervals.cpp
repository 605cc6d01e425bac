/*
 * Takes breakend pairs and insertion records whose two points are both live and either files them
 * as search windows or retires, scores and writes them. In the two
 * GenerateIntervalsFromConnectedBNDs overloads a nonzero mode only files windows and leaves the
 * points live, while mode zero writes at once. ResolveBNDs writes pairs from their thirdCount and
 * fourthCount, so those must be final before it runs. The index keeps pointers to the records, so
 * the maps' records must stay in place while it is used. The liveness in groups and the called
 * counts carry over from one call to the next.
 */
#include "algo/TNsv/pipeline/bndintervals.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/TNsv/pipeline/bndemit.h"
#include "algo/TNsv/pipeline/clippairs.h"
#include "algo/TNsv/pipeline/svlines.h"

namespace tnsv {

namespace {

// Stands for a missing distance and for the span between different contigs. Distances enter the
// ramps negated, so this is the far end of the scale.
constexpr double kNoDistance = -2147483647.0;

// Index 0 holds left-clipped and 1 right-clipped breakends. distanceOf in bndemit.cpp reads the
// called counts by the same numbering, so the two must change together.
unsigned sideIndex(char side)
{
    return side == 'R' ? 1 : 0;
}

bool sameContigName(const BNDIndex& j, const std::vector<const Contig*>& contigs)
{
    return std::strcmp(contigs[j.firstContig]->name, contigs[j.secondContig]->name) == 0;
}

char breakendBase(FAHandle* ref, const char* contig, uint32_t position, const PointMtStruct& p)
{
    char base = 'N';
    if (!referenceBaseAt(ref, contig, position, &base))
        base = pointBreakpointBase(p);
    return base;
}

void countCalled(CalledBreakendCounts& called, char side, const char* contig, uint32_t position)
{
    // The subscripts create a missing contig or position with count zero before the increment.
    ++called[sideIndex(side)][contig][position];
}

// Rounds half up and turns scores of zero or less into 0: 29.5 gives 30, 29.4 gives 29.
int qualOf(double score)
{
    return score > 0 ? int(score + 0.5) : 0;
}

// Retired, counted when asked and its QUAL reaches the threshold, written.
void writeBreakendPair(BNDIndex& j, double value, bool count, double qualThreshold, CalledBreakendCounts& called,
                       FILE* out, FAHandle* ref, double filterThreshold, const std::vector<const Contig*>& contigs)
{
    PointMtStruct& p1 = *j.firstPoint;
    PointMtStruct& p2 = *j.secondPoint;
    const char* contigA = contigs[j.firstContig]->name;
    const char* contigB = contigs[j.secondContig]->name;
    // The threshold decides only whether the two breakends count as called; the pair is printed
    // either way. Both sides are rounded, so a score of 29.6 meets a threshold of 30.
    if (count && qualOf(value) >= int(qualThreshold + 0.5)) {
        countCalled(called, p1.side(), contigA, j.firstPosition);
        countCalled(called, p2.side(), contigB, j.secondPosition);
    }
    const char refA = breakendBase(ref, contigA, j.firstPosition, p1);
    const char refB = breakendBase(ref, contigB, j.secondPosition, p2);
    printBndPair(out, p1.side() == 'L', p2.side() == 'R', j.firstSequence.c_str(), j.secondSequence.c_str(), contigA,
                 value, filterThreshold, contigB, int(j.firstPosition), int(j.secondPosition), refA, refB,
                 int(p1.readCount), int(p1.depth), int(p2.readCount), int(p2.depth));
}

// Windows are keyed by their lower bound. maxSpan grows to the widest one filed, so a search for
// windows covering a position can start at that position less maxSpan without missing any.
void fileWindow(SVIntervalIndex& index, unsigned kind, unsigned side, unsigned contig, Window own, Window partner,
                BNDIndex* j, Locus& maxSpan)
{
    index[kind][side][contig][own.lower].push_back({own.upper, partner.lower, partner.upper, j});
    maxSpan = std::max<Locus>(maxSpan, own.upper - own.lower);
}

}  // namespace

// Uses the ramp order of bndPairRampInputs, but takes the read-pair counts from the caller and has
// no distance to a called breakend. A nonzero shiftDivisor keeps the ninth term whole; zero takes
// a tenth of it.
double breakendPairScore(const BNDIndex& j, const QualScore& score, int shiftDivisor, double normalPairs,
                         double tumorPairs, const std::vector<const Contig*>& contigs)
{
    const PointMtStruct& a = *j.firstPoint;
    const PointMtStruct& b = *j.secondPoint;
    const double inputs[9] = {
        std::min(meanMappingQuality(a).second, meanMappingQuality(b).second),
        double(std::min(a.anchorLength(), b.anchorLength())),
        double(std::min(j.firstCount, j.secondCount)),
        normalPairs,
        tumorPairs,
        kNoDistance,
        sameContigName(j, contigs) ? -std::fabs(double(j.secondPosition) - double(j.firstPosition)) : kNoDistance,
        double(std::min(a.readCount, b.readCount)),
        double(j.shift)};
    double total = 0;
    for (size_t k = 0; k < 8; ++k)
        total += score.ramps[k].term(inputs[k]);
    total += score.ramps[8].term(inputs[8]) / (shiftDivisor ? 1.0 : 10.0);
    return total < 0 ? 0.0 : total;
}

// The weaker of the two points sets each quality, length and read count. The gap is taken between
// the points' own positions, not from the record's.
double insertionRecordScore(const BNDIndex& r, const QualScore& score)
{
    const PointMtStruct& a = *r.firstPoint;
    const PointMtStruct& b = *r.secondPoint;
    const uint64_t most = 2147483647;
    return score.insertionScore(
        0, 0, most, most, most, most, std::min(meanMappingQuality(a).second, meanMappingQuality(b).second),
        double(std::min(a.anchorLength(), b.anchorLength())), double(std::min(a.clipLength(), b.clipLength())),
        double(std::min(a.readCount, b.readCount)), std::fabs(double(a.position) - double(b.position)));
}

// A left-clipped breakend reaches 20 bases before and 499 after its
// position; a right-clipped one 500 plus the margin before and 20 after.
// The windows of a pair's first point start from its position less one
// when right-clipped, those of its second point from its position (a
// right-clipped second point's lower bound less one).
Window firstBreakendWindow(char side, uint32_t position, int margin)
{
    // Signed 64-bit arithmetic lets the lower bound be tested against zero before it is narrowed.
    // With margin 100, position 1000 gives 979 to 1499 when left-clipped and 399 to 1019 when
    // right-clipped.
    const int64_t p = int64_t(position) - (side == 'R' ? 1 : 0);
    if (side == 'L')
        return {uint32_t(p <= 20 ? 0 : p - 21), uint32_t(p + 499)};
    const int64_t reach = int64_t(margin) + 500;
    return {uint32_t(p < reach ? 0 : p - reach), uint32_t(p + 20)};
}

Window secondBreakendWindow(char side, uint32_t position, int margin)
{
    const int64_t q = position;
    if (side == 'L')
        return {uint32_t(q <= 20 ? 0 : q - 21), uint32_t(q + 499)};
    const int64_t reach = int64_t(margin) + 500;
    // The bound is clamped to 0 near the contig start. A right-clipped 1000 with margin 100 gives
    // 399 to 1019.
    return {uint32_t(q - 1 < reach ? 0 : q - 1 - reach), uint32_t(q + 19)};
}

// No base is taken off for a right-clipped point, so 1000 with margin 100 gives 400 to 1020, one
// higher than the breakend windows. The margin widens only the right-clipped side.
Window insertionWindow(char side, uint32_t position, int margin)
{
    const int64_t d = position;
    if (side == 'R') {
        const int64_t reach = int64_t(margin) + 500;
        return {uint32_t(d < reach ? 0 : d - reach), uint32_t(d + 20)};
    }
    return {uint32_t(d <= 20 ? 0 : d - 21), uint32_t(d + 499)};
}

SVIntervalIndex GenerateIntervalsFromConnectedBNDs(const BreakendMap& junctions, std::vector<PMUGroup>& groups,
                                                   int mode, int margin, bool counting, int shiftDivisor,
                                                   const QualScore& score, double qualThreshold,
                                                   CalledBreakendCounts& called, FILE* out, FAHandle* ref,
                                                   double filterThreshold, Locus& maxSpan,
                                                   const std::vector<const Contig*>& contigs)
{
    SVIntervalIndex index = makeIntervalIndex();
    for (const auto& contig : junctions)
        for (const auto& entry : contig.second)
            for (BNDIndex* j : entry.second) {
                PointMtStruct& p1 = *j->firstPoint;
                PointMtStruct& p2 = *j->secondPoint;
                if (!isLivePoint(p1, groups) || !isLivePoint(p2, groups))
                    continue;
                if (mode != 0) {
                    const Window own = firstBreakendWindow(p1.side(), p1.position, margin);
                    const Window partner = secondBreakendWindow(p2.side(), p2.position, margin);
                    // Each pair is filed once, under its first point's side and contig, with the
                    // second point's window carried in the entry.
                    fileWindow(index, pairClass(p1.side(), p2.side()), sideIndex(p1.side()), j->firstContig, own,
                               partner, j, maxSpan);
                    continue;
                }
                // Pairs can share a point, so the first one reached in map order is written and
                // later ones fail the liveness test.
                retirePoint(p1, groups);
                retirePoint(p2, groups);
                // The pair's own thirdCount and fourthCount are not used here: the normal input is
                // 0 and the tumor input 2147483647.
                const double value = breakendPairScore(*j, score, shiftDivisor, 0, 2147483647.0, contigs);
                writeBreakendPair(*j, value, counting, qualThreshold, called, out, ref, filterThreshold, contigs);
            }
    return index;
}

void GenerateIntervalsFromConnectedBNDs(InsertionMap& insertions, int mode, FILE* out, std::vector<PMUGroup>& groups,
                                        CalledBreakendCounts& called, bool counting, SVIntervalIndex& index,
                                        const QualScore& score, double filterThreshold, int* counter, int margin,
                                        double qualThreshold, FAHandle* ref, Locus& maxSpan)
{
    for (auto& contig : insertions)
        for (auto& entry : contig.second)
            for (BNDIndex& r : entry.second) {
                PointMtStruct& p1 = *r.firstPoint;
                PointMtStruct& p2 = *r.secondPoint;
                if (!isLivePoint(p1, groups) || !isLivePoint(p2, groups))
                    continue;
                const uint32_t d = r.firstPosition;
                if (mode != 0) {
                    const Window w1 = insertionWindow(p1.side(), d, margin);
                    const Window w2 = insertionWindow(p2.side(), d, margin);
                    // Both points sit at the one position d, so the record is filed twice, each
                    // time with the other window as partner, and can be found from either side.
                    fileWindow(index, 2, sideIndex(p1.side()), r.firstContig, w1, w2, &r, maxSpan);
                    fileWindow(index, 2, sideIndex(p2.side()), r.firstContig, w2, w1, &r, maxSpan);
                    continue;
                }
                retirePoint(p1, groups);
                retirePoint(p2, groups);
                const double value = insertionRecordScore(r, score);
                // Both sides are counted at the same d, so a breakend of either side at d later
                // measures distance 0.
                if (counting && qualOf(value) >= int(qualThreshold + 0.5)) {
                    countCalled(called, p1.side(), contig.first.c_str(), d);
                    countCalled(called, p2.side(), contig.first.c_str(), d);
                }
                const char base = breakendBase(ref, contig.first.c_str(), d, p1);
                // The inserted base shown is the first of p1's unpacked first part, or 'N' when
                // that part is empty.
                const std::string clipped = unpackFirstPart(p1.seq);
                printInsertion(out, clipped.empty() ? 'N' : clipped[0], contig.first.c_str(), int(d), base,
                               int(p1.readCount), value, filterThreshold, int(p1.depth), int(p2.readCount),
                               int(p2.depth), counter);
            }
}

// With supportRule, a pair is written if its breakends are close on one contig or if it has tumor
// read pairs; without it, every live pair is written.
unsigned ResolveBNDs(BreakendMap& junctions, std::vector<PMUGroup>& groups, int minGap, int maxGap, int margin,
                     int shiftDivisor, double qualThreshold, double filterThreshold, const QualScore& score,
                     CalledBreakendCounts& called, FILE* out, FAHandle* ref, bool supportRule,
                     const std::vector<const Contig*>& contigs)
{
    unsigned written = 0;
    for (auto& contig : junctions)
        for (auto& entry : contig.second)
            for (BNDIndex* j : entry.second) {
                PointMtStruct& p1 = *j->firstPoint;
                PointMtStruct& p2 = *j->secondPoint;
                if (!isLivePoint(p1, groups) || !isLivePoint(p2, groups))
                    continue;
                bool close = false;
                if (supportRule && sameContigName(*j, contigs) && p1.side() != p2.side()) {
                    const int64_t a = p1.side() == 'L' ? p1.position : p2.position;
                    const int64_t b = p1.side() == 'R' ? p1.position : p2.position;
                    // The gap is the left-clipped position minus the right-clipped one, signed so
                    // that each direction has its own limit. With maxGap 500 and margin 100, 'R'
                    // at 1000 and 'L' at 1600 are close, but 'L' at 1601 is not. With minGap -200,
                    // a negative gap may reach -300.
                    const int64_t g = a - b;
                    close = g >= 0 ? g <= int64_t(maxGap) + margin : g >= int64_t(minGap) - margin;
                }
                // A pair passed over here keeps its points live, and its zero thirdCount is what
                // emitCloseBreakendPairs asks for, so it can still be written there.
                if (supportRule && !close && j->thirdCount == 0)
                    continue;
                // Only pairs admitted by their read pairs may become called breakends. Close
                // pairs, and those written without supportRule, are printed but never counted.
                const bool count = supportRule && !close;
                retirePoint(p1, groups);
                retirePoint(p2, groups);
                // fourthCount goes in as the normal pairs and thirdCount as the tumor pairs;
                // swapping them would feed ramps 4 and 5 the wrong counts.
                const double value =
                    breakendPairScore(*j, score, shiftDivisor, double(j->fourthCount), double(j->thirdCount), contigs);
                writeBreakendPair(*j, value, count, qualThreshold, called, out, ref, filterThreshold, contigs);
                ++written;
            }
    return written;
}

}  // namespace tnsv
