// The AVX-512 variant of accumulateProduct (panelkernels.h).
#include "algo/cnv/panelkernelbody.h"
#include "algo/cnv/panelkernels.h"

void accumulateProductAvx512(const ProductBlock& block)
{
    // Eight lanes: a 4 x 2 tile of sums, with the loads of b shared by four
    // rows, leaves most of the 32 registers free.
    typedef double Eight __attribute__((vector_size(8 * sizeof(double))));
    panelkernel::accumulate<Eight, 4, 2>(block);
}
