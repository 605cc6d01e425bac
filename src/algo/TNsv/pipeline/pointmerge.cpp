/*
 * Finds pairs of clipped points whose reads agree around their breakpoints, gives both the
 * combined sequence and files them in one group. `groupAllPoints` decodes each point into a
 * `PointText` and hands the pairs to `mergePoints`, where a word filter can rule out a pair before
 * the shift search runs. A match is cut at both breakpoints, packed into the pool by `addToGroup`
 * and decoded again, so later pairs see the longer read and the outcome depends on the pair order.
 * A point's `group` indexes `groups` and is negative while it has none.
 */
#include "algo/TNsv/pipeline/pointmerge.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>

#include "algo/TNsv/pipeline/pointviews.h"
#include "algo/TNsv/pipeline/sequencetext.h"

namespace tnsv {

namespace {

// s[from, to) clamped to the string; empty when the range is empty.
std::string slice(const std::string& s, long from, long to = -1)
{
    const long n = long(s.size());
    // A negative `to` means the end of the string, so a computed end below zero yields the whole
    // rest, not an empty slice.
    if (to < 0 || to > n)
        to = n;
    from = std::max(0L, from);
    return from < to ? s.substr(size_t(from), size_t(to - from)) : std::string();
}

// The first shift of the breakpoint search whose overlap is equal.
bool findMergeShift(const std::string& a, int bpA, const std::string& b, int bpB, int& found)
{
    const int na = int(a.size()), nb = int(b.size());
    const int s0 = bpA - bpB;
    // Shift s puts b[0] on a[s]. For s >= 0 the limit keeps a's breakpoint after b's start and b's
    // breakpoint before a's last base; below 0 the roles swap.
    const int positiveLimit = std::min(bpA, na - bpB - 1);
    const int negativeLimit = std::min(bpB, nb - bpA - 1);
    // With two 100-base reads, bpA 40 and bpB 30, s0 is 10, shifts -29 to 39 are allowed and
    // `last` is 39, just enough to reach -29.
    const int last = std::max(std::min(na - bpA - 1, bpB), std::min(bpA, nb - bpB - 1)) - 1;
    // textOverlapAt's test, with the overlap's first eight bases compared
    // as one word first: almost every shift of unrelated reads fails there
    // without a call.
    auto equalAt = [&](int s) {
        if (!(s >= 0 ? s < positiveLimit : -negativeLimit < s))
            return false;
        const int startA = std::max(s, 0), startB = std::max(-s, 0);
        const int len = std::min(na - startA, nb - startB);
        if (len <= 0)
            return len == 0;
        const char* pa = a.data() + startA;
        const char* pb = b.data() + startB;
        if (len >= 8) {
            uint64_t x, y;
            std::memcpy(&x, pa, 8);
            std::memcpy(&y, pb, 8);
            if (x != y)
                return false;
        } else if (pa[0] != pb[0]) {
            return false;
        }
        return std::memcmp(pa, pb, size_t(len)) == 0;
    };
    for (int j = 0; j <= last; ++j) {
        if (equalAt(s0 + j)) {
            found = s0 + j;
            return true;
        }
        // Shift s0 is tried once, and at equal distance from it the larger shift wins.
        if (j > 0 && equalAt(s0 - j)) {
            found = s0 - j;
            return true;
        }
    }
    return false;
}

// A member is a contig key and a position in that contig's list, so the lists must keep their
// order while groups refer to them.
const PointMtStruct& memberPoint(const PointMap& points, const GroupMember& member)
{
    return points.at(member.first)[size_t(member.second)];
}

unsigned membersReadCount(const PMUGroup& group, const PointMap& points)
{
    unsigned total = 0;
    for (const GroupMember& m : group.members)
        total += memberPoint(points, m).readCount;
    return total;
}

}  // namespace

bool textOverlapAt(const std::string& a, const std::string& b, int shift, unsigned& startA, unsigned& startB, int& len)
{
    startA = unsigned(std::max(shift, 0));
    startB = unsigned(std::max(-shift, 0));
    len = int(std::min(long(a.size()) - long(startA), long(b.size()) - long(startB)));
    // A negative length means a start lies past its string's end, so this returns before a pointer
    // is formed from it.
    if (len < 0)
        return true;
    return std::memcmp(a.data() + startA, b.data() + startB, size_t(len)) != 0;
}

bool textOverlapAtLeast(const std::string& a, const std::string& b, int shift, int minLen, unsigned& startA,
                        unsigned& startB, int& len)
{
    const bool differ = textOverlapAt(a, b, shift, startA, startB, len);
    return differ || len < minLen;
}

bool overlapsNearBreakpoints(const std::string& a, int bpA, const std::string& b, int bpB)
{
    int shift;
    return findMergeShift(a, bpA, b, bpB, shift);
}

bool mergeAtBreakpoints(const std::string& a, int bpA, const std::string& b, int bpB, std::string& beforeA,
                        std::string& afterA, std::string& beforeB, std::string& afterB)
{
    int s;
    if (!findMergeShift(a, bpA, b, bpB, s))
        return true;
    if (s >= 0) {
        beforeA = slice(a, 0, bpA);
        beforeB = slice(a, 0, long(s) + bpB);
    } else {
        beforeA = slice(b, 0, long(bpA) - s);
        beforeB = slice(b, 0, bpB);
    }
    // The read that reaches further right supplies the text after both cuts. With 10 bases each,
    // bpA 6, bpB 4 and s 3, A becomes a[0, 6) + b[3, 10) and B a[0, 7) + b[4, 10): the same 13
    // bases, cut at 6 and at 7.
    if (long(a.size()) - s < long(b.size())) {
        afterA = slice(b, long(bpA) - s);
        afterB = slice(b, bpB);
    } else {
        afterA = slice(a, bpA);
        afterB = slice(a, long(s) + bpB);
    }
    return false;
}

namespace {

uint64_t firstWord(const std::string& s)
{
    uint64_t w;
    std::memcpy(&w, s.data(), 8);
    return w;
}

// The top 10 bits of the product give 0 to 1023, one per filter bit; bit 130, for instance, is bit
// 2 of word 2.
unsigned wordBit(uint64_t w)
{
    return unsigned((w * 0x9E3779B97F4A7C15ull) >> 54);
}

// Words are taken at every start position, not just multiples of eight, because an overlap can
// begin anywhere. Clearing first lets a `PointText` be decoded again after a merge.
void fillWordFilter(const std::string& s, uint64_t bits[16])
{
    std::fill(bits, bits + 16, uint64_t(0));
    for (size_t i = 0; i + 8 <= s.size(); ++i) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        const unsigned b = wordBit(w);
        bits[b >> 6] |= uint64_t(1) << (b & 63);
    }
}

// A clear bit proves the word absent; a set bit may come from another word with the same hash, so
// it only lets the full search go ahead.
bool filterHas(const uint64_t bits[16], const std::string& s)
{
    const unsigned b = wordBit(firstWord(s));
    return (bits[b >> 6] >> (b & 63)) & 1;
}

// False when no allowed shift can make a (breakpoint bpA) and b equal: an
// allowed shift s >= 0 overlaps b from its start over at least
// min(bpB + 2, size(b)) bases, one below 0 overlaps a from its start over
// at least min(bpA + 2, size(a)); with both eight or more, b's first word
// is a word of a or a's first word one of b.
bool mayOverlap(const std::string& a, int bpA, const uint64_t bitsA[16], const std::string& b, int bpB,
                const uint64_t bitsB[16])
{
    // With bpB 5 only 7 shared bases are certain and b's first word could run past them, so the
    // search must decide. The size terms also keep `firstWord` inside the string.
    if (std::min<long>(bpB + 2L, long(b.size())) < 8 || std::min<long>(bpA + 2L, long(a.size())) < 8)
        return true;
    return filterHas(bitsA, b) || filterHas(bitsB, a);
}

}  // namespace

// Must run again whenever the point is repacked: a filter left from the old sequence could make
// `mayOverlap` reject a real match.
void PointText::decode(const PointMtStruct& p)
{
    seq = decodePointFull(p, breakpoint);
    reverse.resize(seq.size());
    reverseComplementInto(&reverse[0], seq.data(), int(seq.size()));
    fillWordFilter(seq, words[0]);
    fillWordFilter(reverse, words[1]);
}

// `group` must already index `groups`. The test on p's group keeps a point from being listed, and
// its reads counted, twice; words it held before stay in the pool.
void addToGroup(PointMtStruct& p, std::vector<PMUGroup>& groups, const std::string& before, const std::string& after,
                int group, const GroupMember& member, SequenceWordPool& pool)
{
    if (p.side() == 'L')
        packSequenceParts(p.seq, before, after, pool);
    else
        packSequenceParts(p.seq, after, before, pool);
    if (p.group != group) {
        groups[size_t(group)].members.push_back(member);
        p.group = group;
    }
}

bool mergePoints(PointMtStruct& a, PointText& textA, PointMtStruct& b, PointText& textB, std::vector<PMUGroup>& groups,
                 const GroupMember& memberA, const GroupMember& memberB, SequenceWordPool& pool)
{
    // Two existing groups are not joined, so a merge never moves a point from one group to
    // another.
    if (a.group >= 0 && b.group >= 0)
        return false;
    std::string beforeA, afterA, beforeB, afterB;
    const std::string& a0 = textA.seq;
    const std::string& b0 = textB.seq;
    const std::string& b1 = textB.reverse;
    // Reversing mirrors the breakpoint: offset 30 of 100 bases becomes 70.
    const int bpB1 = int(b1.size()) - textB.breakpoint;
    if (!mayOverlap(a0, textA.breakpoint, textA.words[0], b0, textB.breakpoint, textB.words[0]) ||
        mergeAtBreakpoints(a0, textA.breakpoint, b0, textB.breakpoint, beforeA, afterA, beforeB, afterB)) {
        std::string foundBefore, foundAfter;
        if (!mayOverlap(a0, textA.breakpoint, textA.words[0], b1, bpB1, textB.words[1]) ||
            mergeAtBreakpoints(a0, textA.breakpoint, b1, bpB1, beforeA, afterA, foundBefore, foundAfter))
            return false;
        // Back into B's own orientation.
        beforeB = reverseComplement(foundAfter);
        afterB = reverseComplement(foundBefore);
    }
    int group = a.group >= 0 ? a.group : b.group;
    if (group < 0) {
        group = int(groups.size());
        groups.emplace_back();
    }
    addToGroup(a, groups, beforeA, afterA, group, memberA, pool);
    addToGroup(b, groups, beforeB, afterB, group, memberB, pool);
    textA.decode(a);
    textB.decode(b);
    return true;
}

bool mergePoints(PointMtStruct& a, PointMtStruct& b, std::vector<PMUGroup>& groups, const GroupMember& memberA,
                 const GroupMember& memberB, SequenceWordPool& pool)
{
    if (a.group >= 0 && b.group >= 0)
        return false;
    PointText textA, textB;
    textA.decode(a);
    textB.decode(b);
    return mergePoints(a, textA, b, textB, groups, memberA, memberB, pool);
}

uint64_t groupAllPoints(PointMap& points, std::vector<PMUGroup>& groups, SequenceWordPool& pool, FILE* debug)
{
    // texts[c][i] belongs to the i-th point of contig c. Merging changes points but adds or
    // removes none, which keeps these indexes and the pointers in `contigs` valid.
    std::vector<std::vector<PointText>> texts(points.size());
    std::vector<std::pair<const std::string*, std::vector<PointMtStruct>*>> contigs;
    size_t c = 0;
    for (auto& entry : points) {
        contigs.emplace_back(&entry.first, &entry.second);
        texts[c].resize(entry.second.size());
        for (size_t i = 0; i < entry.second.size(); ++i)
            texts[c][i].decode(entry.second[i]);
        ++c;
    }
    uint64_t compared = 0;
    for (size_t ca = 0; ca < contigs.size(); ++ca) {
        std::vector<PointMtStruct>& listA = *contigs[ca].second;
        if (debug)
            std::fprintf(debug, "\rDedup %s........              ", contigs[ca].first->c_str());
        for (size_t i = 0; i < listA.size(); ++i) {
            const GroupMember memberA(*contigs[ca].first, unsigned(i));
            for (size_t cb = ca; cb < contigs.size(); ++cb) {
                std::vector<PointMtStruct>& listB = *contigs[cb].second;
                for (size_t j = cb == ca ? i + 1 : 0; j < listB.size(); ++j) {
                    // Pairs skipped below count too: 3 points in one contig and 2 in the next give
                    // 10.
                    ++compared;
                    // Both grouped: nothing can change, and the member name
                    // need not be built.
                    if (listA[i].group >= 0 && listB[j].group >= 0)
                        continue;
                    mergePoints(listA[i], texts[ca][i], listB[j], texts[cb][j], groups, memberA,
                                GroupMember(*contigs[cb].first, unsigned(j)), pool);
                }
            }
        }
    }
    return compared;
}

// The members include p itself, so its own count is not added again: two grouped points with 3 and
// 4 reads each report 7.
unsigned pointSupport(const std::vector<PMUGroup>& groups, const PointMap& points, const PointMtStruct* p)
{
    if (!p)
        return 0;
    if (p->group < 0)
        return p->readCount;
    return membersReadCount(groups[size_t(p->group)], points);
}

unsigned groupSupport(const std::vector<PMUGroup>& groups, const PointMap& points,
                      const std::vector<const PointMtStruct*>& list)
{
    unsigned total = 0;
    // Insertion succeeds only at a group's first appearance, so two listed points of a group with
    // 7 reads add 7, not 14.
    std::set<int> seen;
    for (const PointMtStruct* p : list) {
        if (p->group < 0)
            total += p->readCount;
        else if (seen.insert(p->group).second)
            total += membersReadCount(groups[size_t(p->group)], points);
    }
    return total;
}

// The result is the position in b that falls on position `end` of rcA, tried from size(b) - 1 down
// to 1. With 100 bases in rcA, 40 in b and end 30, i = 0 puts b at -9 and returns 39 if the 31
// shared bases agree.
int bestOverlapOffset(const std::string& rcA, const std::string& b, int end)
{
    const long nb = long(b.size()), na = long(rcA.size());
    if (nb <= 1)
        return -1;
    for (long i = 0; i <= nb - 2; ++i) {
        const long c = end + i - nb + 1;
        const long fromB = std::max(-c, 0L), fromA = std::max(c, 0L);
        const long len = std::min(na - fromA, nb - fromB);
        if (len < 0)
            continue;
        if (std::memcmp(rcA.data() + fromA, b.data() + fromB, size_t(len)) == 0)
            return int(end - c);
    }
    return -1;
}

// Side 1 keeps what lies before the cuts, side 2 what lies after them, with one read of each pair
// reverse-complemented. Without `forward` each join is the reverse complement of the forward one
// and its junction is mirrored.
bool joinInvertedPair(const std::string& a1, const std::string& a2, const std::string& b1, const std::string& b2,
                      int cut1, int cut2, int tail1, int tail2, std::string& join1, std::string& join2, unsigned& mid1,
                      unsigned& mid2, bool forward)
{
    const int n1 = int(a1.size()), n2 = int(a2.size());
    // These values stand when a side lacks a read, so the sign tests also check the cuts: with a1
    // absent, t1 is -cut1 and a positive cut1 returns false.
    int t1 = n1 - cut1, t2 = n2 - cut2;
    if (!a1.empty() && !b1.empty())
        t1 = bestOverlapOffset(reverseComplement(a1), b1, n1 - cut1);
    if (t1 < 0)
        return false;
    if (!a2.empty() && !b2.empty())
        t2 = bestOverlapOffset(reverseComplement(a2), b2, n2 - cut2);
    if (t2 < 0)
        return false;
    // Both sides have passed by now, so a false return leaves the outputs untouched.
    if (!a1.empty() && !b1.empty()) {
        if (forward) {
            // With cut1 60 and t1 45 the join has 105 bases and its junction at 60, or at 45 when
            // not forward.
            join1 = slice(a1, 0, cut1) + reverseComplement(slice(b1, 0, t1));
            mid1 = unsigned(cut1);
        } else {
            join1 = slice(b1, 0, t1) + reverseComplement(slice(a1, 0, cut1));
            mid1 = unsigned(t1);
        }
    } else if (!a1.empty()) {
        join1 = forward ? a1 : reverseComplement(a1);
        mid1 = unsigned(forward ? cut1 : n1 - cut1);
    } else {
        join1 = forward ? reverseComplement(b1) : b1;
        mid1 = unsigned(forward ? int(b1.size()) - tail1 : tail1);
    }
    if (!a2.empty() && !b2.empty()) {
        if (forward) {
            join2 = reverseComplement(slice(a2, cut2)) + slice(b2, t2);
            mid2 = unsigned(n2 - cut2);
        } else {
            join2 = reverseComplement(slice(b2, t2)) + slice(a2, cut2);
            mid2 = unsigned(int(b2.size()) - t2);
        }
    } else if (!a2.empty()) {
        join2 = forward ? reverseComplement(a2) : a2;
        mid2 = unsigned(forward ? n2 - cut2 : cut2);
    } else {
        join2 = forward ? b2 : reverseComplement(b2);
        mid2 = unsigned(forward ? tail2 : int(b2.size()) - tail2);
    }
    return true;
}

}  // namespace tnsv
