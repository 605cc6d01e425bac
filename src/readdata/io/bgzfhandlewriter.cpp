// BGZF writing: bytes fill a block, which is compressed when full or
// flushed, on the writer's thread or as a task of its pool (at most one
// block per pool thread in flight, written strictly in the order filled).
// See bgzfhandle.h.

#include "readdata/io/bgzfhandle.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <libdeflate.h>
#include <unistd.h>
#include <vector>

#include "base/coop/threadcoop.h"
#include "base/endian.h"
#include "readdata/io/bgzfhandle_internal.h"
#include "readdata/io/crc32.h"

using namespace bgzf;

namespace {

// Compresses one block into `out` (room for 64 KiB): header, raw deflate,
// CRC-32 and length. Returns the block's total size, or -1.
int compressBlock(libdeflate_compressor* stream, const uint8* data, int length, uint8* out)
{
    memcpy(out, kHeader, sizeof(kHeader));
    size_t z = libdeflate_deflate_compress(stream, data, static_cast<size_t>(length), out + kHeaderSize, kDeflateRoom);
    if (z == 0)
        return -1;
    int total = kHeaderSize + static_cast<int>(z) + kTrailerSize;
    storeLE32(out + total - 8, fast_crc32(0, data, static_cast<uint32>(length)));
    storeLE32(out + total - 4, static_cast<uint32>(length));
    storeLE16(out + 16, static_cast<uint16>(total - 1));
    return total;
}

libdeflate_compressor* newCompressor(int level)
{
    return libdeflate_alloc_compressor(compressorLevel(level));
}

}  // namespace

ssize_t BGZFHandle::write(const void* buf, size_t n)
{
    if (!rw_mode || !inner)
        return setError(kUsageError);
    const uint8* in = static_cast<const uint8*>(buf);
    size_t done = 0;
    while (done < n) {
        size_t take = std::min(n - done, static_cast<size_t>(kMaxBlockData - blockOffset));
        memcpy(block + blockOffset, in + done, take);
        blockOffset += static_cast<int32>(take);
        done += take;
        if (blockOffset == kMaxBlockData && flush() != 0)
            return -1;
    }
    return static_cast<ssize_t>(n);
}

int BGZFHandle::ensureRoom(size_t n)
{
    if (static_cast<size_t>(blockOffset) + n > static_cast<size_t>(kMaxBlockData))
        return flush();
    return 0;
}

int64 BGZFHandle::pendingOffset() const
{
    return -(static_cast<int64>(blocksQueued << 16) + blockOffset);
}

// Writes one compressed block to `inner` and accounts for it.
int BGZFHandle::writeCompressed(const uint8* data, int size)
{
    if (inner->write(data, static_cast<size_t>(size)) != size)
        return innerFailed();
    if (blockCallback)
        blockCallback(callbackData, blocksWritten, blockAddress);
    blockAddress += size;
    ++blocksWritten;
    return 0;
}

// A block slot of the pool: the compression task of one block works only on
// its own arrays and deflate state, so tasks need no lock; the writer hands
// the slot over through the pool's queue and takes it back through the
// task's future.
struct BGZFHandle::Block {
    std::future<void> done;
    uint8* data = nullptr;
    uint8* out = nullptr;
    int32 length = 0;
    int32 compressedSize = 0;
    libdeflate_compressor* stream = nullptr;
};

struct BGZFHandle::BlockPool {
    // First-in first-out list of slots; never longer than the slot count,
    // so it never allocates after construction.
    class Fifo {
    public:
        explicit Fifo(size_t n) : ring(n) {}
        bool empty() const { return count == 0; }
        void push(Block* b) { ring[(head + count++) % ring.size()] = b; }
        Block* pop()
        {
            Block* b = ring[head];
            head = (head + 1) % ring.size();
            --count;
            return b;
        }

    private:
        std::vector<Block*> ring;
        size_t head = 0;
        size_t count = 0;
    };

    BlockPool(thread_coop* coop, size_t n) : coop(coop), slots(n), pending(n), free(n) {}

    thread_coop* coop;
    std::vector<Block> slots;
    Fifo pending;
    Fifo free;
};

int BGZFHandle::flush()
{
    if (!rw_mode || !inner)
        return setError(kUsageError);
    if (blockOffset == 0)
        return 0;
    if (!pool) {
        uint8* out = threadScratch();
        int size = compressor ? compressBlock(compressor, block, blockOffset, out) : -1;
        if (size < 0)
            return setError(kZlibError);
        if (writeCompressed(out, size) != 0)
            return -1;
        blockOffset = 0;
        ++blocksQueued;
        return 0;
    }
    // At most one block per pool thread is in flight: without a free slot,
    // the oldest block is finished first.
    if (pool->free.empty() && finishOldest() != 0)
        return -1;
    Block* slot = pool->free.pop();
    std::swap(block, slot->data);
    slot->length = blockOffset;
    slot->compressedSize = -1;
    thread_coop::task_type task(
        [slot] { slot->compressedSize = compressBlock(slot->stream, slot->data, slot->length, slot->out); });
    slot->done = task.get_future();
    pool->coop->enqueue(std::move(task));
    pool->pending.push(slot);
    blockOffset = 0;
    ++blocksQueued;
    return 0;
}

// Waits for the oldest block in flight and writes it. Until it is done,
// this thread runs queued pool tasks one at a time (the oldest block itself
// when no pool thread has taken it yet, else younger blocks of any writer),
// so the wait makes progress even when every pool thread is busy or a
// thread holding the block is not scheduled. An exception of the task is
// rethrown here.
int BGZFHandle::finishOldest()
{
    Block* slot = pool->pending.pop();
    try {
        pool->coop->wait(slot->done);
    } catch (...) {
        pool->free.push(slot);
        throw;
    }
    pool->free.push(slot);
    if (slot->compressedSize < 0)
        return setError(kZlibError);
    return writeCompressed(slot->out, slot->compressedSize);
}

// Writes every block in flight, in order.
int BGZFHandle::drainPending()
{
    while (pool && !pool->pending.empty())
        if (finishOldest() != 0)
            return -1;
    return 0;
}

// Frees the pool once no task can touch its slots any more.
void BGZFHandle::releasePool()
{
    if (!pool)
        return;
    while (!pool->pending.empty()) {
        Block* slot = pool->pending.pop();
        pool->coop->run(0);
        slot->done.wait();
    }
    for (Block& b : pool->slots) {
        libdeflate_free_compressor(b.stream);
        delete[] b.data;
        delete[] b.out;
    }
    delete pool;
    pool = nullptr;
}

int BGZFHandle::drainPool()
{
    int result = 0;
    try {
        result = drainPending();
    } catch (...) {
        releasePool();
        blockCallback = nullptr;
        callbackData = nullptr;
        throw;
    }
    releasePool();
    blockCallback = nullptr;
    callbackData = nullptr;
    return result;
}

int BGZFHandle::setThreads(thread_coop* coop, BlockCallback callback, void* data)
{
    if (!rw_mode) {
        if (ahead) {
            bool moved = dropAhead();
            ahead.reset();
            if (moved && inner && inner->seek(nextAddress, SEEK_SET) < 0)
                return innerFailed();
        }
        if (coop && coop->threadCount() > 0) {
            ahead = std::make_shared<ReadAhead>(coop);
            // Its slots take buffers of the slot memory in trade for the
            // current block: they stay the handle's.
            ahead->memory = slotMemory;
        }
        return 0;
    }
    if (drainPool() != 0)
        return -1;
    if (!coop)
        return 0;
    size_t threads = static_cast<size_t>(std::max(0, coop->threadCount()));
    if (threads > 0) {
        pool = new BlockPool(coop, threads);
        for (Block& b : pool->slots) {
            b.stream = newCompressor(level_);
            if (!b.stream)
                continue;
            b.data = new uint8[kBlockRoom];
            b.out = new uint8[kBlockRoom];
            pool->free.push(&b);
        }
        if (pool->free.empty())
            releasePool();
    }
    // A pool without threads (or without a usable slot) leaves compression
    // on this thread; the callback still reports every block written.
    blockCallback = callback;
    callbackData = data;
    return 0;
}
