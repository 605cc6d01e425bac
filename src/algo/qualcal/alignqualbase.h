#ifndef ALGO_QUALCAL_ALIGNQUALBASE_H
#define ALGO_QUALCAL_ALIGNQUALBASE_H

// The counting tables of base-quality recalibration: the argument record,
// the cell layout it implies, the read-group registry (keys, platforms and
// the IDs registered under each key) and, per read group, one flat array of
// {observations, errors} cells in three event blocks. QualCal owns one and
// each engine counts into a copy; the table writers read it.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/qualcal/baq.h"
#include "algo/qualcal/recalrecords.h"
#include "readdata/reference/interval.h"

class Read;

// The counted part of a read and its operations (M, I, D, S) as the
// counting prepares them.
struct PreparedRead {
    Locus alignedStart = 0;
    Locus alignedEnd = 0;
    int32_t cutStart = 0;  // bases cut at the start by the fragment window
    int32_t length = 0;    // bases from cutStart on that remain
    int nOps = 0;
    bool startsWithS = false;
    bool endsWithS = false;
    bool clippedStart = false;
    bool clippedEnd = false;
    bool gap = false;  // a reference gap (N) between aligned blocks
    // BAQ's reference window, clipped to the contig, and its end unclipped.
    Locus baqStart = 0;
    Locus baqEnd = 0;
    int64_t baqEndUnclipped = 0;
};

class AlignQualBase {
public:
    struct ReadGroup {
        int32_t platform;  // -1: unsupported, its reads are not counted
        std::string key;
    };
    // Unmaps a read group's cells (`bytes` of them).
    struct CellRelease {
        size_t bytes = 0;
        void operator()(QCalCount* cells) const;
    };
    // A read group's cells: anonymous pages mapped zeroed, which take memory
    // only once a count reaches them. A read group's reads reach the rows of
    // the qualities they carry (a few with binned qualities) out of 94, so
    // a read group costs tens of kilobytes per engine, not the 4.6 MB the
    // whole layout spans.
    typedef std::unique_ptr<QCalCount[], CellRelease> CellArray;

    // Qualities at or below it cost nothing when the histogram is quantized.
    static constexpr int kMinUsableQuality = 6;

    AlignQualBase();

    // An engine's copy: default arguments, the source's maximum cycle,
    // read-group list and aliases, no cells.
    void copyRegistry(const AlignQualBase& from);
    // Sets the maximum cycle and the layout that follows from it.
    void setMaxCycle(int value);
    // Recomputes the layout from the arguments.
    void updateLayout();

    // Registers a read group of the inputs: its table read-group id (its
    // platform may be -1, with the unsupported-platform warning printed).
    int getRGId(const char* id, const char* pu, const char* pl);
    // The id of a registered read group, or -1; registers nothing.
    int getRGId(const char* id, const char* pu, const char* pl) const;
    int addReadGroup(const std::string& key, int platform);
    // The platform index of a PL text; -1 (with the warning) when it is
    // missing or not supported.
    int platformIndex(const char* pl);

    // Layout: cells of one event block and of one read group, and where
    // each kind of cell of a block lies.
    int qualitySlots() const { return args.maxQuality + 1; }
    int contextKeys(int event) const { return event == EVENT_MISMATCH ? contextKeysM : contextKeysID; }
    int cycleKeys() const { return 2 * args.maximum_cycle_value + 2; }
    int64_t blockCells(int event) const { return blockSize[event]; }
    int64_t blockOffset(int event) const { return blockStart[event]; }
    int64_t readGroupCells() const { return totalCells; }
    int64_t qualityCell(int event, int q) const { return blockStart[event] + 1 + q; }
    int64_t contextCell(int event, int q, int key) const
    {
        return blockStart[event] + 1 + qualitySlots() + static_cast<int64_t>(q) * contextKeys(event) + key;
    }
    int64_t cycleCell(int event, int q, int key) const
    {
        return blockStart[event] + 1 + qualitySlots() + static_cast<int64_t>(qualitySlots()) * contextKeys(event) +
               static_cast<int64_t>(q) * cycleKeys() + key;
    }
    int minCycle() const { return -args.maximum_cycle_value; }
    int maxCycle() const { return args.maximum_cycle_value; }

    // The read group's cells, made zeroed on first use. Throws
    // std::runtime_error when they cannot be mapped.
    QCalCount* cells(int rg);
    QCalCount* existingCells(int rg) const { return counts[static_cast<size_t>(rg)].get(); }

    // Adds the other tables' cells, read group by read group (same layout
    // and registry), taking over arrays this side lacks. Only the rows of
    // qualities the other side counted are touched.
    void mergeCounts(AlignQualBase& other);
    void addPartialCounts(std::vector<CellArray>& arrays);
    // Adds cells[from, from + n) of `add` into `to`, leaving zero cells of
    // `add` untouched on both sides (their pages are not mapped in).
    static void addCells(QCalCount* to, const QCalCount* add, int64_t n);

    // The counted part of `read` (operations in opClasses()/opLengths());
    // false when no block of it is aligned.
    bool prepareRead(const Read& read, uint32_t contigLength, PreparedRead& p);
    const uint8_t* opClasses() const { return ops_.data(); }
    const int32_t* opLengths() const { return lens_.data(); }

    // Counts the reads of one step. `ref` holds the bases from reference
    // position p0 - p0Offset on (refLength of them); `sites` are the known
    // sites as offsets from p0; `readGroupTable` maps merged read-group
    // indexes to table read groups (-1: not counted). Throws
    // std::invalid_argument for a read longer than the maximum cycle.
    void countStep(Locus p0, int64_t p0Offset, const char* ref, int64_t refLength,
                   const std::vector<std::pair<int32_t, int32_t>>& sites, const std::vector<const Read*>& reads,
                   uint32_t contigLength, const std::vector<int32_t>& readGroupTable);

    // The IDs a read group's rows are written under: its alias list, or its
    // key alone.
    std::vector<std::string> rowNames(int rg) const;
    // The read group as messages name it: its IDs ("rg1 and rg2"), with
    // the PU they share when they are counted under it.
    std::string readGroupNames(int rg) const;

    // Set by the run: the flag that makes the warning of a read too wide
    // for BAQ one per run (null: one per object).
    std::atomic<bool>* tooWideWarned = nullptr;

    QualCalArgs args;
    std::vector<ReadGroup> readGroups;
    std::map<std::string, std::vector<std::string>> aliases;
    std::vector<CellArray> counts;

private:
    struct CountedRead {
        const Read* read;
        int base0;   // read offset of the first counted base
        int length;  // counted bases
        const uint8_t* ops;
        const int32_t* lens;
        int nOps;
        const PreparedRead* prepared;
        const char* ref;
        int64_t refStart;  // reference position of ref[0]
        int64_t refLength;
        uint32_t contigLength;
        int readGroup;
        int platform;
    };
    void knownSiteMask(const std::vector<std::pair<int32_t, int32_t>>& sites, Locus p0, const Read& read,
                       const PreparedRead& p, const uint8_t* ops, const int32_t* lens, int nOps, int length);
    void countRead(const CountedRead& c);
    bool errorWeights(const CountedRead& c, const char* bases, const uint8_t* quals);
    // The warning that a read's BAQ band would be too large, once.
    void warnTooWide(const Read& read, int window, int query);
    bool tooWideWarnedHere_ = false;
    void computeCycleKeys(const CountedRead& c, const char* bases);

    // Per-read scratch, grown to the largest read and reused.
    std::vector<uint8_t> ops_;
    std::vector<int32_t> lens_;
    std::vector<uint8_t> mask_, skip_, uncertain_;
    std::vector<uint8_t> flags_[kRecalEvents];
    std::vector<double> weights_[kRecalEvents];
    std::vector<int32_t> cycleM_, cycleID_, contexts_;
    std::vector<int> baqState_;
    std::vector<uint8_t> baqQual_;
    BaqHmm hmm_;

    std::map<std::string, int> keyIndex;
    std::map<std::string, int> platformCache;  // PL text -> supported index
    int contextKeysM = 0, contextKeysID = 0;
    int64_t blockSize[3] = {0, 0, 0};
    int64_t blockStart[3] = {0, 0, 0};
    int64_t totalCells = 0;
};

// "PU" + platform unit when there is one, else "RG" + ID.
std::string makeReadGroupKey(const char* id, const char* pu);

#endif
