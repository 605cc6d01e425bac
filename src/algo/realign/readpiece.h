#ifndef ALGO_REALIGN_READPIECE_H
#define ALGO_REALIGN_READPIECE_H

// Spliced reads cut into pieces and piece ends clipped at junctions, the
// per-read work of RNA read splitting. `splitRead` cuts a read at its N
// operations into new reads (`BAMRead::makePiece`); a `ReadPiece` holds one
// piece (or an unsplit read) with the span it is to keep; the
// `OverhangFixer` of a step records the step's junctions and hard-clips
// piece ends that reach a few bases into a junction's skipped region where
// they disagree with the reference. An input read is never changed: every
// clip makes a new read, owned by its entry until the caller takes it.

#include <cstdint>
#include <deque>
#include <map>
#include <set>

#include "base/types.h"

class BAMRead;

// The reference span of one N operation, [start, end).
struct Splice {
    int32 start;
    int32 end;
    bool operator<(const Splice& o) const { return start != o.start ? start < o.start : end < o.end; }
    bool operator==(const Splice& o) const { return start == o.start && end == o.end; }
};

const int32 keepAll = 2147483647;

class ReadPiece {
public:
    // The read and the span [keepStart, keepEnd) to keep on the axis of its
    // unclipped span (soft clips counted as aligned).
    void set(BAMRead* read, int32 lower, int32 upper, bool owned);
    // Narrows the kept span; with `apply` the read is cut at once.
    void clipTo(int32 lower, int32 upper, bool apply);
    // Cuts the read to the kept span when that is narrower than the read.
    void finalize();
    // The read cut to the kept span: a new read, or the current one when
    // nothing is to be cut.
    BAMRead* clippedRead() const;

    BAMRead* read = nullptr;
    int32 unclippedStart = 0;
    int32 unclippedEnd = 0;
    int32 keepStart = 0;
    int32 keepEnd = 0;
    bool owned = false;  // the user deletes an owned read

private:
    void replace(BAMRead* cut);
};

class OverhangFixer {
public:
    OverhangFixer(int32 maxBases, int32 maxMismatches) : maxBases(maxBases), maxMismatches(maxMismatches) {}

    // A new step: no splices, no entries; `bases` (upper case) cover
    // [start, end) and stay valid for the step.
    void reset(const char* bases, int32 start, int32 end);
    // Tests the entry against the known splices near it, then queues it.
    void addPiece(const ReadPiece& entry);
    // A splice not seen before in the step: every queued entry is tested
    // against it, then it is recorded.
    void addSplice(const Splice& splice);
    // Clips `entry` when one of its ends overhangs into the skipped region
    // of `splice` with too many mismatches.
    void checkOverhang(const Splice& splice, ReadPiece& entry) const;

    int32 maxBases;
    int32 maxMismatches;
    const char* refBases = nullptr;
    int32 refStart = 0;
    int32 refEnd = 0;
    std::map<int32, std::set<Splice>> splicesByStart;
    std::map<int32, std::set<Splice>> splicesByEnd;
    std::deque<ReadPiece> pending;
};

// Adds the entries of `read` (one per piece between its N operations, or
// the read itself without any) to `fixer`, or to the end of `queue` without
// one, and records the read's splices in the fixer; pieces and splices only
// where they overlap [lo, hi). Returns the number of pieces dropped because
// they hold no base (two N in a row, an N at an end).
int splitRead(BAMRead* read, std::deque<ReadPiece>& queue, int32 lo, int32 hi, OverhangFixer* fixer);

#endif
