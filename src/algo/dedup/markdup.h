#ifndef ALGO_DEDUP_MARKDUP_H
#define ALGO_DEDUP_MARKDUP_H

// The duplicate-marking core: for one batch of a Dedup engine, which reads
// are duplicates of others, and the per-library counts of the batch's
// reads. A read pair becomes a `PairEnd` (library, both unclipped 5' ends
// and strands, the mate contig); a read without a usable mate a
// `FragmentEnd` (library, 5' end, strand). Records with equal signatures
// are duplicates: after one sort the last of each run has the highest
// score sum and stays, the others are marked. A far mate's end comes from
// the score-info file (MateInfoBase), so both halves of a far pair are
// judged on the same signature in their own batches. Fragments at a kept
// pair's end, or behind a better fragment, are marked too.
//
// Reads are handled by their place in the batch's list: the caller's
// `duplicate` vector gets one entry per read of the list.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "algo/dedup/histogram.h"
#include "algo/dedup/matefix.h"
#include "algo/dedup/optical.h"
#include "base/types.h"

class MateInfoBase;
struct MateInfo;
class Read;

// Dedup's fixed parameters as the core reads them.
struct DedupParam {
    int32 pairStartDistThr = 600;
    int32 readbehind = 0;
    int32 readahead = 0;
    int32 clip = 1;
    int32 nameTieBreak = 0;  // read names join the sort orders (names output)
};

// The per-library counters, in the byte order of their names.
enum DedupCounter {
    COUNT_R_ERRORS,  // "R_errors"
    COUNT_U_ERRORS,
    COUNT_CHIMERIC_PAIRED,
    COUNT_DUPED,
    COUNT_DUPED_CHIMERIC_PAIRED,
    COUNT_DUPED_PAIRED,
    COUNT_DUPED_UNPAIRED,
    COUNT_ISIZE_ERRORS,
    COUNT_OPTICAL_DUP,
    COUNT_PAIRED,
    COUNT_READS,
    COUNT_SECONDARY_SUPPLEMENTARY,
    COUNT_UNMAPPED,
    COUNT_UNPAIRED,
    COUNT_KINDS
};
const char* dedupCounterName(int counter);

// One library's counts of an engine or a shard: fixed slots instead of a
// map keyed by text, since every read adds to them. A counter is present
// once anything was added to it, as a counter of the metrics is.
struct LibraryCounts {
    int64 value[COUNT_KINDS] = {};
    uint32 present = 0;
    void add(int counter, int64 n = 1)
    {
        value[counter] += n;
        present |= 1u << counter;
    }
};

// Counter name to count, per library: the run's totals.
typedef std::vector<std::map<std::string, int64>> LibraryTotals;
void addCounts(LibraryTotals& totals, const std::vector<LibraryCounts>& counts);

// The mate's end of `read` from the score-info lines when its mate is far
// (another contig, or at least pairStartDistThr away): *looked tells
// whether the mate was far.
const MateInfo* lookupFarMate(const DedupParam& param, const MateInfoBase& mates, const Read& read, bool* looked);

class DuplicateMarker {
public:
    // Marks the duplicates of the batch `list` (reads in start order):
    // duplicate[i] becomes 1 for the i-th read of the list, counts grow for
    // the owned reads, optical duplicates are counted when opticalDistance
    // is above 0. With `fixes`, mates are fixed as well (fixMate's rules,
    // reads with unmapped mates taking part).
    void markDup(const DedupParam& param, const MateInfoBase& mates, const BatchBounds& bounds,
                 const std::list<Read*>& list, std::vector<uint8_t>& duplicate, const std::vector<int32>& libraryOf,
                 std::vector<LibraryCounts>& counts, int32 opticalDistance, std::vector<Histogram>& histograms,
                 MateFixes* fixes = nullptr);
    // Mate fixing alone: `fixes` gets the new flag and template length of
    // every owned read whose mate information disagrees with its mate.
    void fixMate(const DedupParam& param, const MateInfoBase& mates, const BatchBounds& bounds,
                 const std::list<Read*>& list, MateFixes& fixes);

    struct PairEnd {
        int32 library;
        int32 score;
        uint32 first5;
        uint32 second5;
        int32 windowIndex;
        int32 mateContig;
        int32 firstIndex;  // place in the list, -1 when the end's read is not in the batch
        int32 secondIndex;
        const Read* first;
        const Read* second;
        uint8_t orientation;  // bit 0 the first end's reverse bit, bit 1 the second's
        uint8_t duplicate;
        uint8_t mateMissing;
    };
    struct FragmentEnd {
        int32 library;
        uint32 five;
        int32 score;
        int32 windowIndex;
        uint8_t strand;
        uint8_t duplicate;
        uint8_t hasMappedMate;
        int32 index;
        const Read* read;
    };

private:
    int32 libraryOfRead(const Read& read, const std::vector<int32>& libraryOf) const;
    // The batch as an array (reads, window indexes from T).
    void takeBatch(const std::list<Read*>& list, const BatchBounds& bounds);
    // Pairs the `working` reads by name (reads with a bit of `mask` in
    // their flag stay alone), in the order the second mate is met; the
    // paired ones are flagged in `paired`.
    void pairByName(uint32 mask);

    // The steps of markDup, in order, over one batch taken by takeBatch.
    struct BatchContext {
        const DedupParam& param;
        const MateInfoBase& mates;
        const BatchBounds& bounds;
        const std::vector<int32>& libraryOf;
        MateFixes* fixes;  // null unless mates are fixed too
        bool clip;         // 5' ends include soft clips
        int32 contig;      // the batch's contig
    };
    // The owned reads counted per library; the reads that take part listed
    // in `working`.
    void countBatch(const BatchContext& b, std::vector<LibraryCounts>& counts);
    // A PairEnd per pair found by name (mates fixed along); ends of pairs
    // with an unmapped end go back to `working` to be judged alone.
    void addNamePairEnds(const BatchContext& b);
    // The unpaired working reads: a PairEnd for a read whose mate is far
    // (from the mate table), the rest listed as `fragments`.
    void addLoneReadEnds(const BatchContext& b);
    // Pair ends in duplicate-group order, the best of each group last.
    void sortPairEnds(bool byNames);
    // All but the last of each group marked, optical duplicates counted,
    // and the 5' ends of the kept pairs listed for the fragments.
    void markPairDuplicates(const BatchBounds& bounds, std::vector<uint8_t>& duplicate,
                            std::vector<LibraryCounts>& counts, int32 opticalDistance,
                            std::vector<Histogram>& histograms);
    // Fragments without a mapped mate that lie at a kept pair's end, and
    // all but the best of each group of fragments, marked.
    void markFragmentDuplicates(const BatchContext& b, bool byNames, std::vector<uint8_t>& duplicate);

    // Scratch of one batch, kept for the next.
    std::vector<const Read*> reads;
    std::vector<int32> windowIndex;
    std::vector<int32> working;
    std::vector<int32> byName;
    std::vector<uint32> nameHash;
    std::vector<std::pair<int32, int32>> pairs;
    std::vector<uint8_t> paired;
    std::vector<int32> fragments;
    std::vector<PairEnd> pairEnds;
    std::vector<FragmentEnd> fragmentEnds;
    struct EndPosition {
        int32 library;
        uint32 five;
        int32 strand;
        bool operator<(const EndPosition& o) const
        {
            if (library != o.library)
                return library < o.library;
            if (five != o.five)
                return five < o.five;
            return strand < o.strand;
        }
        bool operator==(const EndPosition& o) const
        {
            return library == o.library && five == o.five && strand == o.strand;
        }
    };
    std::vector<EndPosition> pairEndPositions;
    std::vector<GroupEnds> group;
    std::vector<int64> optical;
    OpticalDuplicateCounter opticalCounter;
};

#endif
