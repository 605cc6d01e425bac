#ifndef ALGO_REALIGN_REALIGNMATEFIXER_H
#define ALGO_REALIGN_REALIGNMATEFIXER_H

// The output stage of one Realigner engine. Every read of the engine's
// widened shard span passes through it, moved or not. Realignment changes
// read starts, so reads arrive slightly out of order and the mate fields of
// their pairs go stale: the fixer keeps the reads in a sorted buffer for a
// bounded distance, pairs each read with its mate by name, rewrites both
// mates' position, template length, MC and MQ from each other, moves an
// unmapped read to its mapped mate, and writes the reads of its shard to the
// part writer in coordinate order once no later read can come before them.
//
// A `MateFixEntry` stands for one read: it views the read's own record until
// it must keep it (a re-queued or retained mate), and owns the records that
// realignment built. Entries belong to the fixer from addRead on.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/types.h"
#include "readdata/bam/bamrecord.h"

class Read;

// Keeps the freed nodes of one container for its next insertions: every
// read passes through the fixer's buffer and most through its name table,
// so the system allocator would otherwise see a call per read and node.
// Allocations of another size (bucket arrays) go to the system.
struct NodeFreeList {
    NodeFreeList() = default;
    NodeFreeList(const NodeFreeList&) = delete;
    NodeFreeList& operator=(const NodeFreeList&) = delete;
    ~NodeFreeList();

    size_t nodeSize = 0;
    void* head = nullptr;
};

template <class T>
struct FreeListAllocator {
    typedef T value_type;

    explicit FreeListAllocator(NodeFreeList* list) : list(list) {}
    template <class U>
    FreeListAllocator(const FreeListAllocator<U>& other) : list(other.list)
    {}

    T* allocate(size_t n)
    {
        if (n == 1 && list->head && list->nodeSize == sizeof(T)) {
            void* p = list->head;
            list->head = *static_cast<void**>(p);
            return static_cast<T*>(p);
        }
        return static_cast<T*>(::operator new(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n)
    {
        if (n == 1 && sizeof(T) >= sizeof(void*) && (list->nodeSize == 0 || list->nodeSize == sizeof(T))) {
            list->nodeSize = sizeof(T);
            *reinterpret_cast<void**>(p) = list->head;
            list->head = p;
            return;
        }
        ::operator delete(p);
    }
    template <class U>
    bool operator==(const FreeListAllocator<U>& o) const
    {
        return list == o.list;
    }
    template <class U>
    bool operator!=(const FreeListAllocator<U>& o) const
    {
        return list != o.list;
    }

    NodeFreeList* list;
};

struct MateFixEntry;

// The order of the output buffer and of a target's batch: contig, position,
// strand, name, flag, mapping quality, mate contig, mate position, template
// length, bin, then the CIGAR, bases and qualities byte-wise.
bool outputOrderLess(const MateFixEntry* a, const MateFixEntry* b);

struct OutputOrder {
    bool operator()(const MateFixEntry* a, const MateFixEntry* b) const { return outputOrderLess(a, b); }
};
typedef std::multiset<MateFixEntry*, OutputOrder, FreeListAllocator<MateFixEntry*>> MateFixBuffer;

// A read name with its length and hash, taken once while the record is at
// hand, so that pairing and writing never go back to a record long out of
// the cache just to find its name.
struct ReadNameKey {
    const char* name = nullptr;
    uint32 length = 0;
    size_t hash = 0;

    void set(const char* text);
    bool operator==(const ReadNameKey& o) const
    {
        return hash == o.hash && length == o.length && !memcmp(name, o.name, length);
    }
};

struct ReadNameKeyHash {
    size_t operator()(const ReadNameKey& k) const noexcept { return k.hash; }
};

struct MateFixEntry {
    enum Flags : uint8_t {
        MODIFIED = 1,
        OWNED = 2,
        KEYED = 4  // the entry waits for its mate under its name
    };
    enum MateFlags : uint8_t {
        MATE_UNMAPPED = 1,
        MATE_SET = 2
    };

    // From the read's own record, which the read keeps alive.
    void fromRead(const Read* read);
    // From a record the entry owns (built by realignment; merged contig
    // numbers, no PG field).
    void fromOwnedRecord(const Read* read, BamRecord* owned, bool modified);

    const BamRecord& rec() const { return *record; }
    const char* name() const { return nameKey.name; }
    bool owned() const { return entryFlags & OWNED; }

    const Read* read = nullptr;
    const BamRecord* record = nullptr;  // the read's record, or `ownRecord`
    BamRecord* ownRecord = nullptr;
    ReadNameKey nameKey;  // of `record`
    // The record's contig fields and flag as written (merged numbering).
    int32 tid = -1;
    int32 mtid = -1;
    uint16_t flag = 0;
    uint8_t mapq = 0;
    int32 recordPos = 0;  // the record's own position
    int32 pos = 0;
    int32 mpos = 0;
    int32 isize = 0;
    uint16_t bin = 0;
    uint8_t mateQual = 0;
    uint8_t mateFlags = 0;
    std::string mateCigar;
    uint8_t entryFlags = 0;
    MateFixBuffer::iterator place;  // in the buffer, while it is there
};

// The trace line of an entry: its record with the entry's own position,
// mate position and template length (realigntext.h).
void dumpEntryLine(FILE* file, const MateFixEntry& entry);

class RealignMateFixer {
public:
    // Writes one record of the shard (the engine's part writer).
    typedef std::function<void(const BamRecord&)> Sink;

    RealignMateFixer(Sink sink, int32 maxInsertSize, int32 maxPositionMove, int32 maxBufferedReads);
    virtual ~RealignMateFixer();
    RealignMateFixer(const RealignMateFixer&) = delete;
    RealignMateFixer& operator=(const RealignMateFixer&) = delete;

    // A new shard: entries are written when [shardStart, shardEnd) holds
    // their final position; nothing below `start` is accepted.
    void reset(uint32 start, uint32 shardStart, uint32 shardEnd);
    // A fresh entry to fill and pass to addRead (reused storage).
    MateFixEntry* newEntry();
    // Takes the entry. `canFlush`: the read comes in list order (a target's
    // sorted batch passes false). Throws std::runtime_error for a read that
    // arrives behind what has been written already.
    void addRead(MateFixEntry* entry, bool canFlush);
    // Writes every buffered entry (the engine's span end).
    void flush();

    int32 lastForcedFlushPos = -1;
    uint32 lastMateFixLoc = 0;
    FILE* trace = nullptr;
    // Names the read in the message of a read that arrives too late.
    std::string owner = "Realigner";

    int32 maxInsertSize;
    int32 maxPositionMove;
    int32 maxBufferedReads;

private:
    typedef MateFixBuffer Buffer;
    typedef std::unordered_map<ReadNameKey, MateFixEntry*, ReadNameKeyHash, std::equal_to<ReadNameKey>,
                               FreeListAllocator<std::pair<const ReadNameKey, MateFixEntry*>>>
        NameTable;

    bool movable(const MateFixEntry* e) const;
    void writeOut(MateFixEntry* e);
    void setMateFields(MateFixEntry* m, MateFixEntry* e);
    // Makes the entry own a copy of its record (the map key follows it).
    void takeRecord(MateFixEntry* e);
    void release(MateFixEntry* e);
    void eraseName(const MateFixEntry* e, char tag);
    void keyEntry(MateFixEntry* e);
    void unkeyEntry(NameTable::iterator it);
    void traceEntry(const char* what, const MateFixEntry* e);

    Sink sink;
    uint32 shardStart = 0;
    uint32 shardEnd = 0;
    // Before the containers whose nodes they keep.
    NodeFreeList bufferNodes;
    NodeFreeList nameNodes;
    Buffer buffer{OutputOrder(), FreeListAllocator<MateFixEntry*>(&bufferNodes)};
    NameTable forMateMatching{16, ReadNameKeyHash(), std::equal_to<ReadNameKey>(),
                              FreeListAllocator<std::pair<const ReadNameKey, MateFixEntry*>>(&nameNodes)};
    std::unordered_set<MateFixEntry*> writtenMates;
    int32 addCounter = 0;
    std::vector<MateFixEntry*> spare;
    BamRecord scratch;
};

#endif
