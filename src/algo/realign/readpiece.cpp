/*
 * Cuts spliced reads at their N operations and hard-clips piece ends that run into a skipped
 * region and disagree with the reference there. splitRead walks one CIGAR and hands pieces and
 * splices to an OverhangFixer, or the pieces alone to a queue. The fixer tests a new piece against
 * splices recorded nearby and a new splice against the pieces already pending, so the two may
 * arrive in either order. A clip goes through ReadPiece::clipTo, which builds the shorter read and
 * swaps it in.
 */
#include "algo/realign/readpiece.h"

#include <algorithm>
#include <vector>

#include "readdata/bam/cigar.h"
#include "readdata/reads/read.h"

namespace {

inline int opCode(uint32_t op)
{
    return cigarOpOf(op);
}

inline int32 opLength(uint32_t op)
{
    return static_cast<int32>(cigarLenOf(op));
}

inline uint32_t makeOp(int64 length, int code)
{
    return makeCigarWord(code, static_cast<uint32>(length));
}

// The summed length of the H and S operations at the front.
int64 frontClips(const CigarWord* cigar, size_t n)
{
    int64 sum = 0;
    for (size_t i = 0; i < n && (opCode(cigar[i]) == CIGAR_SOFT || opCode(cigar[i]) == CIGAR_HARD); ++i)
        sum += opLength(cigar[i]);
    return sum;
}

}  // namespace

// ---- ReadPiece ----

void ReadPiece::set(BAMRead* r, int32 lower, int32 upper, bool own)
{
    read = r;
    owned = own;
    const CigarWord* cigar = r->record.cigar();
    int32 n = r->record.nCigar;
    // Near the contig start this can be negative: pos 3 with 5S gives -2. A lower bound of 0 then
    // puts keepStart at 0, a case clippedRead has to tell from a real cut.
    unclippedStart = static_cast<int32>(r->pos) - leadingSoftClip(cigar, n);
    unclippedEnd = static_cast<int32>(r->end) + trailingSoftClip(cigar, n);
    keepStart = std::max(lower, unclippedStart);
    keepEnd = std::min(upper, unclippedEnd);
}

// Frees the old read only if this piece owns it, so an input read survives. The kept span is then
// set afresh from the new read's own ends; a null or unchanged pointer leaves the piece as it was.
void ReadPiece::replace(BAMRead* cut)
{
    if (!cut || cut == read)
        return;
    if (owned)
        delete read;
    set(cut, 0, keepAll, true);
}

void ReadPiece::clipTo(int32 lower, int32 upper, bool apply)
{
    keepStart = std::max(keepStart, lower);
    keepEnd = std::min(keepEnd, upper);
    if (apply)
        replace(clippedRead());
}

void ReadPiece::finalize()
{
    replace(clippedRead());
}

BAMRead* ReadPiece::clippedRead() const
{
    if (!read || keepEnd <= keepStart)
        return read;
    bool fromZero = unclippedStart < 0 && keepStart == 0;
    if (keepEnd == unclippedEnd && (keepStart == unclippedStart || fromZero))
        return read;
    int32 startCut = fromZero ? 0 : keepStart - unclippedStart;
    int32 endCut = unclippedEnd - keepEnd;
    int32 length = read->length;
    int32 retainedEnd = length - endCut;
    // Nothing left to keep: the read stays as it is.
    if (startCut < 0 || endCut < 0 || startCut >= retainedEnd)
        return read;

    const CigarWord* cigar = read->record.cigar();
    size_t n = read->record.nCigar;
    static thread_local std::vector<uint32_t> ops;
    ops.clear();
    int64 leadH = 0, trailH = 0;
    size_t firstKept = 0;
    while (firstKept < n && opCode(cigar[firstKept]) == CIGAR_HARD)
        leadH += opLength(cigar[firstKept++]);
    size_t lastKept = n;
    if (n >= 2) {
        while (lastKept > firstKept && opCode(cigar[lastKept - 1]) == CIGAR_HARD)
            trailH += opLength(cigar[--lastKept]);
    }
    // The H lengths count reference bases passed over, not just read bases cut, because the new
    // start is worked out from them. Cutting 5 bases off the front of 3M2I10M gives 3H10M and a
    // start 3 further on; cutting 4 off 3M2D10M gives 6H9M and a start 6 further on.
    int64 lead = leadH + startCut, trail = trailH + endCut;
    int32 q = 0;
    for (size_t i = 0; i < n; ++i) {
        int code = opCode(cigar[i]);
        int32 len = opLength(cigar[i]);
        if (code == CIGAR_HARD)
            continue;
        if (consumesRead(code)) {
            int32 lo = std::max(q, startCut), hi = std::min(q + len, retainedEnd);
            if (hi > lo)
                ops.push_back(makeOp(hi - lo, code));
            if (code == CIGAR_INS) {
                // Inserted bases removed with a clip cover no reference.
                lead -= std::max(0, std::min(q + len, startCut) - q);
                trail -= std::max(0, q + len - std::max(q, retainedEnd));
            }
            q += len;
        } else if (q >= startCut && q < retainedEnd) {
            ops.push_back(cigar[i]);
        } else if (code == CIGAR_DEL || code == CIGAR_SKIP) {
            // A removed deletion still covers reference.
            (q < startCut ? lead : trail) += len;
        }
    }
    if (lead)
        ops.insert(ops.begin(), makeOp(lead, CIGAR_HARD));
    if (trail)
        ops.push_back(makeOp(trail, CIGAR_HARD));
    normalizeClipEnds(ops);
    Locus start = read->pos;
    // The old front clips are subtracted so that a cut inside a soft clip does not move the start:
    // 5S10M less 2 bases is 2H3S10M, with 5 clipped bases before and after.
    if (startCut > 0)
        start = static_cast<Locus>(static_cast<int64>(read->pos) + frontClips(ops.data(), ops.size()) -
                                   frontClips(cigar, n));
    return read->withCigar(start, ops.data(), ops.size(), startCut, retainedEnd - startCut);
}

// ---- OverhangFixer ----

void OverhangFixer::reset(const char* bases, int32 start, int32 end)
{
    refBases = bases;
    refStart = start;
    refEnd = end;
    splicesByStart.clear();
    splicesByEnd.clear();
    // The entries go without their reads being deleted, as ReadPiece has no destructor; owned
    // reads have to be taken out beforehand.
    pending.clear();
}

void OverhangFixer::checkOverhang(const Splice& splice, ReadPiece& entry) const
{
    if (!entry.read)
        return;
    int32 us = entry.unclippedStart, ue = entry.unclippedEnd;
    int32 js = splice.start, je = splice.end;
    bool right;
    int32 length, refFrom;
    // The piece has to end strictly inside the skipped region and begin outside it. For a splice
    // at 1000-2000 and a piece at 950-1004, the last 4 read bases are compared with the reference
    // from 1000 on, and a clip keeps what lies before 1000.
    if (us < js && js < ue && ue < je) {
        right = true;
        length = ue - js;
        refFrom = ue - length;
    } else if (js < us && us < je && je < ue) {
        right = false;
        length = je - us;
        refFrom = us;
    } else {
        return;
    }
    int32 readLength = entry.read->length;
    if (length == 0 || length > maxBases || length > readLength / 2)
        return;
    if (refFrom < refStart || refFrom + length > refEnd || !refBases)
        return;
    const char* bases = entry.read->bases();
    const char* readFrom = right ? bases + (readLength - length) : bases;
    const char* ref = refBases + (refFrom - refStart);
    int32 mismatches = 0;
    bool clip = false;
    for (int32 k = 0; k < length; ++k) {
        if (readFrom[k] != ref[k] && ++mismatches > maxMismatches) {
            clip = true;
            break;
        }
    }
    // Within maxMismatches an overhang is still clipped when at least half its bases, rounded up,
    // differ: 1 of 1, 2 of 3, 2 of 4.
    if (!clip && mismatches < (length + 1) / 2)
        return;
    if (right)
        entry.clipTo(0, js, true);
    else
        entry.clipTo(je, keepAll, true);
}

void OverhangFixer::addPiece(const ReadPiece& piece)
{
    pending.push_back(piece);
    ReadPiece& entry = pending.back();
    int32 us = entry.unclippedStart, ue = entry.unclippedEnd;
    // A splice with either edge near the piece is a candidate, and the set drops one found through
    // both maps. A splice reaching past both ends of the piece is not looked up; checkOverhang
    // would leave it alone anyway.
    static thread_local std::set<Splice> near;
    near.clear();
    for (auto it = splicesByStart.lower_bound(us - 1); it != splicesByStart.end() && it->first <= ue + 1; ++it)
        near.insert(it->second.begin(), it->second.end());
    for (auto it = splicesByEnd.lower_bound(us - 1); it != splicesByEnd.end() && it->first <= ue + 1; ++it)
        near.insert(it->second.begin(), it->second.end());
    for (const Splice& s : near) {
        if (s.start < ue && s.end > us)
            checkOverhang(s, entry);
    }
}

void OverhangFixer::addSplice(const Splice& splice)
{
    auto known = splicesByStart.find(splice.start);
    if (known != splicesByStart.end() && known->second.count(splice))
        return;
    for (ReadPiece& entry : pending)
        checkOverhang(splice, entry);
    splicesByStart[splice.start].insert(splice);
    splicesByEnd[splice.end].insert(splice);
}

// ---- Splitting ----

int splitRead(BAMRead* read, std::deque<ReadPiece>& queue, int32 lo, int32 hi, OverhangFixer* fixer)
{
    const CigarWord* cigar = read->record.cigar();
    int32 n = read->record.nCigar;
    int32 pos = static_cast<int32>(read->pos), pieceStart = pos, lastN = -1;
    int dropped = 0;
    auto add = [&](BAMRead* r, bool owned) {
        ReadPiece entry;
        entry.set(r, 0, keepAll, owned);
        if (fixer)
            fixer->addPiece(entry);
        else
            queue.push_back(entry);
    };
    // A piece covers the operations [first, last). 50M100N50M at 1000 gives pieces at 1000-1050
    // and 1150-1200 with the splice 1050-1150 between them. A piece left out by lo and hi is not
    // counted as dropped.
    auto piece = [&](int32 first, int32 last) {
        if (BAMRead* p = read->makePiece(first, last))
            add(p, true);
        else
            ++dropped;
    };
    for (int32 i = 0; i < n; ++i) {
        int code = opCode(cigar[i]);
        int32 len = opLength(cigar[i]);
        if (code == CIGAR_SKIP) {
            if (pieceStart < hi && lo < pos)
                piece(lastN + 1, i);
            if (fixer && lo < pos + len && pos < hi)
                fixer->addSplice(Splice{pos, pos + len});
            lastN = i;
            pos += len;
            pieceStart = pos;
        } else if (consumesRef(code)) {
            pos += len;
        }
    }
    // Without an N the read itself is queued, unowned and without a test against lo and hi.
    if (lastN < 0)
        add(read, false);
    else if (pieceStart < hi && lo < pos)
        piece(lastN + 1, n);
    return dropped;
}
