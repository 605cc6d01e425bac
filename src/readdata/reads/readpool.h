#ifndef READDATA_READPOOL_H
#define READDATA_READPOOL_H

// Fixed-size memory blocks for reads. Every read of a run is made and
// dropped once, often on different threads (a reader thread makes it, the
// worker that used it last drops it), so the system allocator would take a
// lock of the making thread's arena for every read. Here each thread keeps
// a free list of its own; a thread that frees more than it makes hands
// whole batches of blocks to a shared depot, and a thread that runs dry
// takes a batch from it, so the lock is taken once per batch.
//
// Blocks are carved from slabs that are never returned while the process
// runs: the pool's size follows the largest number of reads alive at once.

#include <cstddef>

class ReadPool {
public:
    // Bytes of every block; blocks are aligned to 64 bytes.
    static constexpr size_t kBlockSize = 1152;

    // A block of kBlockSize bytes; throws std::bad_alloc when no memory is left.
    static void* allocate();
    // Returns a block of allocate(), from any thread, at any time (thread exit
    // included).
    static void release(void* block);

    // Blocks carved from slabs so far, and blocks sitting in the depot.
    static size_t blocksCarved();
    static size_t blocksInDepot();
};

#endif
