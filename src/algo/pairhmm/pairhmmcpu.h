#ifndef ALGO_PAIRHMM_PAIRHMMCPU_H
#define ALGO_PAIRHMM_PAIRHMMCPU_H

// Processor checks of the vectorised pair-HMM engines: the shared checks of
// base/cpu.h under the names the engine factory and its tests use.
bool pairHMMCpuHasSSE41();
// AVX with the operating system saving the XMM and YMM state.
bool pairHMMCpuHasAVX();

#endif
