#include "readdata/io/hugepages.h"

#include <sys/mman.h>

#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

void* mapHugePages(size_t bytes)
{
    // Mapped with a huge page's worth to spare, the ends cut off so that
    // what is left starts on a huge page's boundary.
    size_t span = bytes + kHugePageBytes;
    void* at = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return nullptr;
    char* raw = static_cast<char*>(at);
    char* aligned =
        reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHugePageBytes - 1) & ~(kHugePageBytes - 1));
    if (aligned > raw)
        munmap(raw, static_cast<size_t>(aligned - raw));
    if (aligned + bytes < raw + span)
        munmap(aligned + bytes, static_cast<size_t>(raw + span - (aligned + bytes)));
    // A request: without huge pages the range is mapped in 4 KiB pages.
    madvise(aligned, bytes, MADV_HUGEPAGE);
    // All pages in one call; a kernel without it leaves them to be faulted
    // in as they are touched.
    madvise(aligned, bytes, MADV_POPULATE_WRITE);
    return aligned;
}

void* mapPagesAsTouched(size_t bytes)
{
    void* at = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (at == MAP_FAILED)
        return nullptr;
    // Where the system backs anonymous memory with huge pages unasked, the
    // first touch would make a whole huge page resident.
    madvise(at, bytes, MADV_NOHUGEPAGE);
    return at;
}

void unmapPages(void* memory, size_t bytes)
{
    if (memory)
        munmap(memory, bytes);
}
