#ifndef READDATA_CRAM_CRAM_POOLS_H
#define READDATA_CRAM_CRAM_POOLS_H

// The two allocators of the CRAM codec layer: a string pool that hands out
// NUL-terminated copies from large blocks, and an object pool of fixed-size
// records in pages of 16 KiB doubling up to 1 MiB. Both free only as a
// whole, so a SAM header with tens of thousands of lines, or a slice's
// names and tags, costs a handful of allocations. A pool belongs to one owner (a header model, a slice) and
// is used by one thread at a time.

#include <cstddef>

struct cram_string_pool;
struct cram_object_pool;

// A pool of `block_size` bytes per block (at least 1024); null when memory
// runs out.
cram_string_pool* cram_string_pool_create(size_t block_size);
// A NUL-terminated copy of the n bytes at `bytes`, valid until the pool is
// freed; null when memory runs out.
char* cram_string_pool_copy(cram_string_pool* pool, const char* bytes, size_t n);
void cram_string_pool_free(cram_string_pool* pool);

// A pool of records of `size` bytes (rounded up to a multiple of 8, 8 for
// 0); null when memory runs out.
cram_object_pool* cram_object_pool_create(size_t size);
// The next record, not zeroed, valid until the pool is freed; null when
// memory runs out.
void* cram_object_pool_get(cram_object_pool* pool);
void cram_object_pool_free(cram_object_pool* pool);

#endif
