/*
 * Scores insertion records, each resting on two clipped points, and writes them out in two passes.
 * ResolveInsertions selects by pair counts and notes the good records in `called`;
 * ResolveDiscordantInsertions reads `called` as evidence for the records left over, so it has to
 * run second. Both share the liveness of points kept in `groups`: once a record retires a point,
 * later records using that point are passed over. Both passes end in insertionPointsScore and
 * writeInsertionLine, which falls back on the point's packed bases when the reader gives no
 * reference base.
 */
#include "algo/TNsv/pipeline/insertionresolve.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "algo/TNsv/pipeline/bndemit.h"
#include "algo/TNsv/pipeline/clippairs.h"
#include "algo/TNsv/pipeline/packedsequence.h"
#include "algo/TNsv/pipeline/svlines.h"

namespace tnsv {

namespace {

// Bases are packed two bits each from the low end of a word, so base i starts at bit 2 * (i %
// BASE_PER_DATA) of word i / BASE_PER_DATA, and a value of 2 reads as 'G'. An index past the
// sequence gives 'N' instead of reading beyond the words.
char storedBaseAt(const PointMtStruct& p, size_t i)
{
    if (i >= p.seq.length())
        return 'N';
    return "ACGT"[unsigned(p.seq.words[i / BASE_PER_DATA] >> (2 * (i % BASE_PER_DATA))) & 3u];
}

char insertionComplement(char base)
{
    switch (base) {
    case 'A':
        return 'T';
    case 'C':
        return 'G';
    case 'G':
        return 'C';
    case 'T':
        return 'A';
    default:
        return 'N';
    }
}

// The first clipped base in reference orientation (the unpacked part reads
// so on either side).
char insertionAltBase(const PointMtStruct& p)
{
    const std::string clipped = unpackFirstPart(p.seq);
    return clipped.empty() ? 'N' : clipped.front();
}

// The score of an insertion: q, a, c, s and e from the weaker of its two
// points and their distance.
double insertionPointsScore(const BNDIndex& r, const QualScore& score, uint64_t n0, uint64_t n1, uint64_t t0,
                            uint64_t t1, uint64_t d0, uint64_t d1)
{
    const PointMtStruct& a = *r.firstPoint;
    const PointMtStruct& b = *r.secondPoint;
    // Each minimum is taken on its own, so the mapping quality may come from one point and the
    // clip length from the other. The positions become doubles before the subtraction, which keeps
    // the distance right whichever point lies first.
    return score.insertionScore(
        n0, n1, t0, t1, d0, d1, std::min(meanMappingQuality(a).second, meanMappingQuality(b).second),
        double(std::min(a.anchorLength(), b.anchorLength())), double(std::min(a.clipLength(), b.clipLength())),
        double(std::min(a.readCount, b.readCount)), std::fabs(double(a.position) - double(b.position)));
}

void writeInsertionLine(const BNDIndex& r, FILE* out, double value, double filterThreshold, int& counter, FAHandle* ref,
                        const std::vector<const Contig*>& contigs)
{
    const PointMtStruct& p1 = *r.firstPoint;
    const PointMtStruct& p2 = *r.secondPoint;
    const char* contig = contigs[r.firstContig]->name;
    printInsertion(out, insertionAltBase(p1), contig, int(r.firstPosition),
                   insertionReferenceBase(ref, contig, r.firstPosition, p1), int(p1.readCount), value, filterThreshold,
                   int(p1.depth), int(p2.readCount), int(p2.depth), &counter);
}

int insertionQual(double score)
{
    // Rounds half up: 19.5 gives 20 and 19.4 gives 19. Zero, negative and NaN scores fail the
    // comparison and give 0.
    return score > 0 ? int(score + 0.5) : 0;
}

}  // namespace

char insertionReferenceBase(FAHandle* ref, const char* contig, uint32_t position, const PointMtStruct& p)
{
    char base = 'N';
    if (referenceBaseAt(ref, contig, position, &base))
        return base;
    // The clipped part is stored first: with 20 clipped and 40 anchored bases, a right-clipped
    // point reads stored base 59 and a left-clipped one base 20. The zero test keeps last - 1 from
    // wrapping.
    if (p.side() == 'R') {
        const size_t last = size_t(p.anchorLength()) + p.clipLength();
        return last == 0 ? 'N' : insertionComplement(storedBaseAt(p, last - 1));
    }
    return storedBaseAt(p, p.clipLength());
}

void ResolveInsertions(InsertionMap& insertions, FILE* out, std::vector<PMUGroup>& groups, CalledBreakendCounts& called,
                       const QualScore& score, double filterThreshold, double qualThreshold, int& counter,
                       unsigned minReadPairSupport, FAHandle* ref, bool supportRule,
                       const std::vector<const Contig*>& contigs)
{
    // No called breakends are looked up in this pass, so both distances are given as the largest
    // signed 32-bit value.
    const uint64_t most = 2147483647;
    for (auto& contig : insertions)
        for (auto& entry : contig.second)
            for (BNDIndex& r : entry.second) {
                PointMtStruct& p1 = *r.firstPoint;
                PointMtStruct& p2 = *r.secondPoint;
                if (!isLivePoint(p1, groups) || !isLivePoint(p2, groups))
                    continue;
                // Widened so that the sum of the two counts cannot wrap: one pair in total passes,
                // two do not.
                if (supportRule && (uint64_t(r.thirdCount) + r.fourthCount > 1 || r.firstCount < minReadPairSupport ||
                                    r.secondCount < minReadPairSupport))
                    continue;
                // Retiring comes before the next record is examined, so of several records sharing
                // a point the first acceptable one in map order is written.
                retirePoint(p1, groups);
                retirePoint(p2, groups);
                const double value = insertionPointsScore(r, score, r.fourthCount, r.thirdCount, r.secondCount,
                                                          r.firstCount, most, most);
                // Both sides are rounded alike: with a threshold of 20, a score of 19.5 counts and
                // 19.4 does not.
                if (insertionQual(value) >= int(qualThreshold + 0.5)) {
                    const char* name = contigs[r.firstContig]->name;
                    // Slot 1 takes right-clipped points and slot 0 the others. Both points are
                    // counted at the record's first position, not at their own.
                    ++called[p1.side() == 'R' ? 1 : 0][name][r.firstPosition];
                    ++called[p2.side() == 'R' ? 1 : 0][name][r.firstPosition];
                }
                // Outside the test above on purpose of the flow: a record below qualThreshold is
                // still written, it just does not become evidence for the second pass.
                writeInsertionLine(r, out, value, filterThreshold, counter, ref, contigs);
            }
}

void emitDiscordantInsertion(BNDIndex& r, FILE* out, unsigned distanceBefore, unsigned distanceAfter,
                             std::vector<PMUGroup>& groups, const QualScore& score, double filterThreshold,
                             int& counter, FAHandle* ref, const std::vector<const Contig*>& contigs)
{
    // Liveness is not tested here; the caller has to do that first, as ResolveDiscordantInsertions
    // does.
    retirePoint(*r.firstPoint, groups);
    retirePoint(*r.secondPoint, groups);
    const double value =
        insertionPointsScore(r, score, 0, 0, r.firstCount, r.secondCount, distanceBefore, distanceAfter);
    writeInsertionLine(r, out, value, filterThreshold, counter, ref, contigs);
}

void ResolveDiscordantInsertions(InsertionMap& insertions, const CalledBreakendCounts& called, FILE* out,
                                 unsigned maxDistance, std::vector<PMUGroup>& groups, const QualScore& score,
                                 double filterThreshold, int& counter, unsigned minReadPairSupport, FAHandle* ref,
                                 const std::vector<const Contig*>& contigs)
{
    for (auto& contig : insertions)
        for (auto& entry : contig.second)
            for (BNDIndex& r : entry.second) {
                if (!isLivePoint(*r.firstPoint, groups) || !isLivePoint(*r.secondPoint, groups))
                    continue;
                unsigned d[2];
                distancesAroundFirst(r, called, d, contigs);
                // Each side needs its own evidence, pairs or a near breakend. With
                // minReadPairSupport 3 and maxDistance 1000, a firstCount of 2 passes at d[0] =
                // 999 and fails at 1000. Records accepted here are not added to `called`, so they
                // do not support later ones.
                if ((r.firstCount < minReadPairSupport && d[0] >= maxDistance) ||
                    (r.secondCount < minReadPairSupport && d[1] >= maxDistance))
                    continue;
                emitDiscordantInsertion(r, out, d[0], d[1], groups, score, filterThreshold, counter, ref, contigs);
            }
}

}  // namespace tnsv
