/*
 * Builds joint records from two segmentations and then shrinks the list by joining neighbours.
 * Both segmentations become one sorted list of breakpoints, which cutAtBreakpoints sweeps while
 * tracking the current segment of each source. Two later passes, removeSpuriousMiddles and
 * mergeSmallSegments, edit the record list in place and leave the choice of side to joinsLeft.
 * That choice may draw from the model's generator, so the order in which records are visited
 * affects the result.
 */
#include "algo/cnv/tncnv/segmentjoin.h"

#include <algorithm>
#include <cstdio>
#include <set>

// The source is not compared: breakpoints of both segmentations at one position count as equal,
// and their order is left to the stable sort.
bool breakpointLess(const SegmentBreakpoint& a, const SegmentBreakpoint& b)
{
    const int c = a.contig.compare(b.contig);
    return c < 0 || (c == 0 && a.position < b.position);
}

std::string segmentKey(const std::string& contig, uint32_t start, uint32_t end)
{
    return contig + ":" + std::to_string(start) + ":" + std::to_string(end);
}

namespace {

void printRecords(const char* title, const std::vector<SegmentUnion>& list)
{
    fputs(title, stderr);
    unsigned k = 0;
    for (const SegmentUnion& u : list)
        fprintf(stderr, "%u: %s %u -> %u\n", ++k, u.contig.c_str(), u.start, u.end);
}

// The breakpoints of one segmentation: each non-empty segment's span
// (first target's start, last target's end), a start falling on the
// previous segment's end taking that breakpoint over.
void addBreakpoints(const Segments& segments, int32_t source, std::vector<SegmentBreakpoint>& out,
                    std::set<std::string>* keys)
{
    const Segment* previous = nullptr;
    for (const std::unique_ptr<Segment>& s : segments.segments) {
        // Empty segments, such as those setSegments stores with bounds of -1, have no targets to
        // look up.
        if (s->start < 0 || s->end <= s->start)
            continue;
        const IntervalEntry* first = segments.targets[static_cast<size_t>(s->start)];
        const IntervalEntry* last = segments.targets[static_cast<size_t>(s->end - 1)];
        const std::string contig = first->contig;
        // Segments spanning 100-200 and 200-300 thus give three breakpoints, 100, 200 and 300,
        // with the middle one carrying the second segment.
        if (previous && previous->contig == s->contig && out.back().position == first->start) {
            out.back().starts = true;
            out.back().segment = s.get();
        } else {
            out.push_back({contig, first->start, source, true, s.get()});
        }
        // The null segment ends this source's coverage when the sweep reaches the breakpoint.
        out.push_back({contig, last->end, source, false, nullptr});
        if (keys)
            keys->insert(segmentKey(contig, first->start, last->end));
        previous = s.get();
    }
}

// The records between consecutive breakpoints where either segmentation
// has a current segment.
std::vector<SegmentUnion> cutAtBreakpoints(const std::vector<SegmentBreakpoint>& bp)
{
    std::vector<SegmentUnion> out;
    const Segment* cur[2] = {nullptr, nullptr};
    for (size_t f = 0; f + 1 < bp.size(); ++f) {
        const SegmentBreakpoint& item = bp[f];
        const SegmentBreakpoint& next = bp[f + 1];
        if (item.contig != next.contig)
            continue;
        cur[item.source] = item.segment;
        // Coinciding breakpoints enclose no interval, but both must take effect before the next
        // piece is cut.
        if (item.position == next.position) {
            cur[next.source] = next.segment;
            continue;
        }
        if (!cur[0] && !cur[1])
            continue;
        SegmentUnion u(item.contig, item.position, next.position, cur[0], cur[1]);
        // A piece can lie inside a segment and still fall between its targets; such a piece is
        // dropped.
        if (u.targetCount == 0 && u.snpCount == 0)
            continue;
        // Example: a copy-ratio segment 100-900 around a SNP segment 200-600, with targets in each
        // piece. The head 100-200 is joined with 200-600, then the tail 600-900 is added, which
        // leaves one record 100-900.
        if (cur[0] && !cur[1]) {
            // The copy-ratio tail after a SNP segment goes to that segment's
            // piece.
            if (item.source == 1 && next.source == 0 && !next.starts && !out.empty() && out.back().contig == u.contig) {
                out.back() = SegmentUnion::join(out.back(), u);
                continue;
            }
            // The copy-ratio head before a SNP segment goes to its first piece.
            if (item.source == 0 && next.source == 1 && f + 2 < bp.size() && bp[f + 2].contig == next.contig &&
                bp[f + 2].position != next.position) {
                // The first SNP piece is built here ahead of its turn. The extra step of f then
                // skips its breakpoint, so cur[1] has to be set by hand.
                const SegmentUnion head(next.contig, next.position, bp[f + 2].position, cur[0], next.segment);
                out.push_back(SegmentUnion::join(u, head));
                cur[1] = next.segment;
                ++f;
                continue;
            }
        }
        out.push_back(u);
    }
    return out;
}

// Left when the weights say so, or on a tie (or weights that do not
// compare) when the generator's boolean is true.
bool joinsLeft(AllelicFraction& af, const SegmentUnion& left, const SegmentUnion& middle, const SegmentUnion& right)
{
    // A NaN weight fails both comparisons and so reaches the generator, which advances only in
    // that case and on ties.
    const std::pair<double, double> w = af.neighbourWeights(left, middle, right);
    if (w.first > w.second)
        return true;
    if (w.second > w.first)
        return false;
    return af.tieBreak.nextBoolean();
}

void removeSpuriousMiddles(AllelicFraction& af, std::vector<SegmentUnion>& out, const std::set<std::string>& keys)
{
    if (out.size() < 3)
        return;
    // The first and last records have no neighbour on one side and are never treated as middles.
    size_t f = 1;
    while (f + 1 < out.size()) {
        const SegmentUnion& left = out[f - 1];
        const SegmentUnion& r = out[f];
        const SegmentUnion& right = out[f + 1];
        // The key is built from the current bounds, so a piece that has grown to exactly a
        // copy-ratio segment's span is kept from then on.
        if (left.contig != r.contig || right.contig != r.contig || r.snpCount != 0 ||
            keys.count(segmentKey(r.contig, r.start, r.end))) {
            ++f;
            continue;
        }
        if (joinsLeft(af, left, r, right)) {
            out[f - 1] = SegmentUnion::join(left, r);
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(f));
            // Steps back to test the widened left record as a middle itself, but not below index
            // 1, which still has a left neighbour.
            f = f - 1 == 0 ? 1 : f - 1;
        } else {
            out[f + 1] = SegmentUnion::join(r, right);
            // After the erase, index f holds the joined record, which is tested next.
            out.erase(out.begin() + static_cast<std::ptrdiff_t>(f));
        }
    }
}

}  // namespace

std::vector<SegmentUnion> joinSnpAndCopyRatioSegments(AllelicFraction& af, const Segments& copyRatio, bool debug)
{
    std::vector<SegmentBreakpoint> bp;
    std::set<std::string> keys;
    addBreakpoints(copyRatio, 0, bp, &keys);
    if (af.snpSegments)
        addBreakpoints(*af.snpSegments, 1, bp, nullptr);
    // Stability matters: at equal positions copy-ratio breakpoints stay ahead of SNP ones, the
    // order in which they were added.
    std::stable_sort(bp.begin(), bp.end(), breakpointLess);
    std::vector<SegmentUnion> out = cutAtBreakpoints(bp);
    if (debug)
        printRecords("Merged segments:", out);
    removeSpuriousMiddles(af, out, keys);
    if (debug)
        printRecords("Merged segments after removing spurious middles:", out);
    return out;
}

std::vector<SegmentUnion> mergeSmallSegments(AllelicFraction& af, std::vector<SegmentUnion>& list, int minTargets,
                                             bool debug)
{
    size_t a = 0;
    while (a < list.size()) {
        const SegmentUnion& item = list[a];
        // Records with SNPs but no targets count as 0 and are therefore merged for any positive
        // minTargets.
        if (item.targetCount >= minTargets) {
            ++a;
            continue;
        }
        // Neighbours count only on the record's own contig.
        const bool hasLeft = a > 0 && list[a - 1].contig == item.contig;
        const bool hasRight = a + 1 < list.size() && list[a + 1].contig == item.contig;
        if (!hasLeft && !hasRight) {
            ++a;
            continue;
        }
        if (!hasLeft) {
            // The index stays, so the joined record is tested again: with adjacent targets and a
            // minimum of 5, counts 2, 2, 6 become 4, 6 and then 10.
            list[a + 1] = SegmentUnion::join(item, list[a + 1]);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(a));
            continue;
        }
        if (!hasRight) {
            list[a - 1] = SegmentUnion::join(list[a - 1], item);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(a));
            continue;
        }
        // item refers into the list, so the join has to be stored before the erase, and item must
        // not be used after it.
        if (joinsLeft(af, list[a - 1], item, list[a + 1])) {
            list[a - 1] = SegmentUnion::join(list[a - 1], item);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(a));
            --a;
        } else {
            list[a + 1] = SegmentUnion::join(item, list[a + 1]);
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(a));
        }
    }
    if (debug)
        printRecords("After merging small segments:", list);
    // Moves the contents out of the caller's vector, which is left empty; only the returned list
    // holds the records.
    return std::move(list);
}
