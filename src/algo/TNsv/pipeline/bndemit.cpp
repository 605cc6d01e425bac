/*
 * Writes breakend pairs that lie near breakends already called. emitCloseBreakendPairs walks the
 * pair map, passes over pairs with a retired point or a nonzero thirdCount, and measures the rest
 * with distanceToMarked. A pair near enough goes to scoreAndPrintBndPair, which retires its
 * points, builds nine ramp inputs, sums them into a score and prints the pair. The called
 * positions are only read here, so a written pair brings no other pair into reach, but the points
 * it retires in groups do affect the pairs visited later.
 */
#include "algo/TNsv/pipeline/bndemit.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "algo/TNsv/pipeline/clippairs.h"
#include "algo/TNsv/pipeline/svlines.h"
#include "readdata/reference/fahandle.h"

namespace tnsv {

namespace {

unsigned distanceOf(const std::string& contig, unsigned position, char side, const CalledBreakendCounts& marked)
{
    // A right-clipped breakend looks down to the called left-clipped ones,
    // a left-clipped one up to the called right-clipped ones.
    const auto& byContig = marked[side == 'R' ? 0 : 1];
    const auto found = byContig.find(contig);
    if (found == byContig.end())
        return INT_MAX;
    const std::map<unsigned, unsigned>& positions = found->second;
    if (side == 'R') {
        // A called position equal to the breakend's own counts, with distance 0. With called 'L'
        // positions 300, 480 and 510, a breakend at 500 gets 510 from upper_bound, steps back to
        // 480 and returns 20.
        auto it = positions.upper_bound(position);
        if (it == positions.begin())
            return INT_MAX;
        return position - (--it)->first;
    }
    const auto it = positions.lower_bound(position);
    return it == positions.end() ? unsigned(INT_MAX) : it->first - position;
}

}  // namespace

unsigned distanceToMarked(const BNDIndex& pair, const CalledBreakendCounts& marked, bool second,
                          const std::vector<const Contig*>& contigs)
{
    const PointMtStruct* p = second ? pair.secondPoint : pair.firstPoint;
    const uint32_t contig = second ? pair.secondContig : pair.firstContig;
    const uint32_t position = second ? pair.secondPosition : pair.firstPosition;
    return distanceOf(contigs[contig]->name, position, p->side(), marked);
}

void distancesAroundFirst(const BNDIndex& pair, const CalledBreakendCounts& marked, unsigned out[2],
                          const std::vector<const Contig*>& contigs)
{
    const std::string contig = contigs[pair.firstContig]->name;
    out[0] = distanceOf(contig, pair.firstPosition, 'R', marked);
    out[1] = distanceOf(contig, pair.firstPosition, 'L', marked);
}

// Distance and span are negated so that nearer breakends give larger inputs. The two zeros stand
// where breakendPairScore puts the normal and tumor read pairs.
std::array<double, 9> bndPairRampInputs(const BNDIndex& pair, unsigned distance)
{
    const PointMtStruct& a = *pair.firstPoint;
    const PointMtStruct& b = *pair.secondPoint;
    // Both positions become double before the subtraction, as their unsigned difference would wrap
    // whenever the second is larger.
    const double span = pair.firstContig == pair.secondContig
                            ? -std::abs(double(pair.firstPosition) - double(pair.secondPosition))
                            : -2147483647.0;
    return {std::min(meanMappingQuality(a).second, meanMappingQuality(b).second),
            double(std::min(a.anchorLength(), b.anchorLength())),
            double(std::min(pair.firstCount, pair.secondCount)),
            0.0,
            0.0,
            -double(distance),
            span,
            double(std::min(a.readCount, b.readCount)),
            double(pair.shift)};
}

// If the first eight terms sum to 30 and the ninth is 5, the result is 30.5, or 35 with
// fullWeight.
double bndPairScore(const std::array<double, 9>& inputs, const QualScore& score, int fullWeight)
{
    double total = 0;
    for (size_t k = 0; k < 8; ++k)
        total += score.ramps[k].term(inputs[k]);
    total += score.ramps[8].term(inputs[8]) / (fullWeight ? 1.0 : 10.0);
    return total < 0 ? 0.0 : total;
}

char pointBreakpointBase(const PointMtStruct& p)
{
    const size_t i = p.clipLength();
    if (i >= p.seq.length())
        return 'N';
    unsigned code = unsigned(p.seq.words[i / BASE_PER_DATA] >> (2 * (i % BASE_PER_DATA))) & 3u;
    // Codes 0 to 3 are A, C, G, T, so flipping both bits swaps A with T and C with G.
    if (p.side() == 'R')
        code ^= 3u;
    return "ACGT"[code];
}

void scoreAndPrintBndPair(BNDIndex& pair, FILE* out, unsigned distance, std::vector<PMUGroup>& groups,
                          const QualScore& score, int fullWeight, double minScore, FAHandle* ref,
                          const std::vector<const Contig*>& contigs)
{
    PointMtStruct& a = *pair.firstPoint;
    PointMtStruct& b = *pair.secondPoint;
    // Neither liveness nor distance is checked here; the caller must have done both. Retiring the
    // points keeps a later pair that shares one of them from being written as well.
    retirePoint(a, groups);
    retirePoint(b, groups);
    const double value = bndPairScore(bndPairRampInputs(pair, distance), score, fullWeight);
    const char* contigA = contigs[pair.firstContig]->name;
    const char* contigB = contigs[pair.secondContig]->name;
    char refA = 'N', refB = 'N';
    // The point's own base is used only when the reference lookup fails, and may itself be 'N'.
    if (!referenceBaseAt(ref, contigA, pair.firstPosition, &refA))
        refA = pointBreakpointBase(a);
    if (!referenceBaseAt(ref, contigB, pair.secondPosition, &refB))
        refB = pointBreakpointBase(b);
    printBndPair(out, a.side() == 'L', b.side() == 'R', pair.firstSequence.c_str(), pair.secondSequence.c_str(),
                 contigA, value, minScore, contigB, int(pair.firstPosition), int(pair.secondPosition), refA, refB,
                 int(a.readCount), int(a.depth), int(b.readCount), int(b.depth));
}

unsigned emitCloseBreakendPairs(BreakendMap& breakends, const CalledBreakendCounts& marked, FILE* out,
                                unsigned maxDistance, std::vector<PMUGroup>& groups, const QualScore& score,
                                double minScore, int fullWeight, FAHandle* ref,
                                const std::vector<const Contig*>& contigs)
{
    unsigned written = 0;
    for (auto& contig : breakends)
        for (auto& position : contig.second)
            for (BNDIndex* pair : position.second) {
                if (!isLivePoint(*pair->firstPoint, groups) || !isLivePoint(*pair->secondPoint, groups) ||
                    pair->thirdCount != 0)
                    continue;
                unsigned d = distanceToMarked(*pair, marked, false, contigs);
                // The second breakend is tried only when the first is too far, so the scored
                // distance need not be the smaller one. With maxDistance 1000, distances of 400
                // and 50 score as 400.
                if (d >= maxDistance)
                    d = distanceToMarked(*pair, marked, true, contigs);
                if (d >= maxDistance)
                    continue;
                scoreAndPrintBndPair(*pair, out, d, groups, score, fullWeight, minScore, ref, contigs);
                ++written;
            }
    return written;
}

}  // namespace tnsv
