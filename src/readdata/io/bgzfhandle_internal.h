#ifndef READDATA_IO_BGZFHANDLE_INTERNAL_H
#define READDATA_IO_BGZFHANDLE_INTERNAL_H

// What the sources of BGZFHandle share, private to this folder (callers use
// bgzfhandle.h): the block format's constants, the block checks and
// inflation the reader and its read-ahead both use, and the read-ahead's
// slots. bgzfhandle.cpp holds opening, reading and seeking,
// bgzfhandlereadahead.cpp the read-ahead ring, bgzfhandlewriter.cpp the
// writer and its compression pool, bgzfhandlecopy.cpp the copies of whole
// compressed blocks from a reader to a writer.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "readdata/io/bgzfhandle.h"
#include "readdata/io/threaddecompressor.h"

struct libdeflate_decompressor;

namespace bgzf {

// Header of every written block: gzip magic, deflate, FEXTRA, no time, OS
// unknown, one 6-byte extra field "BC" of length 2 holding BSIZE.
const uint8 kHeader[16] = {31, 139, 8, 4, 0, 0, 0, 0, 0, 255, 6, 0, 'B', 'C', 2, 0};
const int kHeaderSize = 18;
const int kTrailerSize = 8;
// Deflate data gets what is left of 0xfff8 bytes after the header, so that
// header, data and trailer fit in 64 KiB.
const int kDeflateRoom = 0xfff8 - kHeaderSize;

// One array per thread for compressed bytes: the reader's input block and
// the in-line writer's output. Never held across a call that may run pool
// tasks on this thread.
uint8* threadScratch();

// The checks a reader makes on the 18 header bytes. Returns the total block
// size (BSIZE + 1), or 0 for a header that is not BGZF. A block too small to
// hold an empty deflate stream and its trailer is refused here rather than
// read past.
int checkHeader(const uint8* h);

// Inflates a block's deflate data (`rest` bytes after its header, the
// trailer included) into `dest`, which has room for `room` bytes, and checks
// its length and CRC against the trailer. The inflated length, or -1. A
// wrong CRC means the data was damaged after compression: failing is the
// only alternative to passing corrupted bytes on silently.
int inflateBody(libdeflate_decompressor* stream, const uint8* body, size_t rest, uint8* dest, size_t room);

// zlib's default level is 6, and libdeflate's levels 0-9 mean what zlib's do
// (0: stored blocks).
inline int compressorLevel(int level)
{
    return level < 0 ? 6 : level;
}

// True when `p` lies in the slot memory at `memory` (null: none).
inline bool inSlotMemory(const uint8* p, const uint8* memory)
{
    uintptr_t at = reinterpret_cast<uintptr_t>(p), begin = reinterpret_cast<uintptr_t>(memory);
    return memory && at >= begin && at < begin + BGZFHandle::kSlotMemory;
}

}  // namespace bgzf

// The blocks a reader has read ahead, each in a slot of its own. The reader
// alone reads the file, fills slots and hands them back; any thread may
// inflate a queued slot once it has won it (queued -> busy), and publishes
// the result with its state, so no lock is held while inflating and no slot
// is inflated twice.
struct BGZFHandle::ReadAhead {
    enum State {
        kFree,
        kQueued,
        kBusy,
        kDone,
        kFailed
    };
    // Pool tasks at a time per reader: a reader handles a block's records in
    // about half the time a block takes to inflate.
    static constexpr int kHelpers = 3;

    struct Slot {
        std::atomic<int> state{kFree};
        std::atomic<uint64> order{0};  // queued slots are inflated lowest first
        int64 address = 0;             // file offset of the block
        int32 size = 0;                // compressed size, header and trailer included
        int32 length = 0;              // inflated size, once done
        // Given when the slot is first filled (a reader whose pool never
        // has an idle thread holds none): from the handle's slot memory,
        // else allocated. `out` trades places with the handle's current
        // block as the reader takes the slot's block.
        uint8* in = nullptr;
        uint8* out = nullptr;
        // Buffers of the slot memory whose pages are not mapped in yet.
        bool unmapped = false;
    };

    explicit ReadAhead(thread_coop* coop) : coop(coop) {}

    // Buffers of the handle's slot memory belong to the handle.
    ~ReadAhead()
    {
        for (Slot& s : slots) {
            if (!bgzf::inSlotMemory(s.in, memory))
                delete[] s.in;
            if (!bgzf::inSlotMemory(s.out, memory))
                delete[] s.out;
        }
    }

    // Inflates the first queued block in file order; false when none is.
    bool inflateNext(libdeflate_decompressor* stream)
    {
        Slot* first = nullptr;
        uint64 firstOrder = 0;
        for (Slot& s : slots) {
            if (s.state.load(std::memory_order_acquire) != kQueued)
                continue;
            uint64 o = s.order.load(std::memory_order_relaxed);
            if (!first || o < firstOrder) {
                first = &s;
                firstOrder = o;
            }
        }
        if (!first)
            return false;
        int expected = kQueued;
        if (first->state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire))
            inflate(*first, stream);
        return true;
    }

    // A slot this thread has won.
    void inflate(Slot& s, libdeflate_decompressor* stream)
    {
        s.length = bgzf::inflateBody(stream, s.in + bgzf::kHeaderSize, static_cast<size_t>(s.size - bgzf::kHeaderSize),
                                     s.out, kBlockRoom);
        s.state.store(s.length < 0 ? kFailed : kDone, std::memory_order_release);
        // The reader checks the state under the mutex before it sleeps.
        {
            std::lock_guard<std::mutex> lock(mutex);
        }
        cond.notify_all();
    }

    // Waits until nobody inflates `s`; its state then.
    int settle(Slot& s)
    {
        int state = s.state.load(std::memory_order_acquire);
        if (state == kBusy) {
            std::unique_lock<std::mutex> lock(mutex);
            cond.wait(lock, [&] { return (state = s.state.load(std::memory_order_acquire)) != kBusy; });
        }
        return state;
    }

    // Takes `s` back from the pool: queued, it is withdrawn; being inflated,
    // it is waited for.
    void release(Slot& s)
    {
        int expected = kQueued;
        if (!s.state.compare_exchange_strong(expected, kFree, std::memory_order_acquire))
            settle(s);
        s.state.store(kFree, std::memory_order_relaxed);
    }

    Slot& at(int k) { return slots[(head + k) % kAheadSlots]; }

    // What a pool task does: a round of the queued blocks, in order.
    static void help(const std::shared_ptr<ReadAhead>& ra)
    {
        if (libdeflate_decompressor* stream = threadDecompressor()) {
            for (int k = 0; k < kAheadSlots && ra->inflateNext(stream); ++k) {
            }
        }
        ra->helpers.fetch_sub(1, std::memory_order_relaxed);
    }

    thread_coop* coop;
    Slot slots[kAheadSlots];
    // The handle's slot memory, once it has one: buffers there are never
    // freed with the slots, whichever slots hold them.
    const uint8* memory = nullptr;
    std::mutex mutex;
    std::condition_variable cond;
    std::atomic<int> helpers{0};

    // The reader's side: `count` blocks in file order from slots[head], the
    // first at the reader's next address; the file stands at `end`, after the
    // last, while any is held.
    int head = 0;
    int count = 0;
    // Blocks to hold: grows as the reader goes forward, so a reader that
    // seeks every few blocks reads little it does not use.
    int depth = 1;
    int64 end = 0;
    uint64 filled = 0;
    // Reading ahead met the end of the file or a block it could not read:
    // the reader finds out what it was when it gets there.
    bool stopped = false;

    // With slot memory, the compressed half is a ring the file is read into
    // a large piece at a time, not block by block through the file's
    // buffer: each slot points at its block there, blocks leave in file
    // order, and the bytes read past the last block held wait at
    // [ringCarve, ringEnd) (file offset `end` at ringCarve). Pages are
    // mapped in as the ring first reaches them (up to ringMapped).
    uint8* ring = nullptr;
    size_t ringCarve = 0;
    size_t ringEnd = 0;
    size_t ringMapped = 0;
    // The last read into the ring failed (not the end of the file).
    bool ringReadFailed = false;

    // Forgets the bytes read past the last block held; the file must then
    // be put back at `end`.
    bool discardUncarved()
    {
        bool had = ringEnd > ringCarve;
        if (count == 0)
            ringCarve = 0;
        ringEnd = ringCarve;
        return had;
    }
};

#endif
