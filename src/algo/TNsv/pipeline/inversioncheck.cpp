/*
 * Tests whether two couples of clipped points describe the two ends of an inversion and acts on
 * the answer. CheckInversionCandidate forms the couples, rebuilds both junction sequences through
 * tightJunctions or looseJunctions depending on the gaps, and only then changes the caller's data.
 * From there the mapping quality decides: a poorly mapped couple sends the candidate to
 * queueCandidate, otherwise a record is printed if its span fits the limits. The junction layout
 * set up in tightJunctions, sequence plus offset of the break, is what queueCandidate later cuts
 * apart again.
 */
#include "algo/TNsv/pipeline/inversioncheck.h"

#include <algorithm>
#include <cstdlib>

#include "algo/TNsv/pipeline/clippairs.h"
#include "algo/TNsv/pipeline/packedsequence.h"
#include "algo/TNsv/pipeline/pointmerge.h"
#include "algo/TNsv/pipeline/sequencetext.h"
#include "algo/TNsv/pipeline/svlines.h"

namespace tnsv {

namespace {

// A couple: its left-clipped member A and right-clipped member B (either
// may be absent) with their texts.
struct InversionCouple {
    // These point into the caller's vector, which must not be resized while the couple is in use.
    PointMtStruct* a = nullptr;
    PointMtStruct* b = nullptr;
    std::string anchorA, clipA, anchorB, clipB;
    int gap = -1;  // B's position - A's, -1 without both
};

// Only the first point's side is looked at; its neighbour takes the other role, so the caller has
// to pick neighbours of opposite sides. Bounds are checked by the caller too. An absent member
// leaves its texts empty.
InversionCouple formCouple(std::vector<PointMtStruct>& pts, size_t i, bool single)
{
    InversionCouple c;
    PointMtStruct* first = &pts[i];
    PointMtStruct* other = single ? nullptr : &pts[i + 1];
    if (first->side() == 'L') {
        c.a = first;
        c.b = other;
    } else {
        c.b = first;
        c.a = other;
    }
    if (c.a) {
        c.anchorA = unpackSecondPart(c.a->seq);
        c.clipA = unpackFirstPart(c.a->seq);
    }
    if (c.b) {
        c.anchorB = unpackSecondPart(c.b->seq);
        c.clipB = unpackFirstPart(c.b->seq);
    }
    // Signed arithmetic lets B lie before A: A at 1005 and B at 1000 give -5.
    if (c.a && c.b)
        c.gap = int(int64_t(c.b->position) - int64_t(c.a->position));
    return c;
}

// Compares over the shorter length, so an empty text agrees with whatever it is compared to.
bool inversionPrefixesDiffer(const std::string& x, const std::string& y)
{
    const size_t n = std::min(x.size(), y.size());
    return x.compare(0, n, y, 0, n) != 0;
}

// The bound of 10 is fixed and does not follow maxGap. The -1 of an incomplete couple is not
// tight, so a tight gap implies that both members are present.
bool inversionGapTight(int gap)
{
    return gap >= 0 && gap <= 10;
}

// Both couples complete and close: the junctions read straight from the
// anchors, once every clipped part matches its partner's anchor.
bool tightJunctions(const InversionCouple& c1, const InversionCouple& c2, std::string& seq1, int& off1,
                    std::string& seq2, int& off2)
{
    // A gap of f means the two anchors share f bases at the break. They are dropped from both:
    // with f = 3, a 50-base anchorA keeps its last 47 bases and a 60-base anchorB its first 57
    // (kB).
    const int f = c1.gap, g = c2.gap;
    // substr throws when its start lies past the end, so this has to come first; a gap equal to
    // the length just leaves an empty text.
    if (size_t(f) > c1.anchorA.size() || size_t(g) > c2.anchorA.size())
        return false;
    const std::string a = c1.anchorA.substr(size_t(f));
    const std::string c = c2.anchorA.substr(size_t(g));
    const int kB = int(c1.anchorB.size()) - f;
    const int kD = int(c2.anchorB.size()) - g;
    if (kB < 0 || kD < 0)
        return false;
    unsigned sa = 0, sb = 0;
    int len = 0;
    // Couple 1's left clip, turned over, has to run into the sequence right of couple 2's break.
    if (inversionPrefixesDiffer(reverseComplement(c1.clipA), c))
        return false;
    // The turned clip is placed so that it ends at couple 2's trimmed anchor end: with kD = 57 and
    // 20 clipped bases it starts at 37. A true result rejects the candidate; the output arguments
    // are not used further.
    if (textOverlapAt(c2.anchorB, reverseComplement(c1.clipB), kD - int(c1.clipB.size()), sa, sb, len))
        return false;
    if (inversionPrefixesDiffer(reverseComplement(c2.clipA), a))
        return false;
    if (textOverlapAt(c1.anchorB, reverseComplement(c2.clipB), kB - int(c2.clipB.size()), sa, sb, len))
        return false;
    // The first junction joins the two left flanks and the second the two right flanks, one flank
    // of each turned over. With kB = 57 and kD = 40, seq1 has 97 bases and its break at 57.
    seq1 = c1.anchorB.substr(0, size_t(kB)) + reverseComplement(c2.anchorB.substr(0, size_t(kD)));
    off1 = kB;
    seq2 = reverseComplement(a) + c;
    off2 = int(a.size());
    return true;
}

// Otherwise the reads of each side are joined by their overlap.
bool looseJunctions(const InversionCouple& c1, const InversionCouple& c2, std::string& seq1, int& off1,
                    std::string& seq2, int& off2)
{
    const std::string x1 = c1.anchorB + c1.clipB, y1 = c1.clipA + c1.anchorA;
    const std::string x2 = c2.anchorB + c2.clipB, y2 = c2.clipA + c2.anchorA;
    unsigned mid1 = 0, mid2 = 0;
    bool joined;
    // The couple with the tight gap is handed over first, and the last argument tells which order
    // was used. If neither is tight, couple 2 goes first.
    if (inversionGapTight(c1.gap))
        joined = joinInvertedPair(x1, y1, x2, y2, int(c1.anchorB.size()), int(c1.clipA.size()), int(c2.anchorB.size()),
                                  int(c2.clipA.size()), seq1, seq2, mid1, mid2, true);
    else
        joined = joinInvertedPair(x2, y2, x1, y1, int(c2.anchorB.size()), int(c2.clipA.size()), int(c1.anchorB.size()),
                                  int(c1.clipA.size()), seq1, seq2, mid1, mid2, false);
    off1 = int(mid1);
    off2 = int(mid2);
    return joined;
}

double meanMapqOf(const PointMtStruct* p)
{
    // An absent member counts as 0, so whether its couple is poorly mapped rests on the member
    // that is present.
    return p ? meanMappingQuality(*p).second : 0.0;
}

float inversionDepthRatio(const std::vector<float>& d)
{
    // Second depth over first, so {20, 30} gives 1.5; -1 marks that there are not exactly two
    // depths.
    return d.size() == 2 ? d[1] / d[0] : -1.0f;
}

std::vector<float> depthsAround(std::vector<CoverageFileCache>& caches, const std::vector<std::string>& prefixes,
                                uint32_t p, const std::string& contig)
{
    // Clamped because the subtraction is unsigned: position 30 gives the window 0 to 80, position
    // 1000 gives 950 to 1050.
    return meanCoverages(caches, prefixes, p < 50 ? 0 : p - 50, p + 50, contig, contig);
}

// The realignment candidate of a poorly mapped inversion.
void queueCandidate(bool low1, bool low2, const std::string& seq1, int off1, const std::string& seq2, int off2,
                    RealignCandidate c, std::vector<RealignCandidate>& singles, std::vector<RealignCandidate>& pairs)
{
    // Undoes the inversion: seq1's head is the left flank of the first break and seq2's turned
    // head its right flank, so `left` reads straight across that break, which lies at off1.
    // `right` does the same for the second break, at seq1.size() - off1.
    const std::string left = seq1.substr(0, size_t(off1)) + reverseComplement(seq2.substr(0, size_t(off2)));
    const std::string right = reverseComplement(seq1.substr(size_t(off1))) + seq2.substr(size_t(off2));
    const uint32_t n = c.firstPosition, v = c.secondPosition;
    const float r1 = inversionDepthRatio(c.firstDepths), r2 = inversionDepthRatio(c.secondDepths);
    if (low1 && !low2) {
        c.firstSequence = left;
        c.orientation = -1;
        c.firstDepthRatio = r1;
        c.shift = off1;
        singles.push_back(std::move(c));
    } else if (low1) {
        c.firstSequence = left;
        c.secondSequence = right;
        c.orientation = 0;
        c.firstDepthRatio = r1;
        c.secondDepthRatio = r2;
        c.shift = off1;
        c.length = int32_t(seq1.size()) - off1;
        pairs.push_back(std::move(c));
    } else {
        // Reached when just the second couple is poorly mapped, as the caller requires at least
        // one. The positions are swapped so that the break to realign comes first, with its own
        // depth ratio and shift.
        c.firstSequence = right;
        c.firstPosition = v;
        c.secondPosition = n;
        c.orientation = 1;
        c.firstDepthRatio = r2;
        c.shift = int(seq1.size()) - off1;
        singles.push_back(std::move(c));
    }
}

}  // namespace

int CheckInversionCandidate(std::vector<PointMtStruct>& contigPoints, size_t i, size_t j, const std::string& contig,
                            FILE* out, const char* svType, std::vector<std::pair<std::string, int>>& consumed,
                            std::vector<PMUGroup>& groups, const PointMap& points, unsigned* counter,
                            std::vector<CoverageFileCache>& caches, const std::vector<std::string>& prefixes,
                            std::vector<RealignCandidate>& singles, std::vector<RealignCandidate>& pairs,
                            const InversionCheckLimits& limits)
{
    const size_t n = contigPoints.size();
    // A couple needs its following point as well, a single point just itself.
    if (i + (limits.singleFirst ? 0 : 1) >= n || j + (limits.singleSecond ? 0 : 1) >= n)
        return 0;
    const InversionCouple c1 = formCouple(contigPoints, i, limits.singleFirst);
    const InversionCouple c2 = formCouple(contigPoints, j, limits.singleSecond);
    const int h = limits.maxGap;
    if (c1.gap < -h || c1.gap > h || c2.gap < -h || c2.gap > h)
        return 0;
    std::string seq1, seq2;
    int off1 = 0, off2 = 0;
    if (inversionGapTight(c1.gap) && inversionGapTight(c2.gap)) {
        if (!tightJunctions(c1, c2, seq1, off1, seq2, off2))
            return 0;
    } else {
        // Two complete couples need at least one tight gap between them. A single point has gap -1
        // and is exempt, since it has no gap to judge.
        if (!inversionGapTight(c1.gap) && !inversionGapTight(c2.gap) && !limits.singleFirst && !limits.singleSecond)
            return 0;
        if (!looseJunctions(c1, c2, seq1, off1, seq2, off2))
            return 0;
    }
    // The candidate is accepted from here on. The returns of 0 all lie above, before the caller's
    // data is touched.
    consumed.emplace_back(seq1, off1);
    consumed.emplace_back(seq2, off2);
    const uint32_t start = (c1.a ? c1.a : c1.b)->position;
    const uint32_t endPoint = (c2.a ? c2.a : c2.b)->end;
    // One below the end point, held at 0 so that the unsigned value cannot wrap.
    const uint32_t stop = endPoint > 0 ? endPoint - 1 : 0;
    const bool low1 = meanMapqOf(c1.a) < 5 && meanMapqOf(c1.b) < 5;
    const bool low2 = meanMapqOf(c2.a) < 5 && meanMapqOf(c2.b) < 5;
    std::vector<const PointMtStruct*> members;
    for (PointMtStruct* p : {c1.a, c1.b, c2.a, c2.b})
        if (p) {
            retirePoint(*p, groups);
            members.push_back(p);
        }
    const unsigned support = groupSupport(groups, points, members);
    std::vector<float> d1 = depthsAround(caches, prefixes, start, contig);
    std::vector<float> d2 = depthsAround(caches, prefixes, stop, contig);
    char base = 'N';
    // The base at the first break is A's first anchored base. Without A, couple 2's left clip
    // supplies it: turned over, that clip reads on from the first break, so a clip "GGT" becomes
    // "ACC" and its last base, complemented, gives 'A'. Otherwise 'N' stays.
    if (c1.a && !c1.anchorA.empty())
        base = c1.anchorA[0];
    else if (!c1.a && !c2.clipA.empty())
        base = complementBase(c2.clipA.back());
    if (low1 || low2) {
        RealignCandidate c;
        c.contig = contig;
        c.support = int(support);
        c.meanMapq[0] = meanMapqOf(c1.a);
        c.meanMapq[1] = meanMapqOf(c1.b);
        c.meanMapq[2] = meanMapqOf(c2.a);
        c.meanMapq[3] = meanMapqOf(c2.b);
        c.firstDepths = std::move(d1);
        c.secondDepths = std::move(d2);
        c.referenceBase = base;
        c.firstPosition = start;
        c.secondPosition = stop;
        queueCandidate(low1, low2, seq1, off1, seq2, off2, std::move(c), singles, pairs);
        return 1;
    }
    // Counts both ends: 1000 to 1499 spans 500. Signed values keep a stop before the start from
    // wrapping.
    const uint64_t span = uint64_t(std::llabs(int64_t(stop) - int64_t(start) + 1));
    if (span >= limits.minSize && span <= limits.maxSize)
        printImprecise(out, svType, contig.c_str(), start, stop, counter, base, limits.debug, "=", limits.reference);
    // A span outside the limits also ends here with 1, because the points are already retired and
    // the junctions appended.
    return 1;
}

}  // namespace tnsv
