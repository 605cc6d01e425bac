/*
 * Reads CPUID feature bits and, for the AVX and AVX-512 answers, also requires XCR0 to show that
 * the operating system saves the wider registers; nothing is cached between calls.
 */
#include "base/cpu.h"

#include <cpuid.h>
#include <cstdint>

namespace {

struct Leaf {
    unsigned a = 0, b = 0, c = 0, d = 0;
};

bool leaf(unsigned n, Leaf* out)
{
    // A leaf above the processor's highest may return unrelated data, so it is refused and *out
    // stays as it was.
    if (__get_cpuid_max(0, nullptr) < n)
        return false;
    __cpuid_count(n, 0, out->a, out->b, out->c, out->d);
    return true;
}

uint64_t xgetbv0()
{
    uint32_t lo, hi;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (static_cast<uint64_t>(hi) << 32) | lo;
}

// The state components (XCR0 bits) the operating system saves, 0 without
// OSXSAVE.
uint64_t savedState()
{
    Leaf one;
    // XGETBV is an illegal instruction unless OSXSAVE is set, so this bit is tested first.
    if (!leaf(1, &one) || !(one.c & (1u << 27)))
        return 0;
    return xgetbv0();
}

}  // namespace

bool cpuHasSSE41()
{
    Leaf one;
    return leaf(1, &one) && (one.c & (1u << 19));
}

bool cpuHasAVX()
{
    Leaf one;
    if (!leaf(1, &one) || !(one.c & (1u << 28)))
        return false;
    // Bits 1 and 2 are the XMM and YMM state: 7 & 6 is 6 and passes, 3 & 6 is 2 and fails.
    return (savedState() & 6) == 6;
}

bool cpuHasPCLMUL()
{
    Leaf one;
    return leaf(1, &one) && (one.c & bit_PCLMUL) && (one.c & bit_SSSE3) && (one.c & bit_SSE4_1);
}

bool cpuHasAVX512VPCLMUL()
{
    Leaf seven;
    if (!cpuHasPCLMUL() || !leaf(7, &seven))
        return false;
    bool features = (seven.b & bit_AVX512F) && (seven.b & bit_AVX512VL) && (seven.c & bit_VPCLMULQDQ);
    // XMM, YMM, opmask and both halves of the ZMM state.
    return features && (savedState() & 0xe6) == 0xe6;
}

bool cpuHasAVX512F()
{
    Leaf seven;
    return leaf(7, &seven) && (seven.b & bit_AVX512F) && (savedState() & 0xe6) == 0xe6;
}
