/*
 * Bump allocation over malloc: each pool cuts strings or records from its newest block by raising
 * that block's `used`, and pushes a fresh block in front when the request does not fit. Space left
 * in older blocks is not revisited, and nothing is given back singly; freeing a pool walks its
 * list, so every pointer it handed out dies at once.
 */
#include "readdata/cram/cram_pools.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// Blocks and pages are kept in a singly linked list, newest first, with
// their bookkeeping in front of the bytes they hand out.
struct PoolBlock {
    PoolBlock* next;
    size_t size;  // bytes after the header
    size_t used;
};

// Object pool pages start small and double up to the largest size: most
// pools (a SAM header's lines and tags) stay small.
constexpr size_t kFirstPageBytes = size_t(16) << 10;
constexpr size_t kPageBytes = size_t(1) << 20;

PoolBlock* newBlock(PoolBlock* next, size_t size)
{
    PoolBlock* b = static_cast<PoolBlock*>(std::malloc(sizeof(PoolBlock) + size));
    if (!b)
        return nullptr;
    b->next = next;
    b->size = size;
    b->used = 0;
    return b;
}

char* blockBytes(PoolBlock* b)
{
    // The bytes start straight after the header; record sizes are multiples of 8, so records stay
    // 8-byte aligned relative to this address.
    return reinterpret_cast<char*>(b + 1);
}

void freeBlocks(PoolBlock* b)
{
    while (b) {
        PoolBlock* next = b->next;
        std::free(b);
        b = next;
    }
}

}  // namespace

struct cram_string_pool {
    PoolBlock* blocks;
    size_t block_size;
};

struct cram_object_pool {
    PoolBlock* pages;
    size_t size;
    size_t page_bytes;  // of the next page
};

cram_string_pool* cram_string_pool_create(size_t block_size)
{
    cram_string_pool* p = static_cast<cram_string_pool*>(std::malloc(sizeof(cram_string_pool)));
    if (!p)
        return nullptr;
    p->blocks = nullptr;
    p->block_size = block_size < 1024 ? 1024 : block_size;
    return p;
}

char* cram_string_pool_copy(cram_string_pool* pool, const char* bytes, size_t n)
{
    PoolBlock* b = pool->blocks;
    if (!b || b->size - b->used < n + 1) {
        // A string longer than a block raises the block size for good: with 8192 set, a copy of
        // 10000 bytes makes this block and later ones 10001 bytes.
        if (n + 1 > pool->block_size)
            pool->block_size = n + 1;
        b = newBlock(pool->blocks, pool->block_size);
        if (!b)
            return nullptr;
        pool->blocks = b;
    }
    char* s = blockBytes(b) + b->used;
    if (n)
        std::memcpy(s, bytes, n);
    s[n] = '\0';
    b->used += n + 1;
    return s;
}

void cram_string_pool_free(cram_string_pool* pool)
{
    if (!pool)
        return;
    freeBlocks(pool->blocks);
    std::free(pool);
}

cram_object_pool* cram_object_pool_create(size_t size)
{
    cram_object_pool* p = static_cast<cram_object_pool*>(std::malloc(sizeof(cram_object_pool)));
    if (!p)
        return nullptr;
    p->pages = nullptr;
    // Rounds up: 13 becomes (13 + 7) & ~7 = 16.
    p->size = size == 0 ? 8 : (size + 7) & ~size_t(7);
    p->page_bytes = kFirstPageBytes;
    return p;
}

void* cram_object_pool_get(cram_object_pool* pool)
{
    PoolBlock* page = pool->pages;
    if (!page || page->used + pool->size > page->size) {
        // Pages hold whole records: 48-byte records fill 16384 / 48 = 341 places, 16368 bytes. A
        // record larger than the page size gets a page to itself.
        size_t per = pool->page_bytes / pool->size;
        page = newBlock(pool->pages, (per ? per : 1) * pool->size);
        if (!page)
            return nullptr;
        pool->pages = page;
        pool->page_bytes = std::min(2 * pool->page_bytes, kPageBytes);
    }
    void* r = blockBytes(page) + page->used;
    page->used += pool->size;
    return r;
}

void cram_object_pool_free(cram_object_pool* pool)
{
    if (!pool)
        return;
    freeBlocks(pool->pages);
    std::free(pool);
}
