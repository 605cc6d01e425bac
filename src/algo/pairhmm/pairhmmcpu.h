#ifndef ALGO_PAIRHMM_PAIRHMMCPU_H
#define ALGO_PAIRHMM_PAIRHMMCPU_H

// Processor checks of the vectorised pair-HMM engines, by CPUID and XGETBV
// (not by the compiler's builtins, which do not ask the operating system).
bool pairHMMCpuHasSSE41();
// AVX with the operating system saving the XMM and YMM state.
bool pairHMMCpuHasAVX();

#endif
