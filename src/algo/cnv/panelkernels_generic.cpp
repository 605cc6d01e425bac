// The variant of accumulateProduct (panelkernels.h) for any x86-64
// processor: two lanes (SSE2).
#include "algo/cnv/panelkernelbody.h"
#include "algo/cnv/panelkernels.h"

void accumulateProductGeneric(const ProductBlock& block)
{
    // A 2 x 4 tile of sums keeps within the 16 registers.
    typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
    panelkernel::accumulate<Pair, 2, 4>(block);
}
