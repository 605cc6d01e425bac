#include "algo/pairhmm/pairhmmenginematrices.h"

#include <cmath>
#include <cstdio>
#include <limits>

template <class T>
const T EngineMatrices<T>::log10InitialScale = std::log10(static_cast<T>(PairHMM::Engine::kInitialScale));

template <class T>
T* EngineMatrices<T>::placeMatrices()
{
    T* base = reinterpret_cast<T*>(sizeBuffer(sizeof(T)));
    const std::size_t m = (static_cast<std::size_t>(maxReadLen) + 1) * (static_cast<std::size_t>(maxHapLen) + 1);
    const std::size_t r = static_cast<std::size_t>(maxReadLen);
    fm = base;
    fx = fm + m;
    fy = fx + m;
    bm = fy + m;
    bx = bm + m;
    by = bx + m;
    priorMatch = by + m;
    priorMismatch = priorMatch + r;
    return priorMismatch + r;
}

template <class T>
T EngineMatrices<T>::startValue() const
{
    return static_cast<T>(kInitialScale) / static_cast<T>(maxHapLen > 0 ? maxHapLen : 1);
}

template <class T>
void EngineMatrices<T>::setPriors(int i, uint8_t baseQual)
{
    const T* err = tables->qualToErrorProbTable;
    priorMatch[i] = T(1) - err[baseQual];
    priorMismatch[i] = err[baseQual] / T(3);
}

template <class T>
void EngineMatrices<T>::transitionsOf(uint8_t insQual, uint8_t delQual, uint8_t gcpQual, T* out) const
{
    const T* err = tables->qualToErrorProbTable;
    const int lo = insQual < delQual ? insQual : delQual;
    const int hi = insQual < delQual ? delQual : insQual;
    out[0] = tables->matchToMatchProbTable[matchToMatchIndex(lo, hi)];
    out[1] = T(1) - err[gcpQual];
    out[2] = err[insQual];
    out[3] = err[gcpQual];
    out[4] = err[delQual];
    out[5] = err[gcpQual];
}

template <class T>
double EngineMatrices<T>::combine(int L, int N, int g, int c, bool trace, const Layout& at) const
{
    if (L == 0) {
        // An empty read has no path that ends.
        if (trace)
            std::fprintf(stderr, "sum = %f\n", 0.0);
        return -std::numeric_limits<double>::infinity();
    }
    auto fwd = [&](int i, int j) { return i * at.fi + j * at.fj; };
    auto bwd = [&](int i, int k) { return i * at.bi + k * at.bk + L * at.bl; };
    double sum = 0;
    for (int j = 1; j <= g; ++j) {
        const T x = fx[j - 1];
        const T m = fm[fwd(L, j)];
        if (trace) {
            std::fprintf(stderr, "fx[%d,%d] = %f\n", L, j - 1, static_cast<double>(x));
            std::fprintf(stderr, "fm[%d,%d] = %f\n", L, j, static_cast<double>(m));
        }
        sum += static_cast<double>(m + x);
    }
    const double startY = static_cast<double>(fy[0]);
    const double startM = static_cast<double>(bm[bwd(L, 0)]);
    for (int i = L - 1; i >= 1; --i) {
        const int t = L - i;
        const T m = fm[fwd(i, g)], y = fy[fwd(i, g)];
        const T b = bm[bwd(i, c)], d = by[bwd(i, c)];
        sum = (static_cast<double>(d) / startY) * static_cast<double>(y) +
              ((static_cast<double>(b) / startM) * static_cast<double>(m) + sum);
        if (trace) {
            std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, g, static_cast<double>(m), t, c,
                         static_cast<double>(b));
            std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, g, static_cast<double>(y), t, c,
                         static_cast<double>(d));
        }
    }
    for (int k = 1; k <= c; ++k) {
        const T d = by[bwd(0, k)];
        if (trace)
            std::fprintf(stderr, "by[%d,%d] = %f\n", L, k, static_cast<double>(d));
        sum += static_cast<double>(d);
    }
    if (trace)
        std::fprintf(stderr, "sum = %f\n", sum);
    return std::log10(sum / N * maxHapLen) - static_cast<double>(log10InitialScale);
}

template class EngineMatrices<float>;
template class EngineMatrices<double>;
