#include "readdata/reads/readpool.h"

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

#include "readdata/io/mappedpages.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

struct FreeBlock {
    FreeBlock* next;
};

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer a free block is poisoned, so a read used after its
// deletion is reported as with the system allocator; the link then sits in
// the block's last bytes, away from the object's first word.
constexpr size_t kLinkOffset = ReadPool::kBlockSize - sizeof(FreeBlock);
inline void poisonFree(void* block)
{
    ASAN_POISON_MEMORY_REGION(block, kLinkOffset);
}
inline void unpoisonTaken(void* block)
{
    ASAN_UNPOISON_MEMORY_REGION(block, ReadPool::kBlockSize);
}
#else
constexpr size_t kLinkOffset = 0;
inline void poisonFree(void*) {}
inline void unpoisonTaken(void*) {}
#endif

// The free-list link of a block, and the block of a link.
inline FreeBlock* linkOf(void* block)
{
    return reinterpret_cast<FreeBlock*>(static_cast<char*>(block) + kLinkOffset);
}
inline void* blockOf(FreeBlock* link)
{
    return reinterpret_cast<char*>(link) - kLinkOffset;
}

// Blocks a thread moves to or from the depot at once.
constexpr size_t kBatch = 256;
// A slab's bytes and blocks. A slab's pages are mapped in at once (see
// mapPagesAtOnce): a walker fills the blocks of its first slab as it starts.
constexpr size_t kSlabBytes = size_t(1) << 20;
constexpr size_t kSlabBlocks = kSlabBytes / ReadPool::kBlockSize;

struct Chain {
    FreeBlock* head;
    size_t count;
};

// Shared between threads; never destroyed, so that reads freed by static
// destructors and exiting threads still find it.
struct Depot {
    std::mutex mutex;
    std::vector<Chain> chains;
    std::vector<void*> slabs;  // keeps the slabs reachable; never unmapped
    size_t carved = 0;
    size_t held = 0;

    void put(FreeBlock* head, size_t count)
    {
        if (!count)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        chains.push_back(Chain{head, count});
        held += count;
    }

    // A chain of free blocks: a stored one, else a new slab. The slab is
    // mapped and linked outside the lock: at the start of a run every
    // walker needs one at once, and mapping a slab takes milliseconds in a
    // virtual machine, which the others would spend waiting.
    Chain take()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!chains.empty()) {
                Chain c = chains.back();
                chains.pop_back();
                held -= c.count;
                return c;
            }
        }
        void* slab = mapPagesAtOnce(kSlabBytes);
        if (!slab)
            throw std::bad_alloc();
        {
            std::lock_guard<std::mutex> lock(mutex);
            slabs.push_back(slab);
            carved += kSlabBlocks;
        }
        char* base = static_cast<char*>(slab);
        FreeBlock* head = nullptr;
        for (size_t k = kSlabBlocks; k-- > 0;) {
            FreeBlock* b = linkOf(base + k * ReadPool::kBlockSize);
            b->next = head;
            head = b;
            poisonFree(blockOf(b));
        }
        return Chain{head, kSlabBlocks};
    }
};

Depot& depot()
{
    static Depot* d = new Depot;
    return *d;
}

// The calling thread's free list. Plain thread-locals, so they stay usable
// after the thread's exit handler below has run.
thread_local FreeBlock* localHead = nullptr;
thread_local size_t localCount = 0;
// 0 not set up, 1 exit handler armed, 2 exit handler ran.
thread_local int localState = 0;

struct LocalFlush {
    ~LocalFlush()
    {
        depot().put(localHead, localCount);
        localHead = nullptr;
        localCount = 0;
        localState = 2;
    }
};

void armExitHandler()
{
    static thread_local LocalFlush flush;
    (void)flush;
    localState = 1;
}

}  // namespace

void* ReadPool::allocate()
{
    if (localState != 1) {
        if (localState == 2) {
            // The thread is exiting: one block from the depot, the rest back.
            Chain c = depot().take();
            FreeBlock* b = c.head;
            depot().put(b->next, c.count - 1);
            unpoisonTaken(blockOf(b));
            return blockOf(b);
        }
        armExitHandler();
    }
    if (!localHead) {
        Chain c = depot().take();
        localHead = c.head;
        localCount = c.count;
    }
    FreeBlock* b = localHead;
    localHead = b->next;
    --localCount;
    // The next block was freed long ago and is out of the caches: its link
    // is fetched now, while the caller fills this one.
    __builtin_prefetch(localHead);
    unpoisonTaken(blockOf(b));
    return blockOf(b);
}

void ReadPool::release(void* block)
{
    if (!block)
        return;
    poisonFree(block);
    FreeBlock* b = linkOf(block);
    if (localState == 2) {
        b->next = nullptr;
        depot().put(b, 1);
        return;
    }
    if (localState == 0)
        armExitHandler();
    b->next = localHead;
    localHead = b;
    if (++localCount < 2 * kBatch)
        return;
    // A thread that frees more than it makes keeps the batch it freed last
    // (still in the caches) and hands on the rest.
    FreeBlock* last = localHead;
    for (size_t k = 1; k < kBatch; ++k)
        last = last->next;
    FreeBlock* rest = last->next;
    last->next = nullptr;
    depot().put(rest, localCount - kBatch);
    localCount = kBatch;
}

size_t ReadPool::blocksCarved()
{
    std::lock_guard<std::mutex> lock(depot().mutex);
    return depot().carved;
}

size_t ReadPool::blocksInDepot()
{
    std::lock_guard<std::mutex> lock(depot().mutex);
    return depot().held;
}
