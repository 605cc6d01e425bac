/*
 * Turns right- and left-clipped points of a contig into written deletion or duplication lines or
 * into candidates for realignment, and pairs breakend records. The pass over a contig decodes each
 * point once, then offers pairs to the joining step, which compares the two reads and, on success,
 * retires both points in the shared groups. That retirement carries state from the forward pass to
 * the backward one, so a joined point is not used again. The remaining functions are independent
 * helpers that keep their results in the caller's containers.
 */
#include "algo/TNsv/pipeline/clippairs.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "algo/TNsv/pipeline/packedsequence.h"
#include "algo/TNsv/pipeline/pointmerge.h"
#include "algo/TNsv/pipeline/svlines.h"

namespace tnsv {

namespace {

// Whether s1 from max(d, 0) and s2 from max(-d, 0) are equal over their
// overlap. An empty overlap shows nothing in common and does not join.
bool overlapEqual(const std::string& s1, const std::string& s2, long d)
{
    // d is the index in s1 that lies on s2's first base. With d = 20, s1 is read from 20 and s2
    // from 0; with d = -5, s1 from 0 and s2 from 5.
    const long from1 = std::max(d, 0L), from2 = std::max(-d, 0L);
    const long len = std::min(long(s1.size()) - from1, long(s2.size()) - from2);
    // The length is tested first because a negative one would become a huge size_t in memcmp.
    return len > 0 && std::memcmp(s1.data() + from1, s2.data() + from2, size_t(len)) == 0;
}

// Called only when at least one mean is below 5, so a passing q1 means that l is the poorly mapped
// end. The anchor of the poor end becomes the sequence to place and the good end's position comes
// first; when both are poor, both anchors are kept and single turns false. The meanMapq slots stay
// r then l even where the positions are swapped.
RealignCandidate clipPairCandidate(const PointMtStruct& r, const PointParts& partsR, const PointMtStruct& l,
                                   const PointParts& partsL, const std::string& contig, unsigned support, int shift,
                                   double q1, double q2, char ref, bool& single)
{
    RealignCandidate c;
    c.contig = contig;
    c.support = int(support);
    c.shift = shift;
    c.meanMapq[0] = q1;
    c.meanMapq[2] = q2;
    c.referenceBase = ref;
    single = true;
    if (q1 >= 5) {
        c.firstSequence = partsL.anchor;
        c.firstPosition = r.position;
        c.secondPosition = l.position;
        c.orientation = 1;
    } else if (q2 >= 5) {
        c.firstSequence = partsR.anchor;
        c.firstPosition = l.position;
        c.secondPosition = r.position;
        c.orientation = -1;
    } else {
        c.firstSequence = partsR.anchor;
        c.secondSequence = partsL.anchor;
        c.firstPosition = r.position;
        c.secondPosition = l.position;
        c.orientation = 1;
        single = false;
    }
    return c;
}

}  // namespace

void PointParts::decode(const PointMtStruct& p)
{
    unpackFirstPartInto(p.seq, clipped);
    unpackSecondPartInto(p.seq, anchor);
    // The joining step derives the junction's offset from the lengths of the parts, which holds
    // only if the read is put together in this order.
    read = p.side() == 'L' ? clipped + anchor : anchor + clipped;
}

std::pair<unsigned, double> meanMappingQuality(const PointMtStruct& p)
{
    return {p.readCount, p.readCount ? double(p.mapqSum) / p.readCount : 0.0};
}

bool pairClipPoints(PointMtStruct& r, const PointParts& partsR, PointMtStruct& l, const PointParts& partsL,
                    const std::string& contig, const std::string& mateContig, const ClipPairContext& context)
{
    std::vector<PMUGroup>& groups = *context.groups;
    if (r.side() != 'R' || l.side() != 'L' || !isLivePoint(r, groups) || !isLivePoint(l, groups))
        return false;
    // r's read is anchor then clip, l's clip then anchor; offset m puts r's
    // junction on l's.
    const long m = long(partsR.anchor.size()) - long(partsL.clipped.size());
    // Step i lays r's junction i bases into l's anchor. With an r anchor of 60 and an l clip of
    // 40, m is 20; a match at i = 3 uses offset 17, puts r's base 60 on l's base 43 and gives
    // shift -3. The smallest matching i wins, so shift runs from 0 to -10.
    int i = 0;
    while (i <= 10 && !overlapEqual(partsR.read, partsL.read, m - i))
        ++i;
    if (i > 10)
        return false;
    const int shift = -i;
    retirePoint(r, groups);
    retirePoint(l, groups);
    // The number stored with the joined anchors is the index where l's anchor begins.
    context.consumed->emplace_back(partsR.anchor + partsL.anchor, int(partsR.anchor.size()));
    const char ref = partsL.anchor.empty() ? 'N' : partsL.anchor[0];
    const double q1 = meanMappingQuality(r).second, q2 = meanMappingQuality(l).second;
    if (q1 >= 5 && q2 >= 5) {
        printClipPairSv(context.out, "DEL", "DUP", contig.c_str(), mateContig.c_str(), r.position, l.position, shift,
                        context.counter, context.minLen, context.maxLen, ref, context.reference);
        return true;
    }
    const unsigned support = pointSupport(groups, *context.points, &r);
    bool single = true;
    RealignCandidate c = clipPairCandidate(r, partsR, l, partsL, contig, support, shift, q1, q2, ref, single);
    (single ? context.singles : context.pairs)->push_back(std::move(c));
    return true;
}

bool pairClipPoints(PointMtStruct& r, PointMtStruct& l, const std::string& contig, const std::string& mateContig,
                    const ClipPairContext& context)
{
    PointParts partsR, partsL;
    partsR.decode(r);
    partsL.decode(l);
    return pairClipPoints(r, partsR, l, partsL, contig, mateContig, context);
}

// The forward pass tries each point as r against later points as l, the backward pass against
// earlier ones, so list order separates the two cases. The count includes pairs refused at once
// for side or liveness: three live points that never join give 3 + 3 = 6.
uint64_t runDelDupPasses(PointMap& points, const ClipPairContext& context)
{
    uint64_t tried = 0;
    std::vector<PointParts> parts;
    const std::string same = "=";
    for (auto& entry : points) {
        std::vector<PointMtStruct>& p = entry.second;
        const size_t n = p.size();
        if (n <= 1)
            continue;
        // The parts run parallel to the contig's points by index, so the point list must not
        // change during the passes.
        parts.resize(n);
        for (size_t i = 0; i < n; ++i)
            parts[i].decode(p[i]);
        for (size_t i = 0; i + 1 < n; ++i) {
            if (!isLivePoint(p[i], *context.groups))
                continue;
            for (size_t j = i + 1; j < n; ++j) {
                ++tried;
                if (pairClipPoints(p[i], parts[i], p[j], parts[j], entry.first, same, context))
                    break;
            }
        }
        for (size_t k = 1; k < n; ++k) {
            if (!isLivePoint(p[k], *context.groups))
                continue;
            for (size_t j = k; j-- > 0;) {
                ++tried;
                if (pairClipPoints(p[k], parts[k], p[j], parts[j], entry.first, same, context))
                    break;
            }
        }
    }
    return tried;
}

bool addPointPair(PointMtStruct* a, PointMtStruct* b, int contig, int minReads, std::vector<BNDIndex>& out)
{
    // Only a's side is looked at, so the caller must pass one point of each side. The stub keeps
    // the two addresses, and the points must stay in place while it is used.
    if (a->side() != 'R')
        std::swap(a, b);
    // Widening to 64 bits keeps a negative minReads from turning into a large unsigned number.
    if (int64_t(a->readCount) <= minReads || int64_t(b->readCount) <= minReads)
        return false;
    if (a->clipLength() < 20 || b->clipLength() < 20)
        return false;
    BNDIndex pair;
    pair.firstPoint = b;
    pair.secondPoint = a;
    pair.firstContig = uint32_t(contig);
    pair.firstPosition = std::min(b->position - 1, a->position);
    out.push_back(std::move(pair));
    return true;
}

// True means that the caller's scan can stop, not that a record was filed. False means that y lies
// before x or that the pair fails a test, and a later y may still do.
bool pairBreakendRecords(BNDIndex& x, BNDIndex& y, int contig, int maxDistance, unsigned minCount,
                         std::map<unsigned, std::vector<BNDIndex>>& byPosition, bool distinct)
{
    PointMtStruct* p = x.firstPoint;
    PointMtStruct* q = y.firstPoint;
    // An equal position passes only with distinct off, so running both directions does not file
    // the same pair twice.
    if (q->position < p->position || (distinct && q->position == p->position))
        return false;
    if (int64_t(q->position) - p->position > maxDistance)
        return true;
    if (p->clipLength() < 20 || q->clipLength() < 20)
        return false;
    if (x.thirdCount + y.thirdCount >= 2 || x.firstCount < minCount || y.firstCount < minCount)
        return false;
    BNDIndex pair;
    pair.firstContig = uint32_t(contig);
    BNDIndex* one = &x;
    BNDIndex* two = &y;
    // With distinct on, y leads the record, so a caller that swaps the sides between its two scans
    // gets the same side first in both. For x at 1000 and y at 1004 the filed position is 999 with
    // distinct off, and min(1003, 1000) = 1000 with it on.
    if (distinct) {
        std::swap(one, two);
        std::swap(p, q);
    }
    pair.firstPoint = p;
    pair.secondPoint = q;
    pair.firstCount = one->firstCount;
    pair.secondCount = two->firstCount;
    pair.thirdCount = one->thirdCount;
    pair.fourthCount = two->thirdCount;
    pair.firstPosition = std::min(p->position - 1, q->position);
    byPosition[pair.firstPosition].push_back(std::move(pair));
    return true;
}

std::pair<size_t, float> depthRatio(const AlignedEnd& hit)
{
    const size_t n = hit.meanDepths.size();
    return {n, n == 2 ? hit.meanDepths[1] / hit.meanDepths[0] : -1.0f};
}

std::pair<bool, float> depthRatioTrend(const AlignedEnd& hit, unsigned a, unsigned b)
{
    const auto [count, ratio] = depthRatio(hit);
    // Without this test the placeholder ratio -1 would count as below 1 when b < a.
    if (count != 2)
        return {false, ratio};
    if (a < b)
        return {ratio > 1, ratio};
    if (b < a)
        return {ratio < 1, ratio};
    return {false, ratio};
}

// best and c carry over between calls, so the caller must start best high enough and keep it with
// the same c. The candidate's own secondDepthRatio is a fixed ceiling for h and is not updated
// here.
void chooseRealignedHits(RealignCandidate& c, const std::map<std::string, std::vector<AlignedEnd>>& otherEnd,
                         float& best, const AlignedEnd& h, unsigned pos, bool second, const std::string& contig)
{
    const float ratio = depthRatio(h).second;
    // The negated comparison also turns away a NaN ratio, as from depths 0 and 0.
    if (!(ratio < c.secondDepthRatio))
        return;
    const auto found = otherEnd.find(contig);
    const size_t slot = second ? 1 : 0;
    if (found == otherEnd.end() || found->second.size() <= slot)
        return;
    const AlignedEnd& other = found->second[slot];
    if (other.position == uint32_t(INT32_MAX) || (second ? other.position >= pos : other.position <= pos))
        return;
    const float sum = depthRatio(other).second + ratio;
    // On a tie the earlier pair stays. Ends without two depths sum to -2, so among those the first
    // accepted one is kept.
    if (!(sum < best))
        return;
    best = sum;
    c.firstPosition = other.position;
    c.secondPosition = pos;
    c.orientation = second ? 1 : 0;
    c.contig = contig;
    c.firstDepths = other.meanDepths;
    c.secondDepths = h.meanDepths;
}

}  // namespace tnsv
