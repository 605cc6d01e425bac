#ifndef READDATA_READCACHE_H
#define READDATA_READCACHE_H

// The read window: the one road by which algorithms see aligned reads. The
// driver builds one cache over all inputs (merging their headers); every
// traversal worker takes its own clone. A worker selects a contig, moves the
// window along it with advance(), and engines fetch the reads overlapping
// sub-spans of the window. Several inputs are merged into one
// coordinate-ordered stream; every record becomes a BAMRead with merged read
// group and contig numbers and passes the filters (the quality transform
// first, then the driver's list) before it is kept.
//
// Fetch masks: bits 0-15 are SAM flag bits, bits 16-23 the read's xflags; a
// read is excluded when (xflags << 16 | flag) has any bit of the mask.
//
// Reads handed out stay owned by the cache: valid until the window passes
// them, the cache is cleared or an unmapped batch replaces them.

#include <list>
#include <memory>
#include <vector>

#include "base/types.h"
#include "readdata/bam/bamhandle.h"
#include "readdata/reference/interval.h"

class FAHandle;
class InputSet;
struct InputReadGroup;
class QualTransform;
class Read;
class ReadFilter;

// Tuning read once at start-up from MIN_FILL_SIZE (default 0: load exactly
// to the requested end) and MIN_SKIP_DIST (default 8192: a window moving
// less than this past the loaded end reads on instead of seeking).
extern uint32 readCacheMinFillSize;
extern uint32 readCacheMinSkipDist;

class ReadCache {
public:
    // Merges the inputs' headers (throws what the merge throws); the inputs
    // are not owned.
    explicit ReadCache(const std::vector<BAMHandle*>& inputs);
    virtual ~ReadCache();
    // A cache for one worker thread, with its own copies of the handles; CRAM
    // copies read `reference`.
    virtual ReadCache* clone(FAHandle* reference);

    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;

    // Appends the driver's filters after the quality transform; once, before
    // any traversal and before the clones are made.
    void addFilters(const std::vector<ReadFilter*>& list);
    // Records known from the inputs' indexes (0 for inputs that do not know).
    int64 totalIndexedReads();

    // Selects the current contig; its merged entry, or null (cache emptied)
    // for a null or unknown name. The same contig again keeps the reads.
    const Contig* setContig(const char* name);
    // Makes [start, end) the window and loads what is missing. A start
    // before the previous one empties the cache first.
    void advance(uint32 start, uint32 end);
    // Appends the cached reads overlapping [start, end) not excluded by
    // `mask`; the size of `out` afterwards, or 0 at once (out untouched)
    // when nothing can overlap. Deletes the reads the window has passed.
    int64 fetchReads(uint32 start, uint32 end, uint32 mask, std::list<Read*>& out);
    // The same into an array: a caller that walks a long fetch once spares
    // the list's nodes, which lie scattered in memory.
    int64 fetchReads(uint32 start, uint32 end, uint32 mask, std::vector<Read*>& out);
    // Appends every cached read not excluded by `mask`; the size of `out`.
    int64 fetchReadsByFlags(uint32 mask, std::list<Read*>& out);
    // Takes back the list nodes of a fetch result (emptying `used`), so a
    // caller that fetches at every step allocates nothing for its results.
    void recycle(std::list<Read*>& used) { spareNodes.splice(spareNodes.end(), used); }
    // Replaces the cached reads by the next at most `count` records without
    // coordinates, merged over all inputs; how many were loaded (0 when all
    // have been).
    int loadUnmapped(int count);
    // Deletes every cached read (those at or beyond the loaded end count as
    // dropped) and empties the window; the contig stays selected.
    void clear();

    // The steps of a load, in record order from the cursors.
    void fill(uint32 from, uint32 to, uint32 previousEnd);
    // `record` is the current one of `from`.
    void addRecord(const BamRecord& record, int input, const BAMHandle::FetchState& from);
    // The read after every filter, or null when one dropped it.
    Read* applyFilters(Read* read);

    // The inputs: own copies in a clone, the merged set's handles otherwise.
    const std::vector<BAMHandle*>& inputs() const;

    int32 curContig = -1;
    uint32 windowStart = 0;
    uint32 loadedEnd = 0;
    // The loaded reads in load order (start order). A vector rather than a
    // list: a read is appended and later dropped without a node of its own.
    std::vector<Read*> cachedReads;
    // Beside each cached read, the largest end (a read covering no base
    // counting as covering one) of it and the reads before it. It never
    // falls, so a fetch finds its first candidate by a binary search
    // instead of walking every read from the window's start; a long read
    // keeps it high for the reads after it, as it must. Reads loaded since
    // the last fetch have no entry yet: the next fetch adds theirs in one
    // pass, so loading a read costs nothing more.
    std::vector<uint32> cachedEndsUpTo;
    std::vector<std::shared_ptr<BAMHandle::FetchState>> fetchStates;
    std::vector<BAMHandle*> ownHandles;
    InputSet* inputSet = nullptr;
    bool isClone = false;
    QualTransform* qualTransform = nullptr;
    std::vector<ReadFilter*> filters;
    int64 recordsLoaded = 0;

private:
    struct FetchHeapEntry {
        BAMHandle::FetchState* state;
        int input;
    };
    struct HeapAfter {
        bool operator()(const FetchHeapEntry& a, const FetchHeapEntry& b) const;
    };

public:
    // A read group of an input with the size of its ID text, terminator
    // included: a record's "RG" text is compared as that many bytes.
    struct GroupKey {
        explicit GroupKey(InputReadGroup* group);
        InputReadGroup* group;
        const char* id;
        size_t size;
        uint32 head;  // the first bytes of id, as headWord reads them
        uint32 mask;
    };

private:
    ReadCache() = default;
    void makeFetchStates(const std::vector<BAMHandle*>& handles);
    void prepareTables();
    InputReadGroup* readGroupOf(const BamRecord& record, int input, const BAMHandle::FetchState& from);
    InputReadGroup* otherReadGroup(const BamRecord& record, int input, const uint8_t* rg);
    bool needsIndelQuals(const InputReadGroup* readGroup);
    bool findIndelQualsNeed(const InputReadGroup* readGroup);
    void pushCursor(BAMHandle::FetchState* state, int input);
    void addRunningEnds();
    void dropPassedReads();
    // The reads a fetch of [start, end) gives, each passed to add(read).
    template <class Add>
    void walkFetch(uint32 start, uint32 end, uint32 mask, Add&& add);
    FetchHeapEntry popCursor();

    // Per input: its contig number -> merged index (built on first load,
    // after the driver has put the merged contigs in reference order).
    std::vector<std::vector<int32>> inputToMerged;
    // Per input with many read groups: the last one looked up, tried
    // before the next lookup.
    std::vector<InputReadGroup*> lastReadGroup;
    // Per input: its read groups when it has few, scanned before a lookup.
    std::vector<std::vector<GroupKey>> inputReadGroups;
    // Per merged read group: -1 unknown, else whether reads need BI/BD.
    std::vector<int8_t> indelQualsByGroup;
    std::vector<FetchHeapEntry> heap;
    // List nodes of fetch results given back by recycle(), reused for the
    // next results: no allocation per read for the lists once the window
    // has reached its size.
    std::list<Read*> spareNodes;
    // The window start the passed reads were last dropped for: a fetch
    // drops passed reads only when it or the cached reads changed since.
    uint32 droppedFor = 0;
};

#endif
