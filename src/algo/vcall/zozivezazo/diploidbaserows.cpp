// The SSE2 variant of the diploid base rows and the choice of variant.

#include "algo/vcall/zozivezazo/diploidbaserows.h"

#include "algo/vcall/zozivezazo/diploidbaserowskernel.h"
#include "base/cpu.h"

namespace {

struct Sse2Rows {
    // Two packed additions: entries 0-1 and 2-3, each its own sum.
    static void add(double* d, const double* row)
    {
        _mm_storeu_pd(d, _mm_add_pd(_mm_loadu_pd(d), _mm_load_pd(row)));
        _mm_storeu_pd(d + 2, _mm_add_pd(_mm_loadu_pd(d + 2), _mm_load_pd(row + 2)));
    }
};

}  // namespace

void diploidBaseRowsSse2(const double* table4, const char* bases, const uint8_t* quals, const char* reference, int n,
                         bool prevIndel, bool nextIndel, double* rows, int* depths)
{
    diploidBaseRowsLoop<Sse2Rows>(table4, bases, quals, reference, n, prevIndel, nextIndel, rows, depths);
}

DiploidBaseRowsFn diploidBaseRowsKernel()
{
    static const DiploidBaseRowsFn best = cpuHasAVX() ? diploidBaseRowsAvx : diploidBaseRowsSse2;
    return best;
}
