// The point passes of the structural-variant pipeline on the clipped points
// of a TNsv data file, at one thread: the grouping (every point against
// every later one through mergePoints) and then the deletion/duplication
// passes (pairClipPoints forward and backward over each contig), each timed
// in two forms on two copies of the points:
//   ours:    each point's text decoded once per pass (groupAllPoints,
//            runDelDupPasses)
//   literal: both points decoded for every compared pair, every shift of
//            the merge tested through textOverlapAt (kept here as the
//            baseline)
// The two forms must give the same groups, sequences, lines and candidates;
// the program exits 1 when they differ.
//
//   pointpasses_bench DATA.txt     (the data file decompressed, header lines
//                                   allowed)
//
// Prints points per contig, the pairs compared, and the seconds of each form.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "algo/TNsv/pipeline/clippairs.h"
#include "algo/TNsv/pipeline/pointmerge.h"
#include "algo/TNsv/pipeline/pointviews.h"
#include "algo/TNsv/pipeline/sequencetext.h"
#include "svbenchload.h"

using namespace tnsv;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Every line becomes a point, as the deletion/inversion/duplication mode
// loads them.
void load(const char* path, PointMap& points, SequenceWordPool& pool)
{
    // With every line asked for, the loader skips its quality test, so the threshold of 0 has no
    // effect.
    svbench::loadPoints(path, points, pool, true, 0);
}

// The merge as its description reads: both points decoded for the call,
// every shift tested through textOverlapAt, the reverse complement of B made
// when the forward search fails.
bool literalSearch(const std::string& a, int bpA, const std::string& b, int bpB, std::string& beforeA,
                   std::string& afterA, std::string& beforeB, std::string& afterB)
{
    // The lengths are held as int because the limits below can drop below zero, which would wrap
    // around in size_t.
    const int na = int(a.size()), nb = int(b.size());
    // At shift s, base i of b faces base i + s of a, so s0 puts the two breakpoints opposite each
    // other: with bpA 40 and bpB 30, s0 is 10 and b[30] faces a[40].
    const int s0 = bpA - bpB;
    // The wider of the two directions sets the reach for both, so some shifts fall outside and are
    // dropped below. With na 100, bpA 40, nb 80 and bpB 30, last is max(30, 40) - 1 = 39, which
    // gives shifts from -29 to 49. A negative last means no shift is tried.
    const int last = std::max(std::min(na - bpA - 1, bpB), std::min(bpA, nb - bpB - 1)) - 1;
    // Shifts are tried outward from s0, the upper side before the lower, and the first that fits
    // wins, so this order decides the result. At j = 0 both sides are the same shift, so only one
    // is tested.
    for (int j = 0; j <= last; ++j)
        for (int side = 0; side < (j > 0 ? 2 : 1); ++side) {
            const int s = side ? s0 - j : s0 + j;
            // Each breakpoint must fall inside the other text, which also keeps the substr offsets
            // below in range. In the example above, shifts -29 to 39 pass and 40 to 49 do not.
            const bool allowed =
                (s >= 0 && s < std::min(bpA, na - bpB - 1)) || (s < 0 && -std::min(bpB, nb - bpA - 1) < s);
            unsigned startA, startB;
            int len;
            // A nonzero result from textOverlapAt rejects the shift; its three output values are
            // not used here.
            if (!allowed || textOverlapAt(a, b, s, startA, startB, len))
                continue;
            // The text that starts further left supplies both leading parts: a when s is not
            // negative, otherwise b, which then starts -s bases earlier.
            beforeA = s >= 0 ? a.substr(0, size_t(bpA)) : b.substr(0, size_t(bpA - s));
            beforeB = s >= 0 ? a.substr(0, size_t(s + bpB)) : b.substr(0, size_t(bpB));
            // The text that reaches further right supplies both trailing parts. With na 100, nb 80
            // and s 30, b runs 10 bases past a (70 < 80); when both end together, a is used.
            if (na - s < nb) {
                afterA = b.substr(size_t(bpA - s));
                afterB = b.substr(size_t(bpB));
            } else {
                afterA = a.substr(size_t(bpA));
                afterB = a.substr(size_t(s + bpB));
            }
            return true;
        }
    return false;
}

bool mergeLiteral(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const GroupMember& memberA,
                  const GroupMember& memberB, SequenceWordPool& pool)
{
    // Two points that both have a group are left alone, so existing groups are never joined to
    // each other here.
    if (a.group >= 0 && b.group >= 0)
        return false;
    int bpA, bpB;
    const std::string textA = decodePointFull(a, bpA), textB = decodePointFull(b, bpB);
    std::string beforeA, afterA, beforeB, afterB;
    if (!literalSearch(textA, bpA, textB, bpB, beforeA, afterA, beforeB, afterB)) {
        const std::string reverseB = reverseComplement(textB);
        std::string foundBefore, foundAfter;
        // The breakpoint is mirrored along with the text: 30 in a text of 80 bases becomes 50 in
        // its reverse complement.
        if (!literalSearch(textA, bpA, reverseB, int(reverseB.size()) - bpB, beforeA, afterA, foundBefore, foundAfter))
            return false;
        // The parts found for the reversed B are turned back to B's own strand, which also swaps
        // them: what followed the breakpoint there comes before it here.
        beforeB = reverseComplement(foundAfter);
        afterB = reverseComplement(foundBefore);
    }
    // At most one of the two has a group at this point, so there is no choice between two groups
    // to make.
    int group = a.group >= 0 ? a.group : b.group;
    if (group < 0) {
        // The index is taken before the new group is appended, so it is the index that group will
        // have.
        group = int(groups.size());
        groups.emplace_back();
    }
    // Both points are passed on, even one that was already in the group, each with the parts just
    // found for it. A goes before B.
    addToGroup(a, groups, beforeA, afterA, group, memberA, pool);
    addToGroup(b, groups, beforeB, afterB, group, memberB, pool);
    return true;
}

// Visits each unordered pair once, within a contig and across contigs, in map order. The count
// includes pairs that mergeLiteral turns away at once: 3 points on one contig and 2 on another
// give 3 + 6 + 1 = 10.
uint64_t groupLiteral(PointMap& points, std::vector<PMUGroup>& groups, SequenceWordPool& pool)
{
    uint64_t compared = 0;
    for (auto a = points.begin(); a != points.end(); ++a)
        for (size_t i = 0; i < a->second.size(); ++i)
            for (auto b = a; b != points.end(); ++b)
                for (size_t j = b == a ? i + 1 : 0; j < b->second.size(); ++j, ++compared)
                    mergeLiteral(a->second[i], b->second[j], groups, {a->first, unsigned(i)}, {b->first, unsigned(j)},
                                 pool);
    return compared;
}

// Runs the forward pass over a contig to its end before the backward pass, since pairing may
// change the points that the second pass sees. Returns the number of pairClipPoints calls, not of
// pairs found.
uint64_t delDupLiteral(PointMap& points, const ClipPairContext& context)
{
    uint64_t tried = 0;
    for (auto& entry : points) {
        std::vector<PointMtStruct>& p = entry.second;
        const size_t n = p.size();
        // Written as i + 1 < n because n - 1 would wrap around for an empty contig.
        for (size_t i = 0; i + 1 < n; ++i)
            if (isLivePoint(p[i], *context.groups))
                for (size_t j = i + 1; j < n; ++j) {
                    ++tried;
                    // The first partner accepted ends the search for this point; the outer loop
                    // then moves on to the next one.
                    if (pairClipPoints(p[i], p[j], entry.first, "=", context))
                        break;
                }
        // Looks back from the nearest earlier point to the first. The test j-- > 0 starts at k - 1
        // and stops after 0 without the unsigned index wrapping in the body.
        for (size_t k = 1; k < n; ++k)
            if (isLivePoint(p[k], *context.groups))
                for (size_t j = k; j-- > 0;) {
                    ++tried;
                    if (pairClipPoints(p[k], p[j], entry.first, "=", context))
                        break;
                }
    }
    return tried;
}

// Holds everything one form of the passes writes, so that two runs can be compared afterwards. The
// buffer and size must stay declared before out: members are initialised in order, and
// open_memstream is given their addresses.
struct PassOutputs {
    char* buffer = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buffer, &size);
    std::vector<std::pair<std::string, int>> consumed;
    std::vector<PMUGroup> groups;
    unsigned counter = 0;
    std::vector<RealignCandidate> singles, pairs;

    // The stream is closed first because closing may still write to the buffer; the buffer itself
    // is the caller's to free.
    ~PassOutputs()
    {
        std::fclose(out);
        std::free(buffer);
    }
    // The context only points into this object and the given map, so both must outlive it.
    ClipPairContext context(const PointMap& points)
    {
        ClipPairContext c;
        c.out = out;
        c.consumed = &consumed;
        c.groups = &groups;
        c.points = &points;
        c.counter = &counter;
        c.singles = &singles;
        c.pairs = &pairs;
        c.minLen = 150;
        c.maxLen = 1000000;
        return c;
    }
    std::string text()
    {
        // The buffer and size are only brought up to date by a flush or a close.
        std::fflush(out);
        return std::string(buffer, size);
    }
};

// Expects both maps to come from the same data file: contigs are looked up with at() and points
// are indexed without comparing the counts.
bool samePoints(const PointMap& a, const PointMap& b, const std::vector<PMUGroup>& ga, const std::vector<PMUGroup>& gb)
{
    if (ga.size() != gb.size())
        return false;
    for (size_t g = 0; g < ga.size(); ++g)
        if (ga[g].members != gb[g].members || ga[g].valid != gb[g].valid)
            return false;
    for (const auto& e : a)
        for (size_t i = 0; i < e.second.size(); ++i) {
            const PointMtStruct& p = e.second[i];
            const PointMtStruct& q = b.at(e.first)[i];
            int bp1, bp2;
            // The decodes fill bp1 and bp2, and || makes sure both have run before the breakpoints
            // are compared.
            if (p.group != q.group || p.valid != q.valid || decodePointFull(p, bp1) != decodePointFull(q, bp2) ||
                bp1 != bp2)
                return false;
        }
    return true;
}

// The order counts: entry i must match entry i in every field listed.
bool sameCandidates(const std::vector<RealignCandidate>& a, const std::vector<RealignCandidate>& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].firstSequence != b[i].firstSequence || a[i].secondSequence != b[i].secondSequence ||
            a[i].firstPosition != b[i].firstPosition || a[i].secondPosition != b[i].secondPosition ||
            a[i].shift != b[i].shift || a[i].orientation != b[i].orientation)
            return false;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pointpasses_bench DATA.txt\n");
        return 1;
    }
    // Both stages change the points, so each form gets its own map and its own word pool.
    SequenceWordPool poolOurs, poolLiteral;
    PointMap ours, literal;
    load(argv[1], ours, poolOurs);
    load(argv[1], literal, poolLiteral);
    size_t total = 0;
    for (const auto& e : ours) {
        std::printf("points %s %zu\n", e.first.c_str(), e.second.size());
        total += e.second.size();
    }
    std::printf("points all %zu\n", total);

    PassOutputs outOurs, outLiteral;
    Clock::time_point t0 = Clock::now();
    const uint64_t compared = groupAllPoints(ours, outOurs.groups, poolOurs);
    const double groupOurs = since(t0);
    t0 = Clock::now();
    const uint64_t comparedLiteral = groupLiteral(literal, outLiteral.groups, poolLiteral);
    const double groupLit = since(t0);
    // Checked after both clocks have stopped, and before the next stage, so that both pairing
    // forms start from equal points and groups.
    if (compared != comparedLiteral || !samePoints(ours, literal, outOurs.groups, outLiteral.groups)) {
        std::fprintf(stderr, "pointpasses_bench: the grouping forms differ\n");
        return 1;
    }
    std::printf("grouping pairs %llu groups %zu\n", (unsigned long long)compared, outOurs.groups.size());
    std::printf("grouping seconds ours %.4f literal %.4f speedup %.2f\n", groupOurs, groupLit, groupLit / groupOurs);

    t0 = Clock::now();
    // The context carries the groups made by the grouping stage, so the grouping has to run first.
    const uint64_t tried = runDelDupPasses(ours, outOurs.context(ours));
    const double passOurs = since(t0);
    t0 = Clock::now();
    const uint64_t triedLiteral = delDupLiteral(literal, outLiteral.context(literal));
    const double passLit = since(t0);
    // The points are compared again because the pairing passes receive them as modifiable.
    if (tried != triedLiteral || outOurs.text() != outLiteral.text() || outOurs.consumed != outLiteral.consumed ||
        !sameCandidates(outOurs.singles, outLiteral.singles) || !sameCandidates(outOurs.pairs, outLiteral.pairs) ||
        !samePoints(ours, literal, outOurs.groups, outLiteral.groups)) {
        std::fprintf(stderr, "pointpasses_bench: the deletion/duplication forms differ\n");
        return 1;
    }
    std::printf("deldup pairs %llu lines %u singles %zu pairs %zu\n", (unsigned long long)tried, outOurs.counter,
                outOurs.singles.size(), outOurs.pairs.size());
    std::printf("deldup seconds ours %.4f literal %.4f speedup %.2f\n", passOurs, passLit, passLit / passOurs);
    return 0;
}
