#include "base/memorypolicy.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

void keepFreedMemory()
{
    static std::once_flag once;
    std::call_once(once, [] {
#if defined(__GLIBC__)
        // Fixed values also stop the library from moving the thresholds
        // after each free.
        mallopt(M_MMAP_THRESHOLD, 16 << 20);
        mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
    });
}
