/*
 * Finds the clipped ends of a read that can stand as breakpoint evidence. scanSoftClips takes the
 * read's reference window from readWalkWindow, walks the insertion and soft-clip blocks inside it,
 * and gives each end clip that passes the evidence window to testClip, which trims it at 'N' and
 * weighs it against its anchor. Accepted ends are appended to the caller's vector, and the verdict
 * says how the read is to be used.
 */
#include "algo/TNsv/softclipscan.h"
#include "readdata/bam/bamrecord.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

// Trims only pairs with both mates mapped on opposite strands and a non-zero isize. A forward read
// at 100 to 250 with its mate at 100 and isize 120 gets its end cut to 220; a reverse read gets
// its start raised to the mate's position. The sums are 64-bit so that they cannot wrap.
void readWalkWindow(const Read& read, Locus& start, Locus& end)
{
    start = read.pos;
    end = read.end;
    const bool pairedBothMapped = (read.flag & BAM_FPAIRED) && !(read.flag & BAM_FUNMAP) && !(read.flag & BAM_FMUNMAP);
    const bool oppositeStrands = ((read.flag >> 4) ^ (read.flag >> 5)) & 1;
    if (read.isize == 0 || !pairedBothMapped || !oppositeStrands)
        return;
    const int64_t span = std::llabs(static_cast<int64_t>(read.isize));
    if (!(read.flag & BAM_FREVERSE)) {
        if (static_cast<int64_t>(read.pos) <= static_cast<int64_t>(read.mpos) + read.isize)
            end = static_cast<Locus>(std::min<int64_t>(end, static_cast<int64_t>(read.pos) + span));
    } else if (static_cast<int64_t>(read.end) > static_cast<int64_t>(read.mpos) + 1) {
        start = static_cast<Locus>(std::max<int64_t>(start, read.mpos));
    }
}

// Both scans run outward from the breakpoint and stop at the first 'N'. For "ANCG|TTNA" on side 0
// this keeps "CG" and "TT". The length limit is strict: with 20 anchor bases, 29 clipped ones pass
// and 30 do not. `rec` is untouched on refusal.
bool testClip(const char* bases, int clipBegin, int clipEnd, int anchorBegin, int anchorEnd, int side,
              SoftClipStruct& rec)
{
    int cb = clipBegin, ce = clipEnd, ab = anchorBegin, ae = anchorEnd;
    if (side == 0) {
        // clip | anchor: the clip's run after its last 'N', the anchor's up
        // to its first.
        for (int i = ce; i > clipBegin; --i)
            if (bases[i - 1] == 'N') {
                cb = i;
                break;
            }
        for (int i = ab; i < anchorEnd; ++i)
            if (bases[i] == 'N') {
                ae = i;
                break;
            }
    } else {
        // anchor | clip: the clip's run up to its first 'N', the anchor's
        // after its last.
        for (int i = cb; i < clipEnd; ++i)
            if (bases[i] == 'N') {
                ce = i;
                break;
            }
        for (int i = ae; i > anchorBegin; --i)
            if (bases[i - 1] == 'N') {
                ab = i;
                break;
            }
    }
    const int clipped = ce - cb, anchored = ae - ab;
    if (clipped <= 0 || anchored <= 0 || !(static_cast<float>(clipped) < 1.5f * static_cast<float>(anchored)))
        return false;
    rec.clipped = bases + cb;
    rec.clippedLength = clipped;
    rec.anchor = bases + ab;
    rec.anchorLength = anchored;
    rec.side = side;
    return true;
}

ClipScanVerdict scanSoftClips(const Read& read, Locus w0, Locus w1, bool synMode, std::vector<SoftClipStruct>& out)
{
    const size_t first = out.size();
    Locus start, end;
    readWalkWindow(read, start, end);
    CigarBlockIter it;
    CigarBlockIter::init(read, it, start, end, CIGAR_CLASS_INS | CIGAR_CLASS_SOFT);
    const char* bases = nullptr;
    const int length = read.length;
    int endClips = 0;
    int previousLength = 0;
    while (CigarBlockIter::next(read, it)) {
        int blockLength = it.readCursor - it.blockReadStart;
        if (it.prevClass && it.nextClass) {
            // Inside the read (a hard clip after the last block counts as an
            // operation, so S followed by H lands here too).
            if (it.opClass == CIGAR_CLASS_SOFT)
                fprintf(stderr, "Read %s has soft clips in the middle!", read.name);
            // Kept for a right clip that directly follows this insertion: 88M2I10S gives 2 + 10 =
            // 12 clipped bases.
            previousLength = blockLength;
            continue;
        }
        int side;
        int clipLength = blockLength;
        Locus breakpoint;
        // Counted before the window checks, so a clip outside the window still keeps the read from
        // passing as unclipped.
        ++endClips;
        if (!it.prevClass) {
            if (read.pos < w0)
                continue;
            // A clip and the insertion after it are one clipped run.
            if (it.nextClass == CIGAR_CLASS_INS && CigarBlockIter::next(read, it))
                clipLength += it.readCursor - it.blockReadStart;
            side = 0;
            breakpoint = read.pos;
        } else {
            if (read.end > w1)
                continue;
            if (it.prevClass == CIGAR_CLASS_INS)
                clipLength += previousLength;
            side = 1;
            breakpoint = read.end;
        }
        // A longer clip would make the right-hand range start before the first base. A clip as
        // long as the read passes here, but its empty anchor fails testClip.
        if (clipLength <= 0 || clipLength > length)
            continue;
        if (!bases)
            bases = read.bases();
        SoftClipStruct rec;
        bool accepted = side == 0 ? testClip(bases, 0, clipLength, clipLength, length, 0, rec)
                                  : testClip(bases, length - clipLength, length, 0, length - clipLength, 1, rec);
        if (!accepted)
            continue;
        rec.breakpoint = breakpoint;
        rec.support = 1;
        rec.mapqSum = read.mapq;
        out.push_back(rec);
    }
    if (synMode && endClips == 2) {
        // Removes this read's records and keeps those of earlier reads, which lie before `first`.
        out.resize(first);
        return ClipScanVerdict::NonClipped;
    }
    if (out.size() > first)
        return ClipScanVerdict::Clipped;
    return endClips == 0 || synMode ? ClipScanVerdict::NonClipped : ClipScanVerdict::LeftOut;
}
