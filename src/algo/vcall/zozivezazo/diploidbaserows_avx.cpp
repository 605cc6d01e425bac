// The AVX variant of the diploid base rows: a position's four entries in
// one 256-bit addition.

#include <immintrin.h>

#include "algo/vcall/zozivezazo/diploidbaserows.h"
#include "algo/vcall/zozivezazo/diploidbaserowskernel.h"

namespace {

struct AvxRows {
    static void add(double* d, const double* row)
    {
        _mm256_storeu_pd(d, _mm256_add_pd(_mm256_loadu_pd(d), _mm256_loadu_pd(row)));
    }
};

}  // namespace

void diploidBaseRowsAvx(const double* table4, const char* bases, const uint8_t* quals, const char* reference, int n,
                        bool prevIndel, bool nextIndel, double* rows, int* depths)
{
    diploidBaseRowsLoop<AvxRows>(table4, bases, quals, reference, n, prevIndel, nextIndel, rows, depths);
}
