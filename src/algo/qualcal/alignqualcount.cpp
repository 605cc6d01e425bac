// The counting of AlignQualBase: which bases of a read count, their error
// events and BAQ-spread error weights, their covariate keys, and the cells
// they add to.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "algo/qualcal/alignqualbase.h"
#include "algo/qualcal/covariates.h"
#include "base/errfmt.h"
#include "readdata/reads/inputset.h"
#include "readdata/reads/read.h"

namespace {

// Plain codes for the operations kept in ops_, translated from the iterator's CIGAR classes in
// prepareRead. A reference gap (N) has no code of its own: it is stored as OP_D with the flag
// `gap` set.
enum OpClass : uint8_t {
    OP_M = 0,
    OP_I = 1,
    OP_D = 2,
    OP_S = 3
};

// The flag bits of the SAM format that the counting tests.
constexpr uint16_t kPaired = 0x1, kUnmapped = 0x4, kMateUnmapped = 0x8, kReverse = 0x10, kMateReverse = 0x20,
                   kSecond = 0x80;
// The lowest quality that still counts: countRead skips a base below it, so quality 6 is counted
// and 5 is not.
constexpr int kMinCountedQuality = 6;
constexpr int kTailThreshold = 2;
// BAQ's half band: the reference window reaches this far past the read.
constexpr int kBaqPad = 3;

// The base index of the counting: '*' counts as A.
struct BaseIndex {
    int8_t v[256];
    BaseIndex()
    {
        // Everything outside the letters set below, N included, gets 4. Two such characters
        // therefore compare as equal, and one of them against A, C, G or T compares as a mismatch.
        memset(v, 4, sizeof(v));
        v['A'] = v['a'] = v['*'] = 0;
        v['C'] = v['c'] = 1;
        v['G'] = v['g'] = 2;
        v['T'] = v['t'] = 3;
    }
    // The cast keeps a character above 127 from becoming a negative index where char is signed.
    int operator()(char c) const { return v[static_cast<unsigned char>(c)]; }
};
const BaseIndex baseIndex;

}  // namespace

// Walks the CIGAR blocks inside the fragment window and writes them to ops_ and lens_, which the
// next call overwrites. Soft clips become OP_S and stay in p.length, while bases cut by the window
// leave it. An uncut 5S90M5S read gives S5 M90 S5 with length 100, and countStep then strips the
// clips down to 90.
bool AlignQualBase::prepareRead(const Read& read, uint32_t contigLength, PreparedRead& p)
{
    Locus winStart = read.pos, winEnd = read.end;
    // The window narrows for a pair with both mates mapped, on opposite strands and with a nonzero
    // insert size. The negations turn the two strand bits, which have different values, into
    // booleans that can be compared.
    if ((read.flag & kPaired) && !(read.flag & kUnmapped) && !(read.flag & kMateUnmapped) && read.isize != 0 &&
        !(read.flag & kReverse) != !(read.flag & kMateReverse) && read.mpos >= 0) {
        const int64_t mateStart = read.mpos;
        if (read.flag & kReverse) {
            // A reverse read is cut where it reaches to the left of its mate's start, since those
            // bases lie outside the fragment.
            if (static_cast<int64_t>(read.end) > mateStart + 1)
                winStart = std::max<Locus>(read.pos, static_cast<Locus>(mateStart));
        } else if (static_cast<int64_t>(read.pos) <= mateStart + read.isize) {
            // A forward read ends at the fragment's end. With pos 100, isize 150 and end 260, the
            // window ends at 250 and the last ten reference positions are left out.
            int64_t fragmentEnd = static_cast<int64_t>(read.pos) + std::abs(static_cast<int64_t>(read.isize));
            winEnd = static_cast<Locus>(std::min<int64_t>(winEnd, fragmentEnd));
        }
    }
    // The caller reuses one record for all its reads, so the flags and cutStart of the previous
    // read must be cleared.
    p = PreparedRead();
    // Every CIGAR operation gives at most one block and one gap, plus the clips.
    const size_t most = 2 * static_cast<size_t>(read.nCigar) + 2;
    if (ops_.size() < most) {
        ops_.resize(most);
        lens_.resize(most);
    }
    uint8_t* ops = ops_.data();
    int32_t* lens = lens_.data();
    int n = 0;
    // Does no bounds check: it relies on the arrays having been grown to `most` above.
    auto add = [&](uint8_t cls, int32_t len) {
        ops[n] = cls;
        lens[n] = len;
        ++n;
    };
    CigarBlockIter it;
    // The mask leaves out N, so a reference skip shows up below as a jump between the end of one
    // block and the start of the next.
    CigarBlockIter::init(read, it, winStart, winEnd, CIGAR_CLASS_MATCH | CIGAR_CLASS_INS | CIGAR_CLASS_DEL);
    bool first = true;
    Locus lastRefEnd = 0;
    int32_t lastReadEnd = 0;
    uint8_t lastClass = OP_M;
    while (CigarBlockIter::next(read, it)) {
        uint8_t cls = it.opClass == CIGAR_CLASS_MATCH ? OP_M : it.opClass == CIGAR_CLASS_INS ? OP_I : OP_D;
        // A deletion has no read bases, so its length is measured on the reference; matches and
        // insertions are measured on the read.
        int32_t len =
            cls == OP_D ? static_cast<int32_t>(it.refCursor - it.blockRefStart) : it.readCursor - it.blockReadStart;
        if (first) {
            first = false;
            p.alignedStart = it.blockRefStart;
            // Read bases before the first block are either a soft clip or bases the window
            // removed. If the block starts no later than the read's own position, the window cut
            // nothing and they become an OP_S. Otherwise they go to cutStart, together with any
            // clip in front of them, and drop out of the length.
            if (it.blockReadStart > 0) {
                if (read.pos >= it.blockRefStart) {
                    add(OP_S, it.blockReadStart);
                    p.startsWithS = true;
                    p.clippedStart = true;
                } else {
                    p.cutStart = it.blockReadStart;
                    p.clippedStart = true;
                }
            }
        } else if (it.blockRefStart > lastRefEnd) {
            // A reference gap (N) between aligned blocks.
            add(OP_D, static_cast<int32_t>(it.blockRefStart - lastRefEnd));
            p.gap = true;
            lastClass = OP_D;
        }
        if (len > 0) {
            add(cls, len);
            lastClass = cls;
        }
        lastRefEnd = it.refCursor;
        lastReadEnd = it.readCursor;
    }
    // No block fell inside the window; apart from its length, p then holds just its defaults.
    if (first) {
        p.length = 0;
        return false;
    }
    p.alignedEnd = lastRefEnd;
    p.length = read.length - p.cutStart;
    const int32_t rest = read.length - lastReadEnd;
    // The last block ends before the read does, so the window cut the end and the remaining bases
    // leave the length. A 100-base read cut after base 80 has rest 20 and length 80. If the read's
    // end was reached, the remaining bases are a soft clip and are kept as OP_S.
    if (read.end > lastRefEnd) {
        p.length -= rest;
        if (rest > 0)
            p.clippedEnd = true;
        if (n > 0 && lastClass == OP_D) {
            // The window cut inside or after a deletion: it does not end the read.
            --n;
            // lens[n] still holds the operation just dropped. Taking its length off puts
            // alignedEnd back at the end of the last operation that has read bases.
            p.alignedEnd -= static_cast<Locus>(lens[n]);
        }
    } else if (rest > 0) {
        add(OP_S, rest);
        p.clippedEnd = true;
        p.endsWithS = true;
    }
    p.nOps = n;
    // A leading deletion (or gap) is passed over.
    if (n > 0 && ops[0] == OP_D) {
        // The start moves past the deletion so that the first remaining operation lines up with
        // alignedStart; knownSiteMask and countRead both count reference offsets from there.
        p.alignedStart += static_cast<Locus>(lens[0]);
        memmove(ops, ops + 1, static_cast<size_t>(n - 1));
        memmove(lens, lens + 1, static_cast<size_t>(n - 1) * sizeof(int32_t));
        p.nOps = --n;
    }
    // An insertion at an unclipped edge of the read widens the BAQ window by its length, because
    // its bases are part of the query but take no reference. With alignedStart 1000 and a leading
    // insertion of 2, the window starts at 1000 - 3 - 2 = 995.
    int64_t leadIns = 0, trailIns = 0;
    const int firstOp = p.startsWithS ? 1 : 0, lastOp = p.endsWithS ? n - 2 : n - 1;
    if (!p.clippedStart && firstOp < n && ops[firstOp] == OP_I)
        leadIns = lens[firstOp];
    if (!p.clippedEnd && lastOp >= 0 && ops[lastOp] == OP_I)
        trailIns = lens[lastOp];
    // Computed in signed 64 bits so that a start near position 0 becomes negative and is clipped,
    // not wrapped.
    int64_t ws = static_cast<int64_t>(p.alignedStart) - kBaqPad - leadIns;
    // Kept beside the clipped end because errorWeights turns down a read whose unclipped window
    // passes the contig's end.
    p.baqEndUnclipped = static_cast<int64_t>(p.alignedEnd) + kBaqPad + trailIns;
    p.baqStart = static_cast<Locus>(std::max<int64_t>(ws, 0));
    p.baqEnd = static_cast<Locus>(std::min<int64_t>(p.baqEndUnclipped, contigLength));
    return true;
}

// Marks in mask_ the counted bases that a known site covers. Sites are half-open, and the index is
// relative to the first counted base, with clips already stripped. For 10M3I10M starting at 100,
// the site 109 to 111 maps to bases 9 and 13, so the inserted bases between them are masked as
// well.
void AlignQualBase::knownSiteMask(const std::vector<std::pair<int32_t, int32_t>>& sites, Locus p0, const Read& read,
                                  const PreparedRead& p, const uint8_t* ops, const int32_t* lens, int nOps, int length)
{
    mask_.assign(static_cast<size_t>(length), 0);
    // The counted base aligned to a reference offset from the aligned start:
    // a deletion maps to the base before it, a place before the first base to 0.
    auto readOffset = [&](int64_t ref) -> int {
        int64_t r = 0, f = 0;
        for (int k = 0; k < nOps; ++k) {
            int32_t n = lens[k];
            if (ops[k] == OP_M) {
                if (ref < f + n)
                    return static_cast<int>(r + std::max<int64_t>(ref - f, 0));
                f += n;
                r += n;
            } else if (ops[k] == OP_I) {
                r += n;
            } else if (ops[k] == OP_D) {
                // For 10M2D10M, reference offsets 10 and 11 fall in the deletion and both give
                // base 9.
                if (ref < f + n)
                    return static_cast<int>(std::max<int64_t>(r - 1, 0));
                f += n;
            }
        }
        // An offset past the last operation falls on the last base.
        return length - 1;
    };
    for (const auto& site : sites) {
        int64_t s = static_cast<int64_t>(site.first) + p0, e = static_cast<int64_t>(site.second) + p0;
        // Passes over sites that do not overlap the read or its aligned part, so the offsets
        // handed to readOffset lie inside the aligned range.
        if (e <= read.pos || s >= read.end || s >= p.alignedEnd || e <= p.alignedStart)
            continue;
        int first = s <= p.alignedStart ? 0 : readOffset(s - p.alignedStart);
        int last = e > p.alignedEnd ? length - 1 : readOffset(e - 1 - p.alignedStart);
        for (int i = std::max(first, 0); i <= last && i < length; ++i)
            mask_[static_cast<size_t>(i)] = 1;
    }
}

// Takes each read through the same steps: find its table read group, prepare its operations, strip
// the soft clips, mask the known sites, then count. The order matters because countRead uses the
// mask_ and the operation arrays that the earlier steps leave behind.
void AlignQualBase::countStep(Locus p0, int64_t p0Offset, const char* ref, int64_t refLength,
                              const std::vector<std::pair<int32_t, int32_t>>& sites,
                              const std::vector<const Read*>& reads, uint32_t contigLength,
                              const std::vector<int32_t>& readGroupTable)
{
    PreparedRead p;
    for (const Read* read : reads) {
        if (!read->readGroup)
            continue;
        size_t merged = static_cast<size_t>(read->readGroup->index);
        // A read group beyond the end of the table is treated like one mapped to -1.
        int rg = merged < readGroupTable.size() ? readGroupTable[merged] : -1;
        if (rg < 0 || readGroups[static_cast<size_t>(rg)].platform < 0)
            continue;
        // A read stored without qualities has no reported quality to
        // recalibrate: none of its events (its insertions and deletions
        // included, keyed at the default 45) is evidence.
        if (read->storedWithoutQuals())
            continue;
        if (!prepareRead(*read, contigLength, p) || p.length <= 0)
            continue;
        // Taken after prepareRead, which may reallocate both vectors.
        const uint8_t* ops = ops_.data();
        const int32_t* lens = lens_.data();
        int nOps = p.nOps;
        int base0 = p.cutStart, length = p.length;
        // Removes the leading clip from the operations, the first base and the length together, so
        // that index 0 of the per-base arrays is the first counted base.
        if (p.startsWithS) {
            base0 += lens[0];
            length -= lens[0];
            ++ops;
            ++lens;
            --nOps;
        }
        if (p.endsWithS) {
            // lens and nOps have already moved past a leading clip, so this is still the last
            // operation.
            length -= lens[nOps - 1];
            --nOps;
        }
        if (length <= 0 || nOps <= 0)
            continue;
        knownSiteMask(sites, p0, *read, p, ops, lens, nOps, length);
        CountedRead c;
        c.read = read;
        c.base0 = base0;
        c.length = length;
        c.ops = ops;
        c.lens = lens;
        c.nOps = nOps;
        // The record borrows p and the operation arrays. It is valid until the next prepareRead
        // call, which is long enough for countRead.
        c.prepared = &p;
        c.ref = ref;
        c.refStart = static_cast<int64_t>(p0) - p0Offset;
        c.refLength = refLength;
        c.contigLength = contigLength;
        c.readGroup = rg;
        c.platform = readGroups[static_cast<size_t>(rg)].platform;
        countRead(c);
    }
}

// Turns each base's machine cycle into a key from 0 to 2N + 1, matching cycleKeys(). Cycles -N to
// N are shifted by N, and 2N + 1 means no cycle. With N = 500, the first base of a forward
// first-of-pair read has cycle 1 and key 501; if the read is second of its pair, the cycle is -1
// and the key 499.
void AlignQualBase::computeCycleKeys(const CountedRead& c, const char* bases)
{
    const int L = c.length, N = args.maximum_cycle_value;
    const int noCycle = 2 * N + 1;
    const bool reverse = c.read->flag & kReverse;
    const bool second = (c.read->flag & kPaired) && (c.read->flag & kSecond);
    cycleM_.resize(static_cast<size_t>(L));
    cycleID_.resize(static_cast<size_t>(L));
    if (c.platform >= 0 && c.platform <= 3) {
        // Checked before any key is made: a longer read would give keys outside the cycle columns
        // and reach into other cells.
        if (L > N)
            throwCycleLimit(L, N);
        for (int i = 0; i < L; ++i) {
            // On the reverse strand the stored bases run against sequencing order, so the last
            // stored base is cycle 1.
            int cycle = reverse ? L - i : i + 1;
            if (second)
                cycle = -cycle;
            int key = cycle + N;
            cycleM_[static_cast<size_t>(i)] = key;
            // Indel events get no cycle within four bases of either end. In a 100-base read, bases
            // 4 to 95 keep theirs; a read of eight bases or fewer has none.
            cycleID_[static_cast<size_t>(i)] = L <= 8 || i < 4 || i >= L - 4 ? noCycle : key;
        }
        return;
    }
    if (c.platform < 5 || c.platform > 9)
        throwUnsupportedPlatform(c.platform);
    // Flow reads get one key per base, however long they are.
    flowCycles(bases, L, reverse, second, cycleM_);
    // Here a cycle beyond the limit becomes the no-cycle key and does not stop the run, unlike the
    // length check above.
    for (int32_t& k : cycleM_)
        k = k > N || k < -N ? noCycle : k + N;
    std::copy(cycleM_.begin(), cycleM_.end(), cycleID_.begin());
}

void AlignQualBase::warnTooWide(const Read& read, int window, int query)
{
    bool& local = tooWideWarnedHere_;
    // exchange returns the old value, so when several engines share the atomic flag just one of
    // them sees false and prints.
    if (tooWideWarned ? tooWideWarned->exchange(true) : std::exchange(local, true))
        return;
    fprintf(stderr,
            "Warning: QualCal: read %s spans %d reference bases for %d aligned bases, too wide for base alignment "
            "quality: it is not counted, nor is any read as wide (this warning is given once)\n",
            read.name, window, query);
}

// Fills weights_ from the flags_ that countRead has set, spreading each error over neighbouring
// bases whose alignment is in doubt. It returns false when the read cannot be realigned, and the
// caller then counts nothing of it.
bool AlignQualBase::errorWeights(const CountedRead& c, const char* bases, const uint8_t* quals)
{
    const PreparedRead& p = *c.prepared;
    const int L = c.length;
    // With a contig of 1000 bases and alignedEnd 998, the window would end at 1001, so the read is
    // dropped.
    if (p.baqEndUnclipped > c.contigLength)
        return false;
    // The query runs over the M and I operations.
    int qb = -1, qe = -1, r = 0;
    for (int k = 0; k < c.nOps; ++k) {
        if (c.ops[k] == OP_M || c.ops[k] == OP_I) {
            if (qb < 0)
                qb = r;
            qe = r + c.lens[k];
        }
        if (c.ops[k] != OP_D)
            r += c.lens[k];
    }
    if (qb < 0 || qe <= qb)
        return false;
    if (qe - qb == 1) {
        fprintf(stderr, "Warning: query length is 1. Skip this read\n");
        return false;
    }
    const int lq = qe - qb;
    // The window must lie wholly inside the reference bases of this step, since align reads lRef
    // of them from winOffset on.
    const int64_t winOffset = static_cast<int64_t>(p.baqStart) - c.refStart;
    const int lRef = static_cast<int>(p.baqEnd - p.baqStart);
    if (winOffset < 0 || winOffset + lRef > c.refLength || lRef <= 0)
        return false;
    // Tested before align, so a read with a very long deletion or gap cannot ask for an oversized
    // matrix.
    if (BaqHmm::bandCells(lRef, lq) > BaqHmm::kMaxCells) {
        warnTooWide(*c.read, lRef, lq);
        return false;
    }
    baqState_.resize(static_cast<size_t>(lq));
    baqQual_.resize(static_cast<size_t>(lq));
    hmm_.align(c.ref + winOffset, lRef, bases + qb, quals + qb, lq, baqState_.data(), baqQual_.data());
    // Uncertainty of each base: how much of its quality the alignment does
    // not support.
    uncertain_.assign(static_cast<size_t>(L), 0);
    int readAt = 0;
    // Counted from baqStart, the origin of the reference offsets in the alignment states, so the
    // two can be compared below.
    int64_t refAt = static_cast<int64_t>(p.alignedStart) - p.baqStart;
    for (int k = 0; k < c.nOps; ++k) {
        int32_t n = c.lens[k];
        if (c.ops[k] == OP_M) {
            for (int j = 0; j < n; ++j) {
                int i = readAt + j;
                if (i < qb || i >= qe)
                    continue;
                int state = baqState_[static_cast<size_t>(i - qb)];
                int q = quals[i];
                // The alignment disagrees when its state has the low bit set or names another
                // reference position; the base's supported quality is then 4. A base of quality 30
                // gets 26 in that case, 8 if the alignment gives it 22, and 0 if it gives 30 or
                // more. What follows just asks whether the value is zero.
                int capped = (state & 1) || (state >> 2) != refAt + j
                                 ? 4
                                 : std::min<int>(baqQual_[static_cast<size_t>(i - qb)], q);
                uncertain_[static_cast<size_t>(i)] = static_cast<uint8_t>(q - capped);
            }
            readAt += n;
            refAt += n;
        } else if (c.ops[k] == OP_I || c.ops[k] == OP_S) {
            readAt += n;
        } else {
            refAt += n;
        }
    }
    // If the operations do not add up to the counted length, the offsets cannot be relied on, and
    // every base keeps its own flags.
    if (readAt != L)
        std::fill(uncertain_.begin(), uncertain_.end(), 0);
    // Runs of uncertain bases share the mean of their flags with the
    // certain bases around them.
    for (int e = 0; e < kRecalEvents; ++e)
        weights_[e].resize(static_cast<size_t>(L));
    // The mean keeps the total of the flags over the span. If bases 4 to 6 are uncertain and 5 is
    // a mismatch, the span is 3 to 7 and each of its five bases gets 0.2.
    auto spread = [&](int from, int to) {
        for (int e = 0; e < kRecalEvents; ++e) {
            double sum = 0;
            for (int i = from; i <= to; ++i)
                sum += flags_[e][static_cast<size_t>(i)];
            double mean = sum / (to - from + 1);
            for (int i = from; i <= to; ++i)
                weights_[e][static_cast<size_t>(i)] = mean;
        }
    };
    int blockStart = -1;
    for (int i = 0; i < L; ++i) {
        if (uncertain_[static_cast<size_t>(i)]) {
            if (blockStart < 0)
                blockStart = i;
            continue;
        }
        // A certain base closes the run before it and belongs to its span. When a single certain
        // base separates two runs, the later spread overwrites its weight.
        if (blockStart >= 0) {
            spread(std::max(blockStart - 1, 0), i);
            blockStart = -1;
        } else {
            for (int e = 0; e < kRecalEvents; ++e)
                weights_[e][static_cast<size_t>(i)] = flags_[e][static_cast<size_t>(i)];
        }
    }
    // A run that reaches the end of the read has no certain base after it, so the span stops at
    // the last base.
    if (blockStart >= 0)
        spread(std::max(blockStart - 1, 0), L - 1);
    return true;
}

// Flags the read's events, has errorWeights spread them, then adds every unskipped base to the
// cells of all three event blocks. Whatever can reject the read comes before the first increment,
// so a rejected read leaves no partial counts.
void AlignQualBase::countRead(const CountedRead& c)
{
    const Read& read = *c.read;
    const int L = c.length;
    const bool reverse = read.flag & kReverse;
    const char* bases = read.bases() + c.base0;
    const uint8_t* quals = read.quals() + c.base0;
    // Reads without their own BI/BD text, or with one shorter than the read,
    // count as all 'N'.
    const char* bi = read.getBITag();
    const char* bd = read.getBDTag();
    if (strnlen(bi, static_cast<size_t>(read.length)) < static_cast<size_t>(read.length))
        bi = defaultIndelQuals(read.length);
    if (strnlen(bd, static_cast<size_t>(read.length)) < static_cast<size_t>(read.length))
        bd = defaultIndelQuals(read.length);
    bi += c.base0;
    bd += c.base0;

    // Error events.
    bool any = false;
    for (int e = 0; e < kRecalEvents; ++e)
        flags_[e].assign(static_cast<size_t>(L), 0);
    int r = 0;
    int64_t f = static_cast<int64_t>(c.prepared->alignedStart) - c.refStart;
    for (int k = 0; k < c.nOps; ++k) {
        int32_t n = c.lens[k];
        switch (c.ops[k]) {
        case OP_M:
            for (int j = 0; j < n; ++j) {
                int64_t at = f + j;
                // A position outside the supplied reference reads as 0, which has base index 4 and
                // so mismatches A, C, G and T.
                char refBase = at >= 0 && at < c.refLength ? c.ref[at] : 0;
                if (baseIndex(bases[r + j]) != baseIndex(refBase)) {
                    flags_[EVENT_MISMATCH][static_cast<size_t>(r + j)] = 1;
                    any = true;
                }
            }
            r += n;
            f += n;
            break;
        case OP_I: {
            // An insertion is charged to the base sequenced just before it. In 10M2I10M that is
            // base 9 on the forward strand and base 12 on the reverse strand. If the insertion is
            // at the edge with no such base, it is not flagged.
            int at = reverse ? r + n : r - 1;
            if (at >= 0 && at < L) {
                flags_[EVENT_INSERTION][static_cast<size_t>(at)] = 1;
                any = true;
            }
            r += n;
            break;
        }
        case OP_D: {
            // The same rule for a deletion, which takes no read bases: in 10M3D10M it is base 9
            // forward and base 10 reverse.
            int at = reverse ? r : r - 1;
            if (k > 0 && at >= 0 && at < L) {
                flags_[EVENT_DELETION][static_cast<size_t>(at)] = 1;
                any = true;
            }
            f += n;
            break;
        }
        case OP_S:
            r += n;
            break;
        default:
            fprintf(stderr, "Error: unrecognized CIGAR operator 0 %d\n", c.ops[k]);
            break;
        }
    }
    // A read without events needs no realignment: it adds observations with zero errors. One with
    // events that errorWeights turns down is dropped whole, observations included.
    if (any && !errorWeights(c, bases, quals))
        return;

    // Skipped bases: known sites, low qualities, letters other than A, C, G, T.
    skip_.resize(static_cast<size_t>(L));
    for (int i = 0; i < L; ++i)
        skip_[static_cast<size_t>(i)] =
            mask_[static_cast<size_t>(i)] || quals[i] < kMinCountedQuality || baseIndex(bases[i]) > 3;
    QCalCount* cells = this->cells(c.readGroup);
    // May throw for a read over the cycle limit, so it has to run before any cell is incremented.
    computeCycleKeys(c, bases);

    // The context part lies between the low-quality tails.
    int first, last;
    contextPart(quals, L, kTailThreshold, first, last);
    for (int e = 0; e < kRecalEvents; ++e) {
        const int k = e == EVENT_MISMATCH ? args.mismatches_context_size : args.indels_context_size;
        if (last >= 0)
            contextCodes(bases, L, first, last, reverse, k, contexts_);
        else
            contexts_.assign(static_cast<size_t>(L), 1 << (2 * k));
        const std::vector<int32_t>& cycles = e == EVENT_MISMATCH ? cycleM_ : cycleID_;
        const uint8_t* keys = e == EVENT_MISMATCH    ? quals
                              : e == EVENT_INSERTION ? reinterpret_cast<const uint8_t*>(bi)
                                                     : reinterpret_cast<const uint8_t*>(bd);
        // The first cell of the block holds the total of the read group for this event.
        QCalCount& group = cells[blockOffset(e)];
        double weightSum = 0;
        for (int i = 0; i < L; ++i) {
            if (skip_[static_cast<size_t>(i)])
                continue;
            ++group.observations;
            const int q = keys[i];
            // When `any` is false, weights_ still holds values of an earlier read and must not be
            // read.
            double w = any ? weights_[e][static_cast<size_t>(i)] : 0;
            weightSum += w;
            // Such a quality has no row in the layout. The base has already gone into the group
            // total, which can therefore exceed the sum of the quality cells.
            if (q > args.maxQuality)
                continue;
            // Errors are stored in whole units of 1/kErrorScale, rounded for each base.
            const int64_t errors = any ? static_cast<int64_t>(std::nearbyint(w * kErrorScale)) : 0;
            QCalCount& qc = cells[qualityCell(e, q)];
            QCalCount& cc = cells[contextCell(e, q, contexts_[static_cast<size_t>(i)])];
            QCalCount& yc = cells[cycleCell(e, q, cycles[static_cast<size_t>(i)])];
            ++qc.observations;
            ++cc.observations;
            ++yc.observations;
            qc.errors += errors;
            cc.errors += errors;
            yc.errors += errors;
        }
        if (any)
            group.errors += static_cast<int64_t>(std::nearbyint(weightSum * kErrorScale));
    }
}
