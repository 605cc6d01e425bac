#ifndef BASE_CPU_H
#define BASE_CPU_H

// What the processor and the operating system allow, for the units that pick
// a vectorised variant at run time (pair-HMM engines, CRC-32 folding). Asked
// by CPUID and XGETBV, not by the compiler's builtins, which do not ask the
// operating system whether it saves the wider registers.

bool cpuHasSSE41();
// AVX with the operating system saving the XMM and YMM state.
bool cpuHasAVX();
// Carry-less multiplication with SSSE3 and SSE4.1 (128-bit CRC folding).
bool cpuHasPCLMUL();
// AVX-512 F and VL with VPCLMULQDQ, the operating system saving the ZMM and
// mask state (512-bit CRC folding).
bool cpuHasAVX512VPCLMUL();
// AVX-512 F, the operating system saving the ZMM and mask state (the
// copy-number matrix kernels).
bool cpuHasAVX512F();

#endif
