/*
 * Answers the pair-HMM's processor questions through the shared checks.
 */
#include "algo/pairhmm/pairhmmcpu.h"

#include "base/cpu.h"

bool pairHMMCpuHasSSE41()
{
    return cpuHasSSE41();
}

bool pairHMMCpuHasAVX()
{
    return cpuHasAVX();
}
