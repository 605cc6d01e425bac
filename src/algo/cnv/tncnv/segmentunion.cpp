/*
 * Maps genomic intervals to index ranges and keeps those ranges consistent when records are
 * joined, trimmed or turned back into segments. The constructor finds the ranges by scanning a
 * segment's targets; join then works on the indices alone, and updateBounds goes back from indices
 * to positions. Ranges are half-open, with -1 for an empty one. The records point to the Segments
 * that own the targets, which must outlive them.
 */
#include "algo/cnv/tncnv/segmentunion.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

SegmentUnion::SegmentUnion(const std::string& contig, uint32_t start, uint32_t end, const Segment* copyRatioSegment,
                           const Segment* snpSegment)
    : contig(contig), start(start), end(end), length(static_cast<int>(end - start)),
      copyRatio(copyRatioSegment ? copyRatioSegment->owner : nullptr), snp(snpSegment ? snpSegment->owner : nullptr)
{
    if (snpSegment) {
        const std::vector<const IntervalEntry*>& t = snp->targets;
        for (int i = snpSegment->start; i < snpSegment->end; ++i) {
            if (t[static_cast<size_t>(i)]->start < start)
                continue;
            // Stopping here relies on the targets being in ascending order of start within the
            // segment.
            if (t[static_cast<size_t>(i)]->start >= end)
                break;
            if (firstSnp < 0)
                firstSnp = i;
            endSnp = i + 1;
        }
        snpCount = firstSnp < 0 ? 0 : endSnp - firstSnp;
    }
    if (copyRatioSegment) {
        const std::vector<const IntervalEntry*>& t = copyRatio->targets;
        for (int i = copyRatioSegment->start; i < copyRatioSegment->end; ++i) {
            // Overlap is enough for a target, so one at 100-200 cut at 150 counts in both pieces,
            // whereas a SNP site goes only to the piece holding its start.
            if (t[static_cast<size_t>(i)]->end <= start)
                continue;
            if (t[static_cast<size_t>(i)]->start >= end)
                break;
            if (firstTarget < 0)
                firstTarget = i;
            endTarget = i + 1;
        }
        targetCount = firstTarget < 0 ? 0 : endTarget - firstTarget;
    }
}

namespace {

// The range of the joined record over one kind of index.
void joinRanges(int leftCount, int leftFirst, int leftEnd, int rightCount, int rightFirst, int rightEnd, int& count,
                int& first, int& end)
{
    // If both sides are empty, this copies the right side's zero count and -1 bounds.
    if (leftCount == 0) {
        count = rightCount;
        first = rightFirst;
        end = rightEnd;
    } else if (rightCount != 0) {
        first = leftFirst;
        end = rightEnd;
        // The count follows from the outer indices, not from adding the two counts: [3, 6) and [5,
        // 9) share index 5 and give 6, while [3, 5) and [7, 9) also give 6, taking in the gap.
        count = rightEnd - leftFirst;
    } else {
        count = leftCount;
        first = leftFirst;
        end = leftEnd;
    }
}

}  // namespace

SegmentUnion SegmentUnion::join(const SegmentUnion& left, const SegmentUnion& right)
{
    if (left.contig != right.contig)
        throw std::runtime_error("Cannot merge two segements on two contigs.");
    SegmentUnion u;
    u.contig = left.contig;
    // The bounds are taken without comparing them, so left must be the record that comes first on
    // the contig.
    u.start = left.start;
    u.end = right.end;
    u.length = static_cast<int>(right.end - left.start);
    // The joined indices are read against this one owner, so two records that both have targets
    // must refer to the same Segments.
    u.copyRatio = left.copyRatio ? left.copyRatio : right.copyRatio;
    u.snp = left.snp ? left.snp : right.snp;
    joinRanges(left.targetCount, left.firstTarget, left.endTarget, right.targetCount, right.firstTarget,
               right.endTarget, u.targetCount, u.firstTarget, u.endTarget);
    joinRanges(left.snpCount, left.firstSnp, left.endSnp, right.snpCount, right.firstSnp, right.endSnp, u.snpCount,
               u.firstSnp, u.endSnp);
    return u;
}

void SegmentUnion::updateBounds()
{
    if (targetCount == 0 && snpCount == 0)
        return;
    if (targetCount == 0) {
        start = snp->targets[static_cast<size_t>(firstSnp)]->start;
        end = snp->targets[static_cast<size_t>(endSnp - 1)]->end;
    } else {
        // A record 100-500 whose targets span 150-600 becomes 150-500; a SNP site at 120 then
        // moves the start back to 120. Widening has to come last, or the trimming would cut such
        // sites off again.
        start = std::max(start, copyRatio->targets[static_cast<size_t>(firstTarget)]->start);
        end = std::min(end, copyRatio->targets[static_cast<size_t>(endTarget - 1)]->end);
        if (snpCount > 0) {
            start = std::min(start, snp->targets[static_cast<size_t>(firstSnp)]->start);
            end = std::max(end, snp->targets[static_cast<size_t>(endSnp - 1)]->end);
        }
    }
}

void Segments::setSegments(const std::vector<SegmentUnion>& records)
{
    // Destroys the old Segment objects; the records stay usable because they hold indices and the
    // owner, not Segment pointers.
    segments.clear();
    for (const SegmentUnion& r : records) {
        if (r.firstSnp < 0) {
            // No SNP sites: an empty segment without values.
            std::unique_ptr<Segment> s(new Segment(this));
            s->contig = r.contig;
            // Keeps one segment per record, in the same order, even where there is nothing to
            // cover.
            s->start = s->end = -1;
            segments.push_back(std::move(s));
        } else {
            segments.emplace_back(new Segment(r.contig, r.firstSnp, r.endSnp, this));
        }
        segments.back()->statistic = -1;
    }
}
