#include "readdata/io/mappedpages.h"

#include <sys/mman.h>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace {

void* mapSmallPages(size_t bytes)
{
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return nullptr;
    // Where the system backs anonymous memory with huge pages unasked, the
    // first touch would make a whole huge page resident (and map it in at
    // a huge page's cost).
    madvise(at, bytes, MADV_NOHUGEPAGE);
    return at;
}

}  // namespace

void* mapPagesAtOnce(size_t bytes)
{
    void* at = mapSmallPages(bytes);
    if (at)
        mapInNow(at, bytes);
    return at;
}

void* mapPagesAsTouched(size_t bytes)
{
    return mapSmallPages(bytes);
}

void mapInNow(void* memory, size_t bytes)
{
    madvise(memory, bytes, MADV_POPULATE_WRITE);
}

void unmapPages(void* memory, size_t bytes)
{
    if (memory)
        munmap(memory, bytes);
}
