// "CNV": the targets as they are counted. The target file's records of each
// reference contig are taken in start order, whatever the file's order (cut
// in file order, an unsorted file lost most of its targets), checked to lie
// on the contig, padded without leaving it, and cut where padded neighbours
// overlap; with --interval only those the run's intervals hold whole are
// counted. Rows are numbered in the reference's contig order.

#include <algorithm>
#include <cstdio>
#include <set>
#include <stdexcept>

#include "algo/cnv/cnv/cnv.h"
#include "base/errfmt.h"
#include "base/redact.h"
#include "readdata/reference/fahandle.h"

namespace {

// Records whose start is not below their end have no row: padding leaves
// them as they are, and they take no part in the cuts.
void dropEmptyTargets(std::vector<IntervalEntry>& list)
{
    list.erase(std::remove_if(list.begin(), list.end(), [](const IntervalEntry& t) { return t.start >= t.end; }),
               list.end());
}

}  // namespace

// The reference's contigs, in .fai order.
std::vector<Contig> CNV::referenceContigs() const
{
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    settings->ref->getContigs(contigs, index);
    return contigs;
}

// A target ending past its contig comes from another build of the
// reference: its counts would be of bases that do not exist.
void CNV::checkTargetsOnContig(const std::vector<IntervalEntry>& list, const Contig& contig) const
{
    for (const IntervalEntry& t : list)
        if (t.end > contig.length)
            THROW_ERROR(std::invalid_argument,
                        "CNV: target %s (%s:%u-%u) of the target file %s lies past the end of contig %s (%u bases)",
                        t.name.c_str(), t.contig, t.start + 1, t.end, redactSecrets(targetPath).c_str(), contig.name,
                        contig.length);
}

// A target whose span lies inside another's (or is another's) has no window
// of its own: the cut between the two gave it a stretch of its neighbour
// and took part of its own away. The list is in start order, then end.
void CNV::checkNestedTargets(const std::vector<IntervalEntry>& list) const
{
    // The earlier target reaching furthest.
    size_t widest = 0;
    for (size_t i = 1; i < list.size(); ++i) {
        const IntervalEntry& t = list[i];
        // The pair in list order, and which of them holds the other.
        const IntervalEntry* earlier = nullptr;
        const IntervalEntry* outer = nullptr;
        const IntervalEntry* inner = nullptr;
        if (list[widest].end >= t.end) {
            earlier = outer = &list[widest];
            inner = &t;
        } else if (list[i - 1].start == t.start) {
            earlier = inner = &list[i - 1];
            outer = &t;
        }
        if (earlier) {
            // Two records of one span: neither lies inside the other.
            const bool same = inner->start == outer->start && inner->end == outer->end;
            THROW_ERROR(std::invalid_argument,
                        "Invalid input bed file with overlapping intervals between target %s and %s.\nCNV: in the "
                        "target file %s, target %s (%s:%u-%u) %s target %s (%s:%u-%u): give each target a span of "
                        "its own",
                        earlier->name.c_str(), t.name.c_str(), redactSecrets(targetPath).c_str(), inner->name.c_str(),
                        inner->contig, inner->start + 1, inner->end, same ? "has the span of" : "lies inside",
                        outer->name.c_str(), outer->contig, outer->start + 1, outer->end);
        }
        if (t.end > list[widest].end)
            widest = i;
    }
}

// Every record widened by `padding` on both sides without leaving the
// contig (a padding of a billion bases wrote ends past it), and two padded
// neighbours that overlap both cut at the middle of the unpadded targets' gap
// (or overlap): (end of the first + start of the second + 1) / 2, which is
// where the padded bounds meet when neither was clipped, and stays between
// the two targets when a bound was clipped at 0 or at the contig's end (all
// of a contig's targets padded to the whole contig fell on one cut). A
// record that a cut leaves empty lay inside a neighbour: nothing cuts the
// two apart.
void CNV::padAndSplitTargets(std::vector<IntervalEntry>& list, uint32_t length) const
{
    const uint32_t padding = static_cast<uint32_t>(targetPadding);
    // The unpadded end of the previous record.
    uint32_t previousEnd = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        IntervalEntry& t = list[i];
        const uint32_t start = t.start, end = t.end;
        t.start = start < padding ? 0 : start - padding;
        const uint64_t padded = static_cast<uint64_t>(end) + padding;
        t.end = padded > length ? length : static_cast<uint32_t>(padded);
        if (i > 0 && list[i - 1].end > t.start) {
            IntervalEntry& before = list[i - 1];
            const uint32_t cut = static_cast<uint32_t>((static_cast<uint64_t>(previousEnd) + start + 1) / 2);
            before.end = cut;
            t.start = std::max(t.start, cut);
            if (before.start >= before.end || t.start >= t.end)
                THROW_ERROR(std::invalid_argument,
                            "Invalid input bed file with overlapping intervals between target %s and %s.\nCNV: in "
                            "the target file %s, once padded by %d, no cut leaves both a part of their own",
                            before.name.c_str(), t.name.c_str(), redactSecrets(targetPath).c_str(), targetPadding);
        }
        previousEnd = end;
    }
}

// With --interval only the reads of the intervals are counted (and those
// reaching into them): a target the intervals do not hold whole would get
// part of its reads, or none. Returns how many were left out, and counts in
// `heldUnpadded` those the intervals hold before the padding (the intervals
// are the targets themselves, not widened by the padding).
size_t CNV::keepTargetsInIntervals(std::vector<IntervalEntry>& list, const std::vector<IntervalEntry>& unpadded,
                                   const char* contig, size_t& heldUnpadded) const
{
    const IntervalSet* intervals = settings->intervals;
    const std::map<std::string, int>& index = intervals->getContigIndex();
    auto found = index.find(contig);
    const size_t before = list.size();
    if (found == index.end() || found->second >= static_cast<int>(intervals->getEntries().size())) {
        list.clear();
        return before;
    }
    // Merged and sorted by the driver: disjoint, in start order; the
    // targets' starts ascend too, padded or not.
    const std::vector<IntervalEntry>& regions = intervals->getEntries()[static_cast<size_t>(found->second)];
    auto holds = [&regions](size_t& r, const IntervalEntry& t) {
        while (r < regions.size() && regions[r].end <= t.start)
            ++r;
        return r < regions.size() && regions[r].start <= t.start && regions[r].end >= t.end;
    };
    size_t padded = 0, plain = 0, kept = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const bool held = holds(padded, list[i]);
        if (held)
            list[kept++] = list[i];
        else if (holds(plain, unpadded[i]))
            ++heldUnpadded;
    }
    list.resize(kept);
    return before - kept;
}

// The targets of the file on contigs the reference lacks: they get no row.
size_t CNV::targetsOffReference(const std::vector<Contig>& contigs) const
{
    std::set<std::string> names;
    for (const Contig& c : contigs)
        names.insert(c.name);
    size_t off = 0;
    for (const auto& entry : contigTargets)
        if (!names.count(entry.first))
            for (const IntervalEntry& t : entry.second)
                off += t.start < t.end;
    return off;
}

// CNV counts and matches targets by name: BED3 lines (no name) cannot be
// told apart in the tables and the panel.
void CNV::checkTargetNames(const std::vector<IntervalEntry>& list) const
{
    for (const IntervalEntry& t : list)
        if (t.name.empty())
            THROW_ERROR(std::invalid_argument,
                        "Target name cannot be empty in the input bed file. Exiting.\nCNV: target %s:%u-%u of the "
                        "target file %s has no name: give every target a name of its own in the fourth column of "
                        "the BED file (BED3 lines have none), or give the targets as a Picard interval list",
                        t.contig, t.start + 1, t.end, redactSecrets(targetPath).c_str());
}

void CNV::prepareTargets()
{
    contigTargets = *targetSet->getTargets();
    const std::vector<Contig> contigs = referenceContigs();
    size_t outside = 0, total = 0, heldUnpadded = 0;
    for (const Contig& c : contigs) {
        auto found = contigTargets.find(c.name);
        if (found == contigTargets.end())
            continue;
        std::vector<IntervalEntry>& list = found->second;
        dropEmptyTargets(list);
        checkTargetNames(list);
        checkTargetsOnContig(list, c);
        checkNestedTargets(list);
        const std::vector<IntervalEntry> unpadded = settings->intervals ? list : std::vector<IntervalEntry>();
        padAndSplitTargets(list, c.length);
        total += list.size();
        if (settings->intervals)
            outside += keepTargetsInIntervals(list, unpadded, c.name, heldUnpadded);
    }
    targetsOutsideIntervals = outside;
    targetsHeldUnpadded = heldUnpadded;
    const size_t off = targetsOffReference(contigs);
    if (off > 0)
        fprintf(stderr, "Warning: CNV: %zu %s of the target file %s on contigs the reference lacks: not counted\n", off,
                off == 1 ? "target" : "targets", redactSecrets(targetPath).c_str());
    if (total == 0)
        THROW_ERROR(std::invalid_argument, "CNV: the target file %s holds no target on a contig of the reference",
                    redactSecrets(targetPath).c_str());
    if (outside == total)
        THROW_ERROR(std::invalid_argument,
                    "CNV: none of the %zu targets of %s lies inside the intervals (--interval), padded by %d%s", total,
                    redactSecrets(targetPath).c_str(), targetPadding, paddingHint().c_str());
    if (outside > 0)
        fprintf(stderr,
                "CNV: %zu of the %zu targets lie outside the intervals (--interval), padded by %d, and are "
                "left out.%s\n",
                outside, total, targetPadding, paddingHint().c_str());
}

// For targets the intervals hold only unpadded (the intervals are the
// targets themselves, not widened by the padding): a line saying what to
// do, its line end first. Empty for none.
std::string CNV::paddingHint() const
{
    if (targetsHeldUnpadded == 0)
        return std::string();
    return formatMessage("\nCNV: the intervals hold %zu of them only before the padding: widen the intervals by "
                         "the padding: --interval_padding %d",
                         targetsHeldUnpadded, targetPadding);
}

void CNV::numberTargets()
{
    for (const Contig& c : referenceContigs()) {
        auto found = contigTargets.find(c.name);
        if (found == contigTargets.end())
            continue;
        ContigRows rows;
        for (const IntervalEntry& t : found->second) {
            if (t.name.empty())
                throw std::invalid_argument("Target name cannot be empty in the input bed file. Exiting.");
            if (targetIndex.count(t.name)) {
                char text[200];
                snprintf(text, sizeof(text), "Target name %s is not unique.", t.name.c_str());
                throw std::invalid_argument(text);
            }
            int row = static_cast<int>(targets.size());
            targetIndex[t.name] = row;
            targets.push_back(&t);
            rows.starts.push_back(t.start);
            rows.ends.push_back(t.end);
            rows.maxEnds.push_back(rows.maxEnds.empty() ? t.end : std::max(rows.maxEnds.back(), t.end));
            rows.rows.push_back(row);
        }
        if (!rows.rows.empty())
            contigRows[c.name] = std::move(rows);
    }
    numTargets = static_cast<int>(targets.size());
}
