#ifndef READDATA_READCLIP_H
#define READDATA_READCLIP_H

// The part of one read that a variant caller uses in a region: cut by
// quality trimming, soft clips and adapter clipping of inward pairs, sorted
// in one fixed order, with overlapping mates of one template linked so that
// their shared bases are not counted twice.
//
// A clip borrows its read and is valid only while the read window keeps it;
// a linked `mate` points into the same clip vector, which must therefore
// not be reallocated after pairReadClips.

#include <list>
#include <vector>

#include "base/types.h"
#include "readdata/reads/read.h"

// Option bits of makeClip.
enum ReadClipOption : unsigned {
    // The aligned span only: soft-clipped bases never enter the clip.
    CLIP_ALIGNED = 1,
    // Inward pairs lose the bases that reach past their mate's end (adapter
    // read-through); other reads keep to their aligned span.
    CLIP_ADAPTER = 2,
};

struct ReadClip {
    Read* read;
    int32 readStart;  // offset of the first base used
    int32 readEnd;    // offset after the last base used
    uint32 refStart;
    uint32 refEnd;  // exclusive
    ReadClip* mate;
    int32 overlapOffset;  // from readStart, first base overlapping the mate
    int32 overlapLen;
    // Reference span of the read's aligned part, for mapping positions in
    // its clipped ends.
    uint32 alignStart;
    uint32 alignEnd;

    int32 length() const { return readEnd - readStart; }

    // Links two clips of one template whose reference spans overlap and
    // records the overlap in both; false (nothing changed) otherwise.
    bool linkMate(ReadClip& other);

    // The qualities of the clip's bases from readStart. With a linked mate a
    // copy in `buffer` (at least length() bytes) where overlapping bases
    // count once: agreeing ones capped at 20, disagreeing ones 0.
    const uint8* getQuals(uint8* buffer) const;

    // By refStart, then forward strand first, then compareReads.
    bool operator<(const ReadClip& other) const;
};

// The clip of `read` used in the window [start, end); false when nothing
// is left.
bool makeClip(Read& read, Locus start, Locus end, uint8_t minQual, ReadClip& out, unsigned options);
// The clip of `read` used to weigh a candidate at `position`.
bool makeClipAt(Read& read, Locus start, Locus end, Locus position, int margin, uint8_t qualLimit, ReadClip& out);

// Orders reads by strand (forward first), name, flag, mapq, mtid, mpos,
// isize; negative, 0 or positive.
int compareReads(const Read& a, const Read& b);

// The clips of every read in [start, end), sorted.
void collectReadClips(Locus start, Locus end, uint8_t minQual, std::list<Read*>& reads, std::vector<ReadClip>& clips,
                      unsigned options);

// The part of every read inside [start, end) without quality trimming, soft
// clips only at a read end inside the window; sorted. mates[i] is the index
// of the clip of the same name (-1: none); a third clip of one name pairs
// with the first.
void collectPairedReadClips(Locus start, Locus end, std::list<Read*>& reads, std::vector<ReadClip>& clips,
                            std::vector<int>& mates);

// Links overlapping mates inside a clip vector.
void pairReadClips(std::vector<ReadClip>& clips);

// Move mate pairs, matched by name, from `from` to the end of `to`, the
// earlier mate first.
// Reads whose mate starts before their own end.
void takeOverlappingMatePairs(std::list<Read*>& from, std::list<Read*>& to);
// Paired reads whose alignments overlap.
void takeOverlappingPairs(std::list<Read*>& from, std::list<Read*>& to);
// Paired reads with no bit of `mask` in xflags << 16 | flag.
void takeMatePairsByFlags(std::list<Read*>& from, std::list<Read*>& to, int mask);

#endif
