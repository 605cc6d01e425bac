#include "algo/pairhmm/pairhmmcpu.h"

#include <cpuid.h>
#include <cstdint>

namespace {

bool leafOne(unsigned* ecx)
{
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, nullptr) < 1)
        return false;
    __cpuid(1, a, b, c, d);
    *ecx = c;
    return true;
}

uint64_t xgetbv0()
{
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

}  // namespace

bool pairHMMCpuHasSSE41()
{
    unsigned ecx;
    return leafOne(&ecx) && (ecx & (1u << 19));
}

bool pairHMMCpuHasAVX()
{
    unsigned ecx;
    if (!leafOne(&ecx))
        return false;
    if (!(ecx & (1u << 27)))
        return false;  // OSXSAVE: XGETBV is usable
    if ((xgetbv0() & 6) != 6)
        return false;
    return (ecx & (1u << 28)) != 0;
}
