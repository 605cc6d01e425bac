#include "algo/cnv/panelkernels.h"

#include "algo/cnv/panelkernelbody.h"
#include "base/cpu.h"

void accumulateProductGeneric(const ProductBlock& block)
{
    // Two lanes (SSE2): a 2 x 4 tile of sums keeps within the 16 registers.
    typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
    panelkernel::accumulate<Pair, 2, 4>(block);
}

bool panelKernelsHaveAvx512()
{
    static const bool has = cpuHasAVX512F();
    return has;
}

void accumulateProduct(const ProductBlock& block)
{
    if (panelKernelsHaveAvx512())
        accumulateProductAvx512(block);
    else
        accumulateProductGeneric(block);
}
