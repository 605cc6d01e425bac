#ifndef BENCH_ASSEMBLER_BENCHUTIL_H
#define BENCH_ASSEMBLER_BENCHUTIL_H

// Shared by the local-assembly benchmarks: the calling thread's processor
// time (other work on the shared machine does not count) and a count of
// operator new calls, made by defining TV_BENCH_COUNT_NEW in exactly one
// translation unit before including this header.

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <new>

inline double threadSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

inline std::atomic<long>& heapAllocations()
{
    static std::atomic<long> n{0};
    return n;
}

#ifdef TV_BENCH_COUNT_NEW
void* operator new(size_t n)
{
    heapAllocations().fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
#endif

#endif
