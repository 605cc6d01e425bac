/*
 * Checks read pairs against mate evidence lines and counts the pairs that support a breakend
 * junction. checkMateEvidenceFile validates the evidence text and throws at the first bad line.
 * matchMateRecord filters a read, sorts it into a category, and accepts a mapped mate only if a
 * single line of the read's name agrees with it. Category, strand and positions of that kind are
 * what countPairSupport uses to find ranges and raise the counters of their junctions. The
 * remaining functions are small lookups over points, contigs and breakends, including the release
 * of the junctions.
 */
#include "algo/TNsv/pipeline/svpairchecks.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/errfmt.h"
#include "readdata/bam/bamrecord.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"

namespace tnsv {

namespace {

// The one mate line of the read's name at (contig, pos), or null when there
// is none or more than one.
const VCFLine* uniqueMateLine(const std::vector<VCFLine*>& lines, const char* contig, unsigned pos)
{
    const VCFLine* found = nullptr;
    for (const VCFLine* line : lines) {
        if (line->pos != pos || std::strcmp(line->getChrom(), contig) != 0)
            continue;
        // With two lines at the same place there is no telling which one describes the read, so
        // neither is used.
        if (found)
            return nullptr;
        found = line;
    }
    return found;
}

// A decimal value of an INFO slice; `fallback` when it does not parse whole.
template <class T>
T sliceNumber(const char* value, int length, T fallback)
{
    // from_chars takes an explicit end, which suits a slice without a terminating NUL. "12"
    // parses; "12x", an empty slice and a value too large for T all give the fallback.
    T parsed{};
    const auto [stop, error] = std::from_chars(value, value + length, parsed);
    return error == std::errc() && stop == value + length ? parsed : fallback;
}

bool keyIs(const VCFFieldIterator& it, const char* key)
{
    // The lengths are compared first, so a key that merely starts with the wanted one does not
    // match.
    const size_t n = std::strlen(key);
    return size_t(it.keyLength) == n && std::memcmp(it.key, key, n) == 0;
}

// The defaults are values that matchMateRecord refuses: no category is 4, isTumor is never -1, and
// INT_MAX or a negative MAPQ counts as absent. mateContig is a view into the line's text and must
// not outlive it.
struct MateInfo {
    int ar = 4;
    int tn = -1;
    std::string_view mateContig;
    int64_t matePos = INT_MAX;
    int mateMapq = -1;
    int64_t mateEnd = INT_MAX;
};

MateInfo readMateInfo(const VCFLine& line)
{
    MateInfo info;
    // The fallbacks repeat the defaults, so an unreadable item is treated like a missing one. If a
    // key occurs twice, the last one holds.
    for (VCFFieldIterator it(&line, -1); it.index >= 0; it.next()) {
        if (keyIs(it, "AR"))
            info.ar = sliceNumber<int>(it.value, it.valueLength, 4);
        else if (keyIs(it, "TN"))
            info.tn = sliceNumber<int>(it.value, it.valueLength, -1);
        else if (keyIs(it, "aprrname"))
            info.mateContig = std::string_view(it.value, size_t(it.valueLength));
        else if (keyIs(it, "aprpos"))
            info.matePos = sliceNumber<int64_t>(it.value, it.valueLength, INT_MAX);
        else if (keyIs(it, "aprmapq"))
            info.mateMapq = sliceNumber<int>(it.value, it.valueLength, -1);
        else if (keyIs(it, "aprend"))
            info.mateEnd = sliceNumber<int64_t>(it.value, it.valueLength, INT_MAX);
    }
    return info;
}

bool readSelected(const Read& read, unsigned windowStart1, unsigned windowStart2, unsigned windowEnd,
                  const ReadNameFilter& skipNames, uint8_t minMapq)
{
    // 255 is SAM's mark for an unavailable mapping quality, so it must not pass as a high one.
    if (read.mapq == 255 || read.mapq < minMapq)
        return false;
    if ((read.flag & BAM_FPAIRED) == 0 || (read.flag & BAM_FUNMAP) != 0)
        return false;
    const unsigned pos = unsigned(read.pos);
    // The read must start at or after both window starts and before the end. A position of -1
    // becomes the largest unsigned value and fails the last test.
    if (pos < windowStart1 || pos < windowStart2 || pos >= windowEnd)
        return false;
    // Secondary and supplementary alignments are left out, so a read is taken only by its primary
    // one.
    if (read.flag & (0x100 | 0x800))
        return false;
    // The filter is empty in the pipeline: no name is built then.
    return skipNames.empty() || skipNames.find(read.name) == skipNames.end();
}

}  // namespace

namespace {

// What is wrong with a mate line's items, "" when nothing is.
std::string mateLineProblem(const VCFLine& line)
{
    // Both limits are inclusive; seen records that the key turned up, so that missing items can be
    // reported after the scan.
    struct Item {
        const char* key;
        long min, max;
        bool seen;
    } items[] = {{"AR", 0, 2, false},           {"TN", 0, 1, false},        {"OR", 0, 1, false},
                 {"aprpos", 0, INT_MAX, false}, {"aprmapq", 0, 255, false}, {"aprend", 0, INT_MAX, false}};
    bool contig = false;
    for (VCFFieldIterator it(&line, -1); it.index >= 0; it.next()) {
        if (keyIs(it, "aprrname")) {
            contig = it.value && it.valueLength > 0;
            continue;
        }
        for (Item& item : items)
            if (keyIs(it, item.key)) {
                // LONG_MIN lies below every minimum, so a missing or unreadable value fails the
                // same range test as one out of range.
                const long v = it.value ? sliceNumber<long>(it.value, it.valueLength, LONG_MIN) : LONG_MIN;
                if (v < item.min || v > item.max)
                    return std::string(item.key) + "=" +
                           (it.value ? std::string(it.value, size_t(it.valueLength)) : "") +
                           " is not a whole number from " + std::to_string(item.min) + " to " +
                           std::to_string(item.max);
                item.seen = true;
            }
    }
    for (const Item& item : items)
        if (!item.seen)
            return std::string("it has no ") + item.key;
    if (!contig)
        return "it has no aprrname";
    return "";
}

}  // namespace

void checkMateEvidenceFile(const char* path)
{
    std::unique_ptr<IOHandle> in(openIOHandle(path, "r"));
    if (!in)
        THROW_ERROR(std::runtime_error, "Failed to open file %s: %s\n", path, errorText(errno));
    std::string line, sameKey;
    std::vector<std::string> atSamePos;
    // The number counts headers and empty lines too, so the one in an error message is the line's
    // place in the file.
    for (int64_t number = 1;; ++number) {
        const ssize_t n = readLine(*in, line);
        if (n == 0)
            return;
        if (n < 0)
            THROW_ERROR(std::runtime_error, "Failed to read file %s: %s\n", path, errorText(in->error()));
        line.resize(lineText(line).size());
        if (line.empty() || line[0] == '#')
            continue;
        // parse gets the writable buffer, so the text is copied first for the repeat test and for
        // the message.
        const std::string whole = line;
        VCFLine record;
        std::string problem;
        if (record.parse(&line[0]) != 0 || !record.hasFixedColumns() || !record.posIsWholeNumber())
            problem = "it is not eight columns with a whole-number POS";
        else
            problem = mateLineProblem(record);
        // The same line twice at one position: a part merged twice.
        const std::string key = std::string(record.getChrom()) + '\t' + std::to_string(record.pos);
        // Only the lines of the current contig and position are kept. This bounds the memory, but
        // a repeat is noticed only within an unbroken run of lines at one position.
        if (key != sameKey) {
            sameKey = key;
            atSamePos.clear();
        }
        if (problem.empty() && std::find(atSamePos.begin(), atSamePos.end(), whole) != atSamePos.end())
            problem = "it repeats an earlier line";
        if (!problem.empty())
            THROW_ERROR(std::runtime_error, "Malformed mate evidence line in %s, line %lld: %s: %s\n", path,
                        (long long)number, problem.c_str(), whole.substr(0, 200).c_str());
        atSamePos.push_back(whole);
    }
}

const char* matchMateRecord(const Read& read, unsigned windowStart1, unsigned windowStart2, unsigned windowEnd,
                            std::string& mateContig, const char* contig, const ReadNameFilter& skipNames, int& category,
                            int& isTumor, int& isForward, unsigned& pos, unsigned& end, unsigned& matePos, int& mateEnd,
                            const MateLinesByName& mateLinesByName, int tumorSample, uint8_t minMapq)
{
    // pos is set even when the read is refused; the other outputs are filled step by step, so they
    // are meaningful only when a name is returned.
    pos = unsigned(read.pos);
    if (!readSelected(read, windowStart1, windowStart2, windowEnd, skipNames, minMapq))
        return nullptr;
    isForward = (read.flag & BAM_FREVERSE) == 0;
    // A read without a read group counts as normal.
    isTumor = read.readGroup && read.readGroup->sampleIndex == tumorSample;
    // An unmapped mate has no position to compare, so no evidence line is looked up, and
    // mateContig, matePos and mateEnd are left as they were.
    if (read.flag & BAM_FMUNMAP) {
        category = 2;
        end = unsigned(read.end);
        return read.name;
    }
    matePos = unsigned(read.mpos);
    const auto found = mateLinesByName.find(std::string_view(read.name));
    if (found == mateLinesByName.end())
        return nullptr;
    const VCFLine* line = uniqueMateLine(found->second, contig, pos);
    if (!line)
        return nullptr;
    // The QUAL column of an evidence line is read as a SAM flag, not as a quality.
    const long lineFlag = std::strtol(line->getQual(), nullptr, 10);
    // Equal strands give category 1, opposite ones 0. A read with flag 99 (forward) and a line
    // with flag 147 (reverse) give 0.
    category = ((lineFlag & BAM_FREVERSE) != 0) == ((read.flag & BAM_FREVERSE) != 0) ? 1 : 0;
    const MateInfo info = readMateInfo(*line);
    mateEnd = int(info.mateEnd);
    // The line must confirm what the read itself says: category, sample and mate position.
    // Anything absent shows up as its default and is refused here.
    if (info.ar != category || info.tn != isTumor || info.mateMapq < 0 || info.matePos == INT_MAX ||
        info.mateEnd == INT_MAX || line->pos != pos || info.matePos != int64_t(matePos))
        return nullptr;
    mateContig.assign(info.mateContig.data(), info.mateContig.size());
    // Only the mate that comes first is accepted, so a pair is not taken twice: a read at 500 with
    // its mate at 900 passes, the one at 900 does not. Contigs are ordered by name, and two mates
    // at the same position are both refused.
    const int order = mateContig.compare(contig);
    if (order < 0 || (order == 0 && matePos <= pos))
        return nullptr;
    end = unsigned(read.end);
    return read.name;
}

void countPairSupport(const RangeRows& rows, unsigned mateContigIndex, unsigned pos, unsigned category, bool isTumor,
                      bool isForward, unsigned matePos)
{
    // rows is indexed by category, so larger values must be stopped before the lookup.
    if (category > 2)
        return;
    const RangeCell& cell = rows[category][isForward ? 1 : 0];
    if (!cell.active)
        return;
    // A range covers pos when its key <= pos < upperBound. Each covering range is handled on its
    // own, so one read can raise the counters of several junctions.
    for (auto it = cell.begin; it != cell.end; ++it) {
        if (it->first > pos)
            continue;
        for (const RPRangeStruct& e : it->second) {
            if (e.upperBound <= pos)
                continue;
            BNDIndex& junction = *e.junction;
            // The counters are used differently by category. With an unmapped mate, first and
            // second are tumor forward and reverse, third and fourth the same for normal, and the
            // mate's place is ignored.
            if (category == 2) {
                if (isTumor)
                    ++(isForward ? junction.firstCount : junction.secondCount);
                else
                    ++(isForward ? junction.thirdCount : junction.fourthCount);
                continue;
            }
            // With a mapped mate, its contig must match and its position must lie in the half-open
            // partner range; here third is tumor and fourth is normal.
            if (junction.secondContig == mateContigIndex && e.partnerLowerBound <= matePos &&
                matePos < e.partnerUpperBound)
                ++(isTumor ? junction.thirdCount : junction.fourthCount);
        }
    }
}

bool anyKeyInWindow(const RangeRows& rows, unsigned pos, unsigned base, unsigned from, unsigned to,
                    const unsigned* spans, int row, int col)
{
    const RangeMap* map = rows[size_t(row)][size_t(col)].map;
    if (!map)
        return false;
    // The window is half-open and starts after pos itself. With pos 100, from 50, to 1000, base
    // 100 and a span of 300 it is [101, 400). The sums are done in 64 bits so that they cannot
    // wrap.
    const uint64_t loBound = std::max<uint64_t>(uint64_t(pos) + 1, from);
    const uint64_t hiBound = std::min<uint64_t>(to, uint64_t(base) + spans[row]);
    if (loBound >= hiBound)
        return false;
    // loBound is below hiBound, which is at most `to`, so the cast back to unsigned loses nothing.
    // The first key not below loBound settles the answer.
    const auto it = map->lower_bound(unsigned(loBound));
    return it != map->end() && it->first < hiBound;
}

void indexContigs(std::map<std::string, int>& ids, const std::vector<Contig>& refContigs,
                  std::vector<const Contig*>& used, const PointMap& points)
{
    // Ids index into used, so both start empty.
    ids.clear();
    used.clear();
    // The names are views and used holds pointers, so refContigs must stay unchanged while used is
    // in use. emplace keeps the first contig when a name occurs twice.
    std::map<std::string_view, const Contig*> byName;
    for (const Contig& c : refContigs)
        byName.emplace(c.name, &c);
    for (const auto& entry : points) {
        const auto found = byName.find(entry.first);
        // A contig of points without a reference entry gets no id, which keeps the ids free of
        // gaps.
        if (found == byName.end())
            continue;
        ids[entry.first] = int(used.size());
        used.push_back(found->second);
    }
}

// Retired points are counted too, as liveness is not looked at.
unsigned countPoints(const PointMap& points)
{
    size_t total = 0;
    for (const auto& entry : points)
        total += entry.second.size();
    return unsigned(total);
}

bool closeOppositeNeighbourWithin(const std::vector<PointMtStruct>& points, unsigned i,
                                  const std::vector<PMUGroup>& groups, unsigned gap)
{
    // Only the next point is looked at, so the last one has no neighbour. Widening i first keeps i
    // + 1 from wrapping.
    if (size_t(i) + 1 >= points.size())
        return false;
    const PointMtStruct& a = points[i];
    const PointMtStruct& b = points[i + 1];
    if (!isLivePoint(a, groups) || !isLivePoint(b, groups))
        return false;
    // The smaller is taken from the larger, since an unsigned difference would wrap; positions 105
    // and 95 are 10 apart and still pass a gap of 10.
    const uint32_t distance = a.position > b.position ? a.position - b.position : b.position - a.position;
    return distance <= gap && a.side() != b.side();
}

bool closeOppositeNeighbour(const std::vector<PointMtStruct>& points, unsigned i, const std::vector<PMUGroup>& groups)
{
    return closeOppositeNeighbourWithin(points, i, groups, 10);
}

// The map owns its junctions: each pointer may be stored only once, or it would be deleted twice.
// Ranges that still point at these junctions must not be used afterwards.
void deleteBreakends(BreakendMap& breakends)
{
    for (auto& contig : breakends)
        for (auto& entry : contig.second)
            for (BNDIndex* junction : entry.second)
                delete junction;
    breakends.clear();
}

}  // namespace tnsv
