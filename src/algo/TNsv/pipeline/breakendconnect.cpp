/*
 * Decides whether two clipped points form one junction and builds the BNDIndex that records it.
 * Two routes lead there: connectBySeed extends a k-mer of B found in A's table, while
 * tryConnectPoints screens a pair with lacksSharedKmer and then lets connectWithShifts try one
 * shift after another. Both end in unpackRange, which fills the junction's two sequences, and
 * fillJunction, which fills its positions and counts. No state is shared between calls; the result
 * travels through `out`, assigned only when a connection is made.
 */
#include "algo/TNsv/pipeline/breakendconnect.h"

#include <algorithm>

#include "algo/TNsv/pipeline/packedmatch.h"

namespace tnsv {

namespace {

using ll = long long;

// A breakend's position: a right-clipped point's clip starts after the
// base before its position.
ll breakendPosition(const PointMtStruct& p)
{
    return ll(p.position) - (p.side() == 'R' ? 1 : 0);
}

// The lower bound is exclusive and the upper inclusive: with 50 and 1000, a distance of 50 fails
// while 51 and 1000 pass. The subtraction is signed because an unsigned one would wrap when b lies
// after a.
bool withinDistance(const PointMtStruct& a, const PointMtStruct& b, unsigned minDist, unsigned maxDist)
{
    const ll distance = std::abs(ll(a.position) - ll(b.position));
    return ll(minDist) < distance && distance <= ll(maxDist);
}

// posA comes from the caller because a shift may already have moved it, whereas B's position is
// derived here unshifted. The junction keeps plain pointers to both points, so the vectors holding
// them must not be resized or freed while it is in use.
void fillJunction(BNDIndex& j, const PointMtStruct& a, const PointMtStruct& b, unsigned contigA, unsigned contigB,
                  ll posA, int shift, unsigned firstCount, unsigned secondCount)
{
    // The points belong to the driver's point map, which is not const; the
    // searches only read them, the emission step retires them.
    j.firstPoint = const_cast<PointMtStruct*>(&a);
    j.secondPoint = const_cast<PointMtStruct*>(&b);
    j.firstContig = contigA;
    j.secondContig = contigB;
    j.firstPosition = uint32_t(posA);
    j.secondPosition = uint32_t(breakendPosition(b));
    j.shift = shift;
    j.firstCount = firstCount;
    j.secondCount = secondCount;
}

}  // namespace

void fillKmerTable(const BASE_BIN_TYPE* words, size_t len, size_t off, unsigned k, KmerTable& table)
{
    if (len < k)
        return;
    const uint64_t mask = kmerMask(k);
    // The decrement sits in the test so that an unsigned index still reaches start 0: len 10 and k
    // 4 give starts 6 down to 0.
    for (size_t i = len - k + 1; i-- > 0;)
        table[extractPackedBases(words, off + i, k, mask)].push_back(uint32_t(i));
}

bool lacksSharedKmer(const KmerSet& kmerSet, long shiftPos, const PointMtStruct& pointA, const PointMtStruct& pointB,
                     unsigned k, unsigned lenB, uint64_t mask)
{
    for (uint64_t code : pointB.seedCodes)
        if (kmerSet.count(code))
            return false;
    const BASE_BIN_TYPE* words = pointB.seq.words;
    // With the breakpoints aligned, sequence 1 starts at base -shiftPos of B. The length test
    // keeps the window inside B: k 20 and shiftPos -5 read bases 5 to 24, so B needs 25.
    if (shiftPos < 0 && ll(lenB) >= ll(k) - shiftPos &&
        kmerSet.count(extractPackedBases(words, size_t(-shiftPos), k, mask)))
        return false;
    // The last window covers bases q - k to q - 1 of B. If it does not fit, nothing is left to
    // compare and the pair is screened out.
    const ll q = ll(pointA.baseCount()) - shiftPos + 1;
    if (q >= ll(lenB) || q < ll(k))
        return true;
    return kmerSet.count(extractPackedBases(words, size_t(q - k), k, mask)) == 0;
}

bool connectByPartialMatch(const BASE_BIN_TYPE* seq1, size_t len1, size_t off1, const BASE_BIN_TYPE* seq2, size_t len2,
                           int base, int i, unsigned minOverlap, const PointMtStruct& pointA,
                           const PointMtStruct& pointB, unsigned break1, unsigned break2, unsigned minSide,
                           std::unique_ptr<BNDIndex>& out, bool reverse1, bool reverse2, unsigned contigA,
                           unsigned contigB)
{
    // The longest of the three sets the requirement: a minimum of 30 with clips of 25 and 42 asks
    // for 42 overlapping bases.
    minOverlap = std::max({minOverlap, pointA.clipLength(), pointB.clipLength()});
    unsigned start1, start2, forward, backward;
    int overlap;
    if (checkPartialMatch2(seq1, len1, off1, seq2, len2, base + i, start1, start2, overlap, minOverlap, break1, break2,
                           minSide, forward, backward))
        return false;
    // For a right-clipped A at position 1000 this is 999, and i = -3 takes it to 996; on the other
    // side 1000 becomes 1003. A positive i leaves it alone.
    ll posA = breakendPosition(pointA);
    auto junction = std::make_unique<BNDIndex>();
    unpackRange(i, seq1, int(start1), int(pointA.anchorLength()), overlap, reverse1, reverse2, junction->firstSequence,
                junction->secondSequence, off1);
    // A negative shift moves A's breakend away from its clip.
    if (i < 0)
        posA += pointA.side() == 'R' ? i : -i;
    fillJunction(*junction, pointA, pointB, contigA, contigB, posA, i, forward, backward);
    out = std::move(junction);
    return true;
}

bool connectWithShifts(const BASE_BIN_TYPE* seq1, size_t len1, size_t off1, const PointMtStruct& pointA,
                       const PointMtStruct& pointB, unsigned contigA, unsigned contigB, unsigned minOverlap,
                       unsigned minSide, int shifts, std::unique_ptr<BNDIndex>& out)
{
    // Sequence 1 breaks after A's anchor and B after its clip, so this offset lays one breakpoint
    // on the other. It is negative when B's clip is longer, hence the conversion to int before
    // subtracting.
    const int base = int(pointA.anchorLength()) - int(pointB.clipLength());
    auto attempt = [&](int i) {
        return connectByPartialMatch(seq1, len1, off1, pointB.seq.words, pointB.baseCount(), base, i, minOverlap,
                                     pointA, pointB, pointA.anchorLength(), pointB.clipLength(), minSide, out,
                                     pointA.side() == 'L', pointB.side() == 'R', contigA, contigB);
    };
    // Trying zero and negative shifts first decides ties: a pair that would match at both -2 and 1
    // is recorded with -2.
    for (int i = 0; i >= -shifts; --i)
        if (attempt(i))
            return true;
    for (int i = 1; i <= shifts; ++i)
        if (attempt(i))
            return true;
    return false;
}

bool tryConnectPoints(const PointMtStruct& pointA, const PointMtStruct& pointB, const KmerSet& kmerSet,
                      const BASE_BIN_TYPE* seq1, size_t len1, size_t off1, unsigned contigA, unsigned contigB,
                      const std::vector<PMUGroup>& groups, unsigned minDist, unsigned maxDist,
                      std::unique_ptr<BNDIndex>& out, unsigned minLen, unsigned minSide, int shifts, unsigned kmerLen,
                      uint64_t kmerMask)
{
    if (!isLivePoint(pointA, groups) || !isLivePoint(pointB, groups))
        return false;
    if (contigA == contigB && !withinDistance(pointA, pointB, minDist, maxDist))
        return false;
    // Too short to test: no connection (there is no junction to hand back).
    if (pointB.baseCount() < minLen)
        return false;
    const long shiftPos = long(pointA.anchorLength()) - long(pointB.clipLength());
    if (lacksSharedKmer(kmerSet, shiftPos, pointA, pointB, kmerLen, pointB.baseCount(), kmerMask))
        return false;
    return connectWithShifts(seq1, len1, off1, pointA, pointB, contigA, contigB, minLen, minSide, shifts, out);
}

bool seedAndExtend(const BASE_BIN_TYPE* seq1, size_t len1, const BASE_BIN_TYPE* seq2, size_t len2, uint64_t code,
                   const KmerTable& table, int kmerOffset, unsigned k, unsigned minTotal, unsigned break1,
                   unsigned minSide, char sideA, SeedMatch& match)
{
    if (len2 < minTotal || kmerOffset < 0 || size_t(kmerOffset) + k > len2)
        return false;
    const auto found = table.find(code);
    if (found == table.end())
        return false;
    const size_t off1 = packedWordCount(len1) * BASE_PER_DATA - len1;
    const ll half = k / 2, side = minSide, offset2 = kmerOffset;
    for (const uint32_t x : found->second) {
        // Distance of the seed's centre past A's breakpoint in sequence 1: k 20, x 95 and break1
        // 100 give 10 + 95 - 100 = 5. A negative value puts the centre inside A's anchor.
        ll shift = half + x - ll(break1);
        // Forward from just after the seed, to the end of either sequence.
        const ll limit = std::min(ll(len1), ll(len2) + x - offset2);
        // limit is in sequence 1 coordinates: lengths 150 and 120 with x 90 and offset2 40 give
        // min(150, 170) = 150, so for k 20 at most 40 more bases are compared.
        const ll runUp = extendForward(seq1, off1, ll(x) + k, seq2, offset2 + k, limit - (ll(x) + k));
        // The seed is split at its centre, the upper half counting as forward and the lower as
        // backward: k 20 and a run of 15 give 25 forward bases.
        ll forward = runUp + k - half;
        if (forward < side)
            continue;
        const ll runDown = extendBackward(seq1, off1, ll(x) - 1, seq2, offset2 - 1, std::min<ll>(offset2, x));
        ll backward = runDown + half;
        if (backward < side || backward + forward < ll(minTotal))
            continue;
        ll posA = match.posA;
        if (shift < 0) {
            if (sideA != 'R') {
                posA -= shift;
            } else {
                // A right-clipped breakend cannot move to or before the
                // contig's start: the match gives up forward bases instead.
                if (posA + shift <= 0) {
                    // Forward bases beyond minSide go over to the backward side, so the total
                    // stays the same. With posA 5, shift -8, forward 14 and side 10, moved is -4
                    // and posA ends at 1. If a negative moved still leaves posA at 0 or below, the
                    // next place is tried.
                    const ll moved = shift + forward - side;
                    if (moved < 0 && posA + moved <= 0)
                        continue;
                    backward += forward - side;
                    forward = side;
                    shift = moved;
                }
                posA += shift;
            }
        }
        match.start1 = unsigned(x - runDown);
        match.start2 = unsigned(offset2 - runDown);
        match.backward = unsigned(backward);
        match.forward = unsigned(forward);
        match.total = unsigned(backward + forward);
        match.shift = int(shift);
        match.posA = posA;
        return true;
    }
    return false;
}

// The table must have been filled from this same seq1, because its starts are used as offsets into
// it. B's skip flag is left to the caller to check.
bool connectBySeed(const KmerTable& table, const PointMtStruct& pointA, const BASE_BIN_TYPE* seq1, size_t len1,
                   const PointMtStruct& pointB, unsigned contigA, unsigned contigB, bool reverse1, unsigned minDist,
                   unsigned maxDist, std::unique_ptr<BNDIndex>& out, unsigned minLenA, unsigned minSide, unsigned k,
                   unsigned break1)
{
    if (contigA == contigB && !withinDistance(pointA, pointB, minDist, maxDist))
        return false;
    SeedMatch m;
    m.posA = breakendPosition(pointA);
    const unsigned minTotal = std::max(minLenA, pointB.clipLength());
    if (!seedAndExtend(seq1, len1, pointB.seq.words, pointB.baseCount(), pointB.seedCodes[0], table, pointB.seedOffset,
                       k, minTotal, break1, minSide, pointA.side(), m))
        return false;
    auto junction = std::make_unique<BNDIndex>();
    const size_t off1 = packedWordCount(len1) * BASE_PER_DATA - len1;
    unpackRange(m.shift, seq1, int(m.start1), int(break1), int(m.total), reverse1, pointB.side() == 'R',
                junction->firstSequence, junction->secondSequence, off1);
    fillJunction(*junction, pointA, pointB, contigA, contigB, m.posA, m.shift, m.backward, m.forward);
    out = std::move(junction);
    return true;
}

}  // namespace tnsv
