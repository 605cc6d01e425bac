// BGZF reading ahead: while a thread of the reader's pool has nothing else
// to do, the blocks after the one being read are read in file order (into
// a ring of the handle's slot memory, a large piece at a time, when the file
// is local) and offered to the pool, whose idle threads inflate them in
// block order; the reader takes each in turn, inflating itself any block no
// thread has taken. See bgzfhandle.h.

#include "readdata/io/bgzfhandle.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "base/coop/threadcoop.h"
#include "readdata/io/bgzfhandle_internal.h"
#include "readdata/io/mappedpages.h"

using namespace bgzf;

namespace {

// Bytes of the ring, and of one read into it: a read of at least the
// file's buffer size goes straight into the ring.
constexpr size_t kRingBytes = BGZFHandle::kAheadSlots * static_cast<size_t>(BGZFHandle::kBlockRoom);
constexpr size_t kRingRead = 2 * static_cast<size_t>(BGZFHandle::kBlockRoom);

}  // namespace

// Makes the next n bytes of the ring (from ringCarve) lie in one piece,
// reading on as needed. 1 they do; 0 not now, the blocks held fill the
// ring; -1 the file ended or failed before them (nothing is consumed).
int BGZFHandle::ringReserve(size_t n)
{
    ReadAhead& ra = *ahead;
    while (ra.ringEnd - ra.ringCarve < n) {
        // The oldest block held starts the used part; the ring is free from
        // ringEnd up to it, over the ring's end when it lies before.
        // (Blocks held that start where the carving stands go all round.)
        size_t oldest = ra.count > 0 ? static_cast<size_t>(ra.at(0).in - ra.ring) : ra.ringCarve;
        bool wrapped = ra.count > 0 && oldest >= ra.ringCarve;
        size_t limit = wrapped ? oldest : kRingBytes;
        if (limit - ra.ringCarve < n) {
            if (wrapped)
                return 0;
            // The block would run past the ring's end: its bytes read so far
            // move to the front, before the oldest block held.
            size_t front = ra.count > 0 ? oldest : kRingBytes;
            if (n > front)
                return 0;
            size_t have = ra.ringEnd - ra.ringCarve;
            memmove(ra.ring, ra.ring + ra.ringCarve, have);
            ra.ringCarve = 0;
            ra.ringEnd = have;
            limit = front;
        }
        size_t want = std::min(limit - ra.ringEnd, kRingRead);
        if (ra.ringEnd + want > ra.ringMapped) {
            // Pages in one call as the ring first reaches them, not a fault each.
            size_t upTo = std::min(kRingBytes, (ra.ringEnd + want + kRingRead - 1) / kRingRead * kRingRead);
            mapInNow(ra.ring + ra.ringMapped, upTo - ra.ringMapped);
            ra.ringMapped = upTo;
        }
        ssize_t got = inner->read(ra.ring + ra.ringEnd, want);
        ra.ringReadFailed = got < 0;
        if (got <= 0)
            return -1;
        ra.ringEnd += static_cast<size_t>(got);
    }
    return 1;
}

// The first block held ahead, which lies at nextAddress: inflated here when
// no pool thread has taken it. 1 loaded, -1 its inflation failed.
int BGZFHandle::takeAhead()
{
    ReadAhead& ra = *ahead;
    ReadAhead::Slot& s = ra.at(0);
    int expected = ReadAhead::kQueued;
    if (s.state.compare_exchange_strong(expected, ReadAhead::kBusy, std::memory_order_acquire))
        ra.inflate(s, decompressor);
    // Another thread inflates it: the reader inflates later blocks meanwhile.
    while (s.state.load(std::memory_order_acquire) == ReadAhead::kBusy && ra.inflateNext(decompressor)) {
    }
    int state = ra.settle(s);
    ra.head = (ra.head + 1) % kAheadSlots;
    --ra.count;
    nextAddress = s.address + s.size;
    s.state.store(ReadAhead::kFree, std::memory_order_relaxed);
    if (state == ReadAhead::kFailed)
        return setError(kZlibError);
    // The inflated block becomes the current one; its slot takes the array
    // the current block had.
    uint8* done = s.out;
    s.out = block;
    block = done;
    blockLength = s.length;
    ra.depth = std::min(ra.depth + 1, static_cast<int>(kAheadSlots));
    fillAhead();
    return 1;
}

// Reads blocks on from the end of those held until `depth` are, and offers
// them to the pool.
void BGZFHandle::fillAhead()
{
    ReadAhead& ra = *ahead;
    // Blocks go to other threads only while one of them has nothing else
    // to do: a block inflated on one processor and read on another costs
    // more processor time than one inflated where it is read. The blocks
    // held are read on as usual; once none is, the reader reads in place.
    if (ra.coop->idleThreads() == 0)
        return;
    if (ra.count == 0)
        ra.end = nextAddress;
    int added = 0;
    while (!ra.stopped && ra.count < ra.depth) {
        ReadAhead::Slot& s = ra.at(ra.count);
        if (!s.out && !equipSlots()) {
            s.in = new uint8[kBlockRoom];
            s.out = new uint8[kBlockRoom];
        }
        if (s.unmapped) {
            // The inflated block fills it at once: its pages in one call,
            // not a fault per page (the compressed one's too, without a ring).
            if (!ra.ring)
                mapInNow(s.in, kBlockRoom);
            mapInNow(s.out, kBlockRoom);
            s.unmapped = false;
        }
        int size = 0;
        bool read = false;
        if (ra.ring) {
            int r = ringReserve(kHeaderSize);
            if (r > 0)
                size = checkHeader(ra.ring + ra.ringCarve);
            if (size > 0)
                r = ringReserve(static_cast<size_t>(size));
            if (r == 0)
                break;  // the ring is full of blocks held: more once one is taken
            if (r > 0 && size > 0) {
                s.in = ra.ring + ra.ringCarve;
                ra.ringCarve += static_cast<size_t>(size);
                read = true;
            }
        } else if (inner->size() < 0) {
            // A stream that cannot go back (a pipe) is read ahead only
            // into the ring, where the bytes read stay for the reader.
            break;
        } else {
            uint8* in = s.in;
            size = inner->read(in, kHeaderSize) == kHeaderSize ? checkHeader(in) : 0;
            read = size > 0 &&
                   inner->read(in + kHeaderSize, static_cast<size_t>(size - kHeaderSize)) == size - kHeaderSize;
        }
        if (!read) {
            // The reader reads it again when it gets there, and meets the end
            // or the failure where it lies. From a stream that cannot go back
            // it reads the bytes read here, left in the ring.
            ra.stopped = true;
            if (inner->seek(ra.end, SEEK_SET) >= 0 && ra.ring)
                ra.discardUncarved();
            break;
        }
        s.address = ra.end;
        s.size = size;
        s.order.store(++ra.filled, std::memory_order_relaxed);
        s.state.store(ReadAhead::kQueued, std::memory_order_release);
        ra.end += size;
        ++ra.count;
        ++added;
    }
    // Only this thread adds helpers, so the count cannot pass the limit.
    for (; added > 0 && ra.helpers.load(std::memory_order_relaxed) < ReadAhead::kHelpers; --added) {
        ra.helpers.fetch_add(1, std::memory_order_relaxed);
        std::shared_ptr<ReadAhead> keep = ahead;
        ra.coop->enqueueLeaf(thread_coop::task_type([keep] { ReadAhead::help(keep); }));
    }
}

// Gives the slots of the first read-ahead the handle's slot memory, mapped
// here: every slot's buffers at once, in one range. A slot's pages are mapped
// in when it is first filled, not all at once: a run over many inputs has a
// reader per input and walker, and most of them read too few blocks in a
// row to use more than a slot or two. False when it is in use already or
// cannot be had (the slots then allocate their own).
bool BGZFHandle::equipSlots()
{
    if (slotMemoryGiven)
        return false;
    slotMemoryGiven = true;
    slotMemory = static_cast<uint8*>(mapPagesAsTouched(kSlotMemory));
    if (!slotMemory)
        return false;
    ReadAhead& ra = *ahead;
    ra.memory = slotMemory;
    // The ring is read a large piece at a time, past the file's buffer. A
    // handle without such a read (the remote one: a request per refill of
    // its buffer) keeps a buffer per slot, read no further than the blocks
    // held, so a reader that seeks often asks it for no more than before.
    bool ring = dynamic_cast<POSIXIOHandle*>(inner) != nullptr;
    ra.ring = ring ? slotMemory : nullptr;
    ra.ringCarve = ra.ringEnd = 0;
    for (int k = 0; k < kAheadSlots; ++k) {
        ra.slots[k].in = ring ? nullptr : slotMemory + static_cast<size_t>(k) * kBlockRoom;
        ra.slots[k].out = slotMemory + static_cast<size_t>(kAheadSlots + k) * kBlockRoom;
        ra.slots[k].unmapped = true;
    }
    return true;
}

// Gives up every block held ahead. True when the file stood after them, so
// the caller must put it back where it reads next.
bool BGZFHandle::dropAhead()
{
    if (!ahead)
        return false;
    ReadAhead& ra = *ahead;
    bool held = ra.count > 0;
    for (int k = 0; k < ra.count; ++k)
        ra.release(ra.at(k));
    ra.count = 0;
    held |= ra.discardUncarved();
    ra.depth = 1;
    ra.stopped = false;
    return held;
}
