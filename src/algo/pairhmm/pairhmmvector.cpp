/*
 * Lets an SSE4.1 or AVX engine be constructed only where the CPU check passes, throwing
 * std::runtime_error otherwise.
 */
#include "algo/pairhmm/pairhmmvector.h"

#include <stdexcept>

#include "algo/pairhmm/pairhmmcpu.h"

namespace {
void requireSSE41()
{
    if (!pairHMMCpuHasSSE41())
        throw std::runtime_error("SSE4.1 instructions are not supported");
}
void requireAVX()
{
    if (!pairHMMCpuHasAVX())
        throw std::runtime_error("AVX instructions are not supported");
}
}  // namespace

template <class T>
EngineRHSSE<T>::EngineRHSSE()
{
    // The scalar base is already built here, so a throw destroys it again.
    requireSSE41();
}
template <class T>
EngineHRSSE<T>::EngineHRSSE()
{
    requireSSE41();
}
template <class T>
EngineRHAVX<T>::EngineRHAVX()
{
    requireAVX();
}
template <class T>
EngineHRAVX<T>::EngineHRAVX()
{
    requireAVX();
}

// Matches the header's extern templates; compute is explicitly specialised there, so these
// instantiations do not generate it.
template class EngineRHSSE<float>;
template class EngineRHSSE<double>;
template class EngineHRSSE<float>;
template class EngineHRSSE<double>;
template class EngineRHAVX<float>;
template class EngineRHAVX<double>;
template class EngineHRAVX<float>;
template class EngineHRAVX<double>;
