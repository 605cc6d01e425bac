#include "algo/TNsv/clipconsensus.h"

#include <algorithm>
#include <cstring>
#include <future>

#include "base/coop/threadcoop.h"
#include "readdata/reads/inputset.h"

void (*clipSupportTaskHook)(const SoftClipStruct& consensus) = nullptr;

namespace {

// Anchors of a consensus are compared over at most this many bases next to
// the breakpoint (all of them in syn_mode).
const int kAnchorCompareCap = 25;

struct ClipMatchBlock {
    Locus refStart;
    Locus refEnd;
    int readOffset;
};

// The match blocks of a read inside its walk window; false when it has none.
bool clipMatchBlocks(const Read& r, std::vector<ClipMatchBlock>& blocks)
{
    blocks.clear();
    Locus start, end;
    readWalkWindow(r, start, end);
    CigarBlockIter it;
    CigarBlockIter::init(r, it, start, end, CIGAR_CLASS_MATCH | CIGAR_CLASS_INS | CIGAR_CLASS_DEL | CIGAR_CLASS_SOFT);
    while (CigarBlockIter::next(r, it))
        if (it.opClass == CIGAR_CLASS_MATCH)
            blocks.push_back({it.blockRefStart, it.refCursor, it.blockReadStart});
    return !blocks.empty();
}

// The read offset of reference position x, -1 when no match block holds it.
int clipReadOffsetOf(const std::vector<ClipMatchBlock>& blocks, Locus x)
{
    for (const ClipMatchBlock& b : blocks)
        if (x >= b.refStart && x < b.refEnd)
            return static_cast<int>(x - b.refStart) + b.readOffset;
    return -1;
}

// How the read's bases agree with the clipped sequence across the
// breakpoint: n when all n compared bases agree, minus the bases agreeing
// before the first that does not, 0 when the read does not cross the
// breakpoint or its first base (or, for a tumor read, its anchor side)
// disagrees.
int crossingAgreement(const Read& r, const char* rb, const std::vector<ClipMatchBlock>& blocks, const SoftClipStruct& c,
                      bool tumor)
{
    const Locus p = c.breakpoint;
    const int length = r.length, lc = c.clippedLength, la = c.anchorLength;
    int n, agreed = 0;
    if (c.side == 1) {
        if (!(r.pos < p && p <= r.end))
            return 0;
        const int before = clipReadOffsetOf(blocks, p - 1);
        if (before < 0 || before + 1 >= length)
            return 0;
        const int o = before + 1;
        const int t = std::min(o, la);
        if (tumor && memcmp(c.anchor + la - t, rb + o - t, static_cast<size_t>(t)) != 0)
            return 0;
        n = std::min(length - o, lc);
        while (agreed < n && rb[o + agreed] == c.clipped[agreed])
            ++agreed;
    } else {
        if (!(r.pos <= p && p < r.end))
            return 0;
        const int o = clipReadOffsetOf(blocks, p);
        if (o <= 0)
            return 0;
        const int t = std::min(length - o, la);
        if (tumor && memcmp(c.anchor, rb + o, static_cast<size_t>(t)) != 0)
            return 0;
        n = std::min(o, lc);
        while (agreed < n && rb[o - 1 - agreed] == c.clipped[lc - 1 - agreed])
            ++agreed;
    }
    if (agreed == 0)
        return 0;
    return agreed == n ? n : -agreed;
}

// True when the normal read `r` shows the consensus' junction: its last k
// clipped bases joined to the seed read's next anchor bases, anywhere in r.
bool showsJunction(const Read& r, const char* rb, const SoftClipStruct& c, unsigned minMutLen)
{
    const int k = std::min(c.clippedLength, static_cast<int>(minMutLen));
    // The junction stops at the seed read's bases.
    const int j = std::min({c.anchorLength, k, c.seedAnchorLength});
    const char* junction = c.side == 0 ? c.clipped + c.clippedLength - k : c.clipped - j;
    return memmem(rb, static_cast<size_t>(r.length), junction, static_cast<size_t>(k + j)) != nullptr;
}

// Left low, right low, left high, right high of one side's records, with
// the cut point Q and the reference end R of their clipped sequences.
void clipSideSpan(const std::vector<SoftClipStruct*>& records, int side, unsigned* span, Locus& q, Locus& r)
{
    unsigned low = 2147483647u, high = 0;
    Locus leastP = 2147483647u, greatestP = 0;
    for (const SoftClipStruct* s : records) {
        const Locus p = s->breakpoint;
        const Locus before = static_cast<Locus>(side == 0 ? s->clippedLength : s->anchorLength);
        const Locus after = static_cast<Locus>(side == 0 ? s->anchorLength : s->clippedLength);
        low = std::min<unsigned>(low, p - std::min(p, before));
        high = std::max<unsigned>(high, p + after);
        leastP = std::min(leastP, p);
        greatestP = std::max(greatestP, p);
    }
    span[side] = low;
    span[side + 2] = high;
    q = side == 0 ? low : leastP;
    r = side == 0 ? greatestP : high;
}

// Moves every record of a side to the cut point: right clips that begin
// after Q take the anchor bases up to Q into their clipped sequence, left
// clips that end before R likewise up to R. A record whose anchor is too
// short for that is dropped.
void recutClips(const std::vector<SoftClipStruct*>& records, int side, Locus q, Locus r)
{
    for (SoftClipStruct* s : records) {
        s->state = 0;
        const Locus p = s->breakpoint;
        if (side == 1 ? p <= q : p >= r)
            continue;
        const int d = static_cast<int>(side == 1 ? p - q : r - p);
        if (d > s->anchorLength) {
            s->state = 2;
            continue;
        }
        if (side == 1)
            s->clipped -= d;
        else
            s->anchor += d;
        s->clippedLength += d;
        s->anchorLength -= d;
    }
}

bool clipSameBases(const char* a, const char* b, int n)
{
    return memcmp(a, b, static_cast<size_t>(n)) == 0;
}

// Whether record s agrees with the seed: its clipped sequence against the
// seed's next to the breakpoint, and their anchors over their first (left)
// or last (right) bases.
bool agreesWithSeed(const SoftClipStruct& seed, const SoftClipStruct& s, bool synMode)
{
    const int n = s.clippedLength;
    if (!clipSameBases(seed.side == 0 ? seed.clipped + seed.clippedLength - n : seed.clipped, s.clipped, n))
        return false;
    int v = std::min(s.anchorLength, seed.anchorLength);
    if (!synMode)
        v = std::min(v, kAnchorCompareCap);
    if (seed.side == 0)
        return clipSameBases(seed.anchor, s.anchor, v);
    return clipSameBases(seed.anchor + seed.anchorLength - v, s.anchor + s.anchorLength - v, v);
}

}  // namespace

void checkClipSupport(const std::vector<const Read*>& reads, SoftClipStruct& c, const unsigned* span,
                      unsigned minMutLen, int tumorIndex)
{
    c.state = 1;
    const unsigned lo = span[c.side], hi = span[c.side + 2];
    if (lo >= hi)
        return;
    const int mm = static_cast<int>(minMutLen);
    thread_local std::vector<ClipMatchBlock> blocks;
    for (const Read* r : reads) {
        if (static_cast<uint64_t>(r->end) + 1 <= lo || r->pos > hi)
            continue;
        if (!clipMatchBlocks(*r, blocks))
            continue;
        const char* rb = r->bases();
        const bool tumor = r->readGroup && r->readGroup->sampleIndex == tumorIndex;
        int agreement;
        if (!tumor && showsJunction(*r, rb, c, minMutLen))
            agreement = std::min(c.clippedLength, mm);
        else if (!(agreement = crossingAgreement(*r, rb, blocks, c, tumor)))
            continue;
        if (tumor) {
            if (agreement > 0) {
                c.support += 1;
                c.mapqSum += r->mapq;
            } else {
                c.extension = std::max(c.extension, static_cast<unsigned>(-agreement));
            }
            continue;
        }
        // A normal read: the clipped bases it carries, and whether it is
        // clipped itself at the breakpoint by more than the minimum.
        const unsigned a = static_cast<unsigned>(std::abs(agreement));
        unsigned f;
        Locus b;
        if (c.side == 0) {
            f = static_cast<unsigned>(blocks.front().readOffset);
            b = blocks.front().refStart;
        } else {
            const ClipMatchBlock& last = blocks.back();
            f = static_cast<unsigned>(r->length - last.readOffset - static_cast<int>(last.refEnd - last.refStart));
            b = last.refEnd;
        }
        if (a >= minMutLen || a >= c.supportedClipLength || (f > minMutLen && b == c.breakpoint)) {
            c.state = 2;
            c.support = 0;
            return;
        }
        c.extension = std::max(c.extension, a);
    }
}

void ClipConsensus::clear()
{
    keys.clear();
    consensus.clear();
    anySpan = false;
}

void ClipConsensus::group(SoftClipStruct& record, int maxLocusGap)
{
    const Locus p = record.breakpoint;
    const Locus g = static_cast<Locus>(std::max(maxLocusGap, 0));
    const Locus first = p - std::min(p, g);
    // The lowest existing key of [p - g, p + g].
    auto it = keys.lower_bound(first);
    if (it == keys.end() || it->first > p + g)
        it = keys.emplace(p, Key()).first;
    it->second.sides[record.side].push_back(&record);
}

bool ClipConsensus::buildSide(Locus key, Key& k, int side, const ClipConsensusSettings& settings)
{
    std::vector<SoftClipStruct*>& records = k.sides[side];
    Locus q = 0, r = 0;
    clipSideSpan(records, side, k.span, q, r);
    if (q >= r)
        return false;
    recutClips(records, side, q, r);
    const unsigned m = static_cast<unsigned>(settings.initMinReadSupport);
    const int mm = settings.minMutLen;
    if (records.size() <= m)
        return true;
    // Longest clipped sequence first; equal lengths in the order made.
    std::sort(records.begin(), records.end(), [](const SoftClipStruct* a, const SoftClipStruct* b) {
        return a->clippedLength != b->clippedLength ? a->clippedLength > b->clippedLength : a < b;
    });
    if (records.front()->clippedLength < mm)
        return true;
    SoftClipStruct best;
    int bestSupport = 0;
    for (size_t i = 0; i < records.size() && records[i]->clippedLength >= mm; ++i) {
        const SoftClipStruct& seed = *records[i];
        if (seed.state != 0)
            continue;
        int support = seed.support, mapqSum = seed.mapqSum;
        unsigned members = 1, supportedClipLength = 0;
        const char* anchor = seed.anchor;
        int anchorLength = seed.anchorLength;
        for (size_t j = i + 1; j < records.size(); ++j) {
            SoftClipStruct& s = *records[j];
            if (s.state == 2 || !agreesWithSeed(seed, s, settings.synMode))
                continue;
            ++support;
            mapqSum += s.mapqSum;
            ++members;
            s.state = 1;
            if (s.anchorLength > anchorLength) {
                anchor = s.anchor;
                anchorLength = s.anchorLength;
            }
            if (members == m + 1)
                supportedClipLength = static_cast<unsigned>(s.clippedLength);
        }
        if (static_cast<unsigned>(support) > m && support > bestSupport) {
            bestSupport = support;
            best = seed;
            best.anchor = anchor;
            best.anchorLength = anchorLength;
            best.seedAnchorLength = seed.anchorLength;
            best.support = support;
            best.mapqSum = mapqSum;
            best.extension = 0;
            best.supportedClipLength = supportedClipLength;
            best.state = 0;
        }
    }
    if (bestSupport > 0)
        consensus.push_back({best, key, k.span});
    return true;
}

void ClipConsensus::buildConsensus(const ClipConsensusSettings& settings)
{
    consensus.clear();
    anySpan = false;
    for (auto& entry : keys)
        for (int side = 0; side < 2; ++side)
            if (buildSide(entry.first, entry.second, side, settings))
                anySpan = true;
}

void ClipConsensus::checkSupport(const std::vector<const Read*>& reads, const ClipConsensusSettings& settings,
                                 thread_coop* pool)
{
    if (!anySpan)
        return;
    const unsigned mm = static_cast<unsigned>(settings.minMutLen);
    if (!pool || consensus.size() <= kParallelChecks) {
        for (Consensus& c : consensus)
            checkClipSupport(reads, c.record, c.span, mm, settings.tumorIndex);
        return;
    }
    // A read decodes its bases on first use: decoded here, the tasks only
    // read them.
    for (const Read* r : reads)
        r->bases();
    std::vector<std::future<void>> tasks;
    tasks.reserve(consensus.size());
    const int tumorIndex = settings.tumorIndex;
    for (Consensus& c : consensus)
        tasks.push_back(pool->submit([&reads, &c, mm, tumorIndex] {
            if (clipSupportTaskHook)
                clipSupportTaskHook(c.record);
            checkClipSupport(reads, c.record, c.span, mm, tumorIndex);
        }));
    pool->waitAll(tasks);
}

void ClipConsensus::finalFilter(const ClipConsensusSettings& settings, const uint64_t* depth, Locus f0, Locus f1,
                                std::vector<BreakpointCandidate>& out) const
{
    out.clear();
    const unsigned mm = static_cast<unsigned>(settings.minMutLen);
    for (size_t i = 0; i < consensus.size();) {
        // One key's records.
        size_t end = i;
        int64_t keySupport = 0;
        while (end < consensus.size() && consensus[end].key == consensus[i].key)
            keySupport += consensus[end++].record.support;
        if (settings.synMode && keySupport <= settings.minReadSupport) {
            i = end;
            continue;
        }
        for (; i < end; ++i) {
            const SoftClipStruct& c = consensus[i].record;
            const unsigned x = c.extension;
            const unsigned lc = static_cast<unsigned>(c.clippedLength);
            if (c.state != 1 || x >= mm || lc < mm + x || x > c.breakpoint)
                continue;
            BreakpointCandidate b;
            const std::string clipped(c.clipped, lc), anchor(c.anchor, static_cast<size_t>(c.anchorLength));
            // The x clipped bases next to the breakpoint lie on the
            // reference side, as unclipped reads showed.
            if (c.side == 0) {
                b.position = c.breakpoint - x;
                b.ref = clipped.substr(lc - x) + anchor;
                b.alt = clipped.substr(0, lc - x);
            } else {
                b.position = c.breakpoint + x;
                b.ref = anchor + clipped.substr(0, x);
                b.alt = clipped.substr(x);
            }
            b.end = b.position + 1;
            b.type = c.side == 0 ? 'L' : 'R';
            b.rct = static_cast<uint32_t>(c.support);
            b.tmapq = static_cast<uint32_t>(c.mapqSum);
            const Locus at = b.position < f0 ? 0 : b.position < f1 ? b.position - f0 : f1 - 1 - f0;
            b.rd = static_cast<uint32_t>(depth[at]);
            out.push_back(std::move(b));
        }
    }
    std::stable_sort(out.begin(), out.end(), [](const BreakpointCandidate& a, const BreakpointCandidate& b) {
        return a.position < b.position;
    });
}

std::vector<const SoftClipStruct*> ClipConsensus::consensusRecords() const
{
    std::vector<const SoftClipStruct*> out;
    for (const Consensus& c : consensus)
        out.push_back(&c.record);
    return out;
}

bool writeDataLines(FILE* out, const char* contig, const std::vector<BreakpointCandidate>& candidates)
{
    for (const BreakpointCandidate& b : candidates)
        if (fprintf(out, "%s\t%u\t*\t*\t*\t*\t*\tend=%u;rct=%u;type=%c;ref=%s;alt=%s;tmapq=%u;rd=%u\n", contig,
                    b.position + 1, b.end + 1, b.rct, b.type, b.ref.c_str(), b.alt.c_str(), b.tmapq, b.rd) < 0)
            return false;
    return true;
}
