/*
 * Picks the kernel by one processor test, made on first use and kept in a static.
 */
#include "algo/cnv/panelkernels.h"

#include "base/cpu.h"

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
