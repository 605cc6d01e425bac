#ifndef ALGO_TNSV_SOFTCLIPSCAN_H
#define ALGO_TNSV_SOFTCLIPSCAN_H

// The soft-clip scan of TNsv: which clipped ends of a tumor read may show a
// structural-variant breakpoint. TNsv::Engine runs it on every tumor read of
// a step; each accepted end becomes a SoftClipStruct, which the consensus
// (clipconsensus.h) groups by breakpoint. A record owns nothing: its two
// sequences point into the read's bases, which stay in the read window
// until the step ends.

#include <cstdint>
#include <vector>

#include "readdata/reads/read.h"

struct SoftClipStruct {
    // 0-based reference position: the read's start for a left clip, its
    // (exclusive) end for a right clip.
    Locus breakpoint = 0;
    // The part of the clip next to the breakpoint, without 'N'.
    const char* clipped = nullptr;
    int clippedLength = 0;
    // The aligned bases next to the breakpoint, without 'N'.
    const char* anchor = nullptr;
    int anchorLength = 0;
    // 0 left clip (the clipped bases precede the anchor), 1 right clip.
    int side = 0;
    int support = 1;
    int mapqSum = 0;
    // The longest partial agreement with unclipped reads (support check).
    unsigned extension = 0;
    // The clipped length at which a consensus had enough members.
    unsigned supportedClipLength = 0;
    // 0 usable, 1 taken into a consensus (a consensus: tested and
    // standing), 2 dropped.
    int state = 0;
    // A consensus only: the anchor bases of its seed read next to the
    // clipped sequence, which the junction searched for in normal reads
    // may take (the chosen anchor may be another read's).
    int seedAnchorLength = 0;
};

// Where a scanned tumor read goes.
enum class ClipScanVerdict {
    Clipped,     // its records were appended: they stand for the read
    NonClipped,  // no usable clip: it joins the reads the clips are checked against
    LeftOut,     // its end clips lay outside the step or failed the test
};

// Scans the ends of `read` for the evidence window [w0, w1): a left clip is
// used when the read starts inside it at w0 or later, a right clip when the
// read ends at w1 or before. Clips beyond the fragment (adapter read-through
// of a pair shorter than the read) are not looked at. A soft clip inside the
// read is reported on standard error and skipped. Appends the accepted
// records to `out` only for Clipped. With `synMode`, a read clipped at both
// ends counts as NonClipped.
ClipScanVerdict scanSoftClips(const Read& read, Locus w0, Locus w1, bool synMode, std::vector<SoftClipStruct>& out);

// The part of the reference where a read's bases count: [start, end) of
// the read, except that a pair whose fragment is shorter than the read ends
// where the mate's bases begin (past that lies adapter read-through, not a
// breakpoint).
void readWalkWindow(const Read& read, Locus& start, Locus& end);

// The clip test of one clipped end: the clipped bases [clipBegin, clipEnd)
// and the anchor side [anchorBegin, anchorEnd) of `bases`, the breakpoint
// lying between them. Keeps the runs of non-'N' bases that touch the
// breakpoint and accepts when both are not empty and the clipped run is
// shorter than 1.5 times the anchor run. True and `rec`'s sequences set when
// accepted.
bool testClip(const char* bases, int clipBegin, int clipEnd, int anchorBegin, int anchorEnd, int side,
              SoftClipStruct& rec);

#endif
