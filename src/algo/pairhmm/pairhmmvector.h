#ifndef ALGO_PAIRHMM_PAIRHMMVECTOR_H
#define ALGO_PAIRHMM_PAIRHMMVECTOR_H

#include "algo/pairhmm/pairhmmenginehr.h"
#include "algo/pairhmm/pairhmmenginerh.h"

// Vectorised engines: the buffers, initialize and setPositionProbs of their
// scalar base, with compute replaced by SSE4.1 or AVX kernels. Every cell is
// formed with the base's operations in the base's order, so the matrices and
// results equal the base's bit for bit under the same floating-point mode.
// The constructors throw std::runtime_error when the processor or the
// operating system lacks the instruction set. compute runs with
// flush-to-zero and restores the caller's MXCSR afterwards.
template <class T>
class EngineRHSSE : public EngineRH<T> {
public:
    EngineRHSSE();
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool trace) override;
};

template <class T>
class EngineHRSSE : public EngineHR<T> {
public:
    EngineHRSSE();
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool trace) override;
};

template <class T>
class EngineRHAVX : public EngineRH<T> {
public:
    EngineRHAVX();
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool trace) override;
};

template <class T>
class EngineHRAVX : public EngineHR<T> {
public:
    EngineHRAVX();
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool trace) override;
};

// The kernels live in units compiled with their own instruction-set flags.
#define PAIRHMM_DECLARE_KERNEL(C, T)                                                                                   \
    template <>                                                                                                        \
    double C<T>::compute(int, const char*, int, const char*, bool);
PAIRHMM_DECLARE_KERNEL(EngineRHSSE, float)
PAIRHMM_DECLARE_KERNEL(EngineRHSSE, double)
PAIRHMM_DECLARE_KERNEL(EngineHRSSE, float)
PAIRHMM_DECLARE_KERNEL(EngineHRSSE, double)
PAIRHMM_DECLARE_KERNEL(EngineRHAVX, float)
PAIRHMM_DECLARE_KERNEL(EngineRHAVX, double)
PAIRHMM_DECLARE_KERNEL(EngineHRAVX, float)
PAIRHMM_DECLARE_KERNEL(EngineHRAVX, double)
#undef PAIRHMM_DECLARE_KERNEL

extern template class EngineRHSSE<float>;
extern template class EngineRHSSE<double>;
extern template class EngineHRSSE<float>;
extern template class EngineHRSSE<double>;
extern template class EngineRHAVX<float>;
extern template class EngineRHAVX<double>;
extern template class EngineHRAVX<float>;
extern template class EngineHRAVX<double>;

#endif
