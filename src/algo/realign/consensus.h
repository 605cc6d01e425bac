#ifndef ALGO_REALIGN_CONSENSUS_H
#define ALGO_REALIGN_CONSENSUS_H

// The consensus search of one realignment target: a reference window cut
// around the target's reads, candidate consensuses (the reference with one
// known indel of the known-sites files, or with the single indel a read
// carries), every read with mismatches scored against each by the
// qualities of its mismatching bases, and, when the best consensus lowers
// the reads' total by at least 5.0 (tens of quality points) without adding
// high-mismatch columns, the reads that fit it better moved onto it
// (`updateRead`). Scoring runs in pool tasks of about `chunk_size`
// read-by-consensus evaluations that share one atomic best sum, or on the
// engine's thread. A `ConsensusCleaner` belongs to one engine and keeps its
// working vectors for every target.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algo/realign/alignedread.h"
#include "base/types.h"
#include "readdata/bam/cigar.h"

class FAHandle;
class Read;
class VCFCache;
struct VCFLine;
class thread_coop;

struct Consensus {
    int32 position = 0;     // where the CIGAR begins on the window
    int32 mismatchSum = 0;  // the reads' scores against it
    Cigar cigar;            // against the window from `position` on
    std::string text;       // from the window's first base on
};

const int32 kNoCutoff = 2147483647;

// The read's core placed ungapped on `text` (its first base at read start -
// left + offset): the qualities of the bases that differ (both A, C, G or
// T), plus 99 per base past the text's end. Returns early, once a group of
// four bases has taken the sum past `cutoff`.
int32 mismatchQualSum(const Read* read, const char* text, int32 textLength, int32 left, int32 leadingClip,
                      int32 trailingClip, int32 offset, int32 cutoff);
// The qualities of the bases that differ from the window along the read's
// own CIGAR.
int32 alignedMismatchQualSum(const Read* read, const char* window, int32 windowLength, int32 left);
// (offset, score) of the best ungapped placement; offset 0 wins ties.
std::pair<int32, int32> bestPlacement(const std::string& text, int32 left, const AlignedRead& read);
// The window with ALT in place of the REF bases at `pos`; throws
// std::runtime_error for equal lengths.
Consensus createConsensus(const char* window, int32 windowLength, int32 left, int32 pos, int32 refLength,
                          const char* alt, int32 altLength);
// The window with the single indel of the read's new CIGAR; false when the
// read has none, leaves the window or inserts other bases than A, C, G, T.
bool consensusFromRead(const char* window, int32 windowLength, int32 left, const AlignedRead& read, Consensus& out);
// Moves the read onto the consensus, its core starting at `b` on the text.
bool updateRead(const Consensus& consensus, int32 left, AlignedRead& read, int32 b);
// Whether realignment leaves fewer high-mismatch columns (or there were none).
bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, const char* window, int32 windowLength, int32 left,
                            FILE* trace);

// The gain of the best consensus, in tens of quality points; realignment
// needs at least kMinImprovement.
inline double realignImprovement(int64 total, int32 bestSum)
{
    return static_cast<double>(total - bestSum) * 0.1;
}
const double kMinImprovement = 5.0;
// The mapping quality of a moved read: 10 more, at most 254; 255 stays.
inline int32 realignedMappingQuality(int32 mapq)
{
    return mapq == 255 ? 255 : std::min(mapq + 10, 254);
}
// Consensuses per pool task: about `chunkSize` evaluations each.
inline int32 consensusesPerTask(int32 chunkSize, size_t altReads)
{
    int64 n = static_cast<int64>(altReads);
    return static_cast<int32>((chunkSize + n - 1) / n);
}

void printConsensus(FILE* file, const Consensus& consensus);
void printConsensuses(FILE* file, const std::vector<Consensus>& list);

class ConsensusCleaner {
public:
    struct Settings {
        const char* owner = "Realigner";  // names the algorithm in messages
        FAHandle* ref = nullptr;
        thread_coop* pool = nullptr;  // null: scoring on the caller's thread
        int32 chunkSize = 10000;
        FILE* trace = nullptr;  // the target traces, or null
    };

    // Realigns the reads of one target [eventStart, eventStop] of `contig`
    // (reads in position order); the map gets the reads that moved, owned
    // by the caller. Nothing happens near a forced flush of the mate fixer
    // (`lastForcedFlushPos` within `maxInsert` of the first read).
    void cleanReads(const Settings& settings, const char* contig, int32 eventStart, int32 eventStop,
                    const std::vector<VCFCache*>& known, const std::vector<const Read*>& reads, RealignedMap& realigned,
                    int32 lastForcedFlushPos, int32 maxInsert);

    // The best consensus index (-1: none) and its placements (read index,
    // start on the text), serially or by pool tasks; the same answer.
    int32 findBestConsensus(int32 left, std::vector<std::pair<int32, int32>>& placements);
    int32 findBestConsensusPooled(thread_coop* pool, int32 left, int32 chunkSize,
                                  std::vector<std::pair<int32, int32>>& placements);

    // Working data of the current target (public for the tests).
    std::vector<char> window;
    int32 windowLength = 0;
    std::vector<Consensus> consensuses;
    std::vector<AlignedRead*> altReads;
    int64 total = 0;
    int32 tasksRun = 0;  // pool tasks of the last pooled search

private:
    void addConsensus(Consensus&& c);
    // One read against one consensus: its score, and its start on the text
    // when it is placed there (else INT32_MIN).
    int32 score(const Consensus& c, int32 left, const AlignedRead& read, int32& placed) const;
    void scoreChunk(int32 left, size_t first, size_t end, std::atomic<int32>& best);

    // The steps of cleanReads. The target's span [L, R) (the reads with
    // their clips, the event) and the reference window around it.
    struct TargetWindow {
        int64 L = 0, R = 0;
        int64 left64 = 0, right = 0;  // the window, 30 bases beyond L and R
        int32 left = 0;
    };
    static TargetWindow targetWindow(const std::vector<const Read*>& reads, int32 eventStart, int32 eventStop);
    // The window positions some read aligns over, into `covered`.
    void markCovered(const std::vector<const Read*>& reads, const TargetWindow& w);
    // The window's reference bases; false when the contig has none there.
    // Throws when the reference cannot be read.
    bool fetchWindow(const Settings& settings, const char* contig, const TargetWindow& w);
    // A consensus per known simple indel that a read of the target touches.
    void addKnownConsensuses(const std::vector<VCFCache*>& known, const std::vector<const Read*>& reads,
                             const TargetWindow& w, FILE* trace);
    // The reads split into those that stay (refReads) and the candidates to
    // move (altReads); a consensus per read with a single indel.
    void addReadConsensuses(const std::vector<const Read*>& reads, const TargetWindow& w, FILE* trace);
    // findBestConsensus, on the pool when the work is large enough.
    int32 chooseConsensus(const Settings& settings, int32 left, std::vector<std::pair<int32, int32>>& placements);
    // The placed reads moved onto `con`; those that moved go to `realigned`
    // when fewer mismatch columns are left.
    void moveReads(Consensus& con, int32 left, const std::vector<std::pair<int32, int32>>& placements,
                   RealignedMap& realigned, FILE* trace);

    std::vector<int32> covered;
    std::unordered_set<std::string> texts;
    std::vector<const Read*> refReads;
    std::vector<VCFLine*> candidates;
    std::vector<VCFLine*> selected;
    std::vector<int32> matrix;  // consensuses x alternative reads, start on the text or INT32_MIN
};

#endif
