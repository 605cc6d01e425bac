#ifndef ALGO_ASSEMBLER_READFEATURES_H
#define ALGO_ASSEMBLER_READFEATURES_H

// First stage of the feature-graph assembler: for every reference position
// of a region, the alleles the region's read clips show there and how often
// (`Feature`), and the high-quality bases of soft-clipped read ends filed
// under the position where the clip begins (`PositionSoftclips`); then the
// split of those positions into features (two or more well-supported
// alleles) and single features (one, not the reference base). The clip
// walk is shared with the scaffolds, which must see each read exactly as
// the counts did. Everything here belongs to one assembly call; reads are
// borrowed from the caller's clips.

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "algo/assembler/featuregraphparam.h"
#include "readdata/reads/readclip.h"

struct FeatureAllele {
    std::string seq;  // empty: the position is deleted
    int32 count;
};

struct Feature {
    uint32 pos = 0;
    char refBase = 'N';
    int32 depth = 0;                     // allele additions, whatever count each added
    std::vector<FeatureAllele> alleles;  // in order of first addition
    std::map<std::string, int32> alleleIndex;

    void addAllele(const std::string& seq, int32 count);
    void addObservation(const std::string& seq) { addAllele(seq, 1); }
};

// Longer sequences first, then memcmp order.
struct SoftclipSeqLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

// Soft-clip sequence (read outward from the clip point, so a leading clip
// is reversed) -> the reads carrying it, in order of addition.
typedef std::map<std::string, std::vector<const Read*>, SoftclipSeqLess> SoftclipMap;

struct PositionSoftclips {
    SoftclipMap leading;
    SoftclipMap trailing;
};

// Fills `features` and `softclips` (passed empty) with one entry per
// position of [start, end); refBases are that span's reference bases.
void collectFeatures(uint32 start, uint32 end, const std::vector<ReadClip>& clips, const char* refBases,
                     std::vector<Feature>& features, std::vector<PositionSoftclips>& softclips, int32 minBaseQual,
                     bool extendSoftclip, int32 minClipLength, int32 minReadMapQual);

// Keeps the alleles of each raw feature that pass the support settings
// and appends the positions left with two or more alleles to `features`,
// those left with one non-reference allele to `singleFeatures`.
void selectFeatures(const std::vector<Feature>& raw, std::vector<Feature>& features,
                    std::vector<Feature>& singleFeatures, const FeatureGraphParam& param);

// "Features at %s:%u(%c,%d) " (or another head) and "%s(%d) " per allele
// ("-(%d) " for the empty one) with counts[i] when given, else the alleles'
// own counts; then a newline.
void printFeatureLine(FILE* out, const char* head, const char* contig, const Feature& f, const int32* counts = nullptr);

// ---- The per-clip walk shared by the counts and the scaffolds ----

// Whether the clip takes part: at least minClipLength bases, its read's
// mapping quality at least minReadMapQual, no bad mate, and its reference
// span overlapping [start, end).
bool usableFeatureClip(const ReadClip& clip, uint32 start, uint32 end, int32 minClipLength, int32 minReadMapQual);

// The reference places of one usable clip in [start, end): a and b bound
// the clip's span, p is the read's first aligned position and e one past
// its last, each kept inside the region.
struct FeatureClipSpan {
    uint32 a, b, p, e;
    FeatureClipSpan(const ReadClip& clip, uint32 start, uint32 end);
    bool hasLeadingClip(uint32 end) const { return a < p && p < end; }
    bool hasTrailingClip() const { return e < b; }
};

// The clip's base qualities indexed by read offset: the read's own, or
// with a linked mate the mate-adjusted copy over the clip's bases in a
// buffer kept for the whole call (outside the clip the read's own).
class FeatureClipQuals {
public:
    const uint8* of(const ReadClip& clip);

private:
    std::vector<uint8> buffer_;
};

// The high-quality bases before the first aligned base, read outward from
// it (so reversed), into key; false when there is none.
bool leadingSoftclipKey(const ReadClip& clip, const uint8* quals, const FeatureClipSpan& span, int32 minBaseQual,
                        std::string& key);
// The high-quality bases after the last aligned base, in read order.
bool trailingSoftclipKey(const ReadClip& clip, const uint8* quals, const FeatureClipSpan& span, int32 minBaseQual,
                         std::string& key);

// Walks the read's aligned blocks over [a, b) and calls observe(pos,
// allele) once per observed position, in order: a base above minBaseQual,
// the bases inserted before a position joined to its base (whatever that
// base's quality), the empty allele per deleted position. An insertion at
// or past `end` ends the walk. `s` is the caller's reused allele buffer.
template <class Observe>
void walkClipAlleles(const Read& read, const uint8* quals, uint32 a, uint32 b, uint32 end, int32 minBaseQual,
                     std::string& s, Observe observe)
{
    const char* bases = read.bases();
    bool have = false;
    uint32 c = 0;
    s.clear();
    auto flush = [&]() {
        if (have)
            observe(c, static_cast<const std::string&>(s));
    };
    CigarBlockIter it;
    CigarBlockIter::init(read, it, a, b, CIGAR_CLASS_MATCH | CIGAR_CLASS_INS | CIGAR_CLASS_DEL);
    while (CigarBlockIter::next(read, it)) {
        if (it.opClass == CIGAR_CLASS_MATCH) {
            int32 l = it.blockReadStart;
            for (uint32 k = it.blockRefStart; k < it.refCursor && k < end; ++k, ++l) {
                if (have && k == c) {
                    s += bases[l];
                    continue;
                }
                flush();
                if (quals[l] > minBaseQual) {
                    s.assign(1, bases[l]);
                    c = k;
                    have = true;
                } else {
                    s.clear();
                    have = false;
                }
            }
        } else if (it.opClass == CIGAR_CLASS_INS) {
            const uint32 k = it.blockRefStart;
            if (k >= end)
                break;
            if (have && k == c) {
                s.append(bases + it.blockReadStart, static_cast<size_t>(it.readCursor - it.blockReadStart));
            } else {
                flush();
                s.assign(bases + it.blockReadStart, static_cast<size_t>(it.readCursor - it.blockReadStart));
                c = k;
                have = true;
            }
        } else {
            for (uint32 k = it.blockRefStart; k < it.refCursor && k < end; ++k) {
                if (have && k == c)
                    continue;
                flush();
                s.clear();
                c = k;
                have = true;
            }
        }
    }
    flush();
}

#endif
