/*
 * Holds the storage and arithmetic that both matrix orientations share. One buffer is divided into
 * matrices, priors and room for transitions; qualities become probabilities; and the filled
 * forward and backward cells are summed into a log10 likelihood. An engine must place the matrices
 * before it sets any probability, and must fill both passes before combining them. The running
 * sums outlive a call, so they are valid only between successive haplotypes of the same read.
 */
#include "algo/pairhmm/pairhmmenginematrices.h"

#include <cmath>
#include <cstdio>
#include <limits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

template <class T>
const T EngineMatrices<T>::log10InitialScale = std::log10(static_cast<T>(PairHMM::Engine::kInitialScale));

template <class T>
T* EngineMatrices<T>::placeMatrices()
{
    T* base = reinterpret_cast<T*>(sizeBuffer(sizeof(T)));
    // The factors are widened before multiplying, so the product is not formed in int. For a
    // maximum read of 4 and haplotype of 9, m is 50: the priors start at elements 300 and 304, and
    // the returned transitions at 308.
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
    // Grown only, like the block.
    if (leftSums.size() < static_cast<std::size_t>(maxHapLen) + 1)
        leftSums.resize(static_cast<std::size_t>(maxHapLen) + 1);
    // Indexed directly by read position; combine uses 1 to L-1, and element 0 stays unused.
    if (crossY.size() < r + 1) {
        crossY.resize(r + 1);
        crossM.resize(r + 1);
    }
    return priorMismatch + r;
}

template <class T>
T EngineMatrices<T>::startValue() const
{
    // Divides by the longest haplotype the engine was set up for, not the current one, which
    // combine corrects at the end. A maximum of 0 divides by 1 instead.
    return static_cast<T>(kInitialScale) / static_cast<T>(maxHapLen > 0 ? maxHapLen : 1);
}

template <class T>
void EngineMatrices<T>::setPriors(int i, uint8_t baseQual)
{
    const T* err = tables->qualToErrorProbTable;
    priorMatch[i] = T(1) - err[baseQual];
    // The error is shared equally by the three other bases: an error of 0.03 gives 0.97 for a
    // match and 0.01 for each mismatch.
    priorMismatch[i] = err[baseQual] / T(3);
}

template <class T>
void EngineMatrices<T>::transitionsOf(uint8_t insQual, uint8_t delQual, uint8_t gcpQual, T* out) const
{
    const T* err = tables->qualToErrorProbTable;
    // The table is looked up with the smaller quality first, so insertion 45 with deletion 40
    // finds the same entry as 40 with 45.
    const int lo = insQual < delQual ? insQual : delQual;
    const int hi = insQual < delQual ? delQual : insQual;
    out[0] = tables->matchToMatchProbTable[matchToMatchIndex(lo, hi)];
    out[1] = T(1) - err[gcpQual];
    out[2] = err[insQual];
    out[3] = err[gcpQual];
    out[4] = err[delQual];
    out[5] = err[gcpQual];
}

// Adds three groups of paths: those that finish the read by forward column g, those that cross
// from forward column g to backward column c at read positions 1 to L-1, and those that begin the
// read in backward columns 1 to c.
template <class T>
double EngineMatrices<T>::combine(int L, int N, const PairHMM::Engine::Split& sp, bool trace, const Layout& at)
{
    if (L == 0) {
        // An empty read has no path that ends.
        if (trace)
            std::fprintf(stderr, "sum = %f\n", 0.0);
        return -std::numeric_limits<double>::infinity();
    }
    const int g = sp.g, c = sp.c;
    auto fwd = [&](int i, int j) { return i * at.fi + j * at.fj; };
    auto bwd = [&](int i, int k) { return i * at.bi + k * at.bk + L * at.bl; };
    // Columns 1..p are unchanged since the previous haplotype of the read
    // summed them in this order from 0 (p never exceeds its split column);
    // the trace prints every term, so it sums them again.
    double* sums = leftSums.data();
    // With p = 3 the sum resumes from sums[3] and adds columns from 4 on.
    const int from = trace ? 1 : sp.p + 1;
    double sum = from > 1 ? sums[from - 1] : 0;
    sums[0] = 0;
    for (int j = from; j <= g; ++j) {
        const T x = fx[j - 1];
        const T m = fm[fwd(L, j)];
        if (trace) {
            std::fprintf(stderr, "fx[%d,%d] = %f\n", L, j - 1, static_cast<double>(x));
            std::fprintf(stderr, "fm[%d,%d] = %f\n", L, j, static_cast<double>(m));
        }
        // The two terms are added in T and only then widened; a resumed sum matches a full one
        // only if this rounding and order stay the same.
        sum += static_cast<double>(m + x);
        sums[j] = sum;
    }
    // Both passes carry the start value, so a plain product would hold it twice. Dividing the
    // backward cell by it leaves it once: with start 8, backward 4 and forward 6, the term is 4 /
    // 8 * 6 = 3.
    const double startY = static_cast<double>(fy[0]);
    const double startM = static_cast<double>(bm[bwd(L, 0)]);
    double* ty = crossY.data();
    double* tm = crossM.data();
    int i = 1;
#ifdef __SSE2__
    // Loading pairs needs neighbouring read positions to be adjacent in memory, which holds for
    // the haplotype-major layout; other layouts use the scalar loop.
    if (sizeof(T) == sizeof(float) && at.fi == 1 && at.bi == 1) {
        // Two positions at a time: the same conversions, quotients and
        // products as one at a time, each correctly rounded.
        const __m128d sy = _mm_set1_pd(startY), sm = _mm_set1_pd(startM);
        // Two floats in one 8-byte load of an unaligned kind (a float
        // pair need not lie on a double's boundary).
        auto pair = [](const T* p) {
            return _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
        };
        // Stops while a full pair remains: for L = 6 it handles positions 1 to 4 and leaves 5 to
        // the scalar loop.
        for (; i + 1 <= L - 1; i += 2) {
            const __m128d y = pair(fy + fwd(i, g)), m = pair(fm + fwd(i, g));
            const __m128d b = pair(bm + bwd(i, c)), d = pair(by + bwd(i, c));
            _mm_storeu_pd(ty + i, _mm_mul_pd(_mm_div_pd(d, sy), y));
            _mm_storeu_pd(tm + i, _mm_mul_pd(_mm_div_pd(b, sm), m));
        }
    }
#endif
    for (; i <= L - 1; ++i) {
        const T m = fm[fwd(i, g)], y = fy[fwd(i, g)];
        const T b = bm[bwd(i, c)], d = by[bwd(i, c)];
        ty[i] = (static_cast<double>(d) / startY) * static_cast<double>(y);
        tm[i] = (static_cast<double>(b) / startM) * static_cast<double>(m);
    }
    // Adds from the read's end towards its start in a fixed grouping; another order could change
    // the last bits of the result.
    for (i = L - 1; i >= 1; --i) {
        sum = ty[i] + (tm[i] + sum);
        if (trace) {
            const int t = L - i;
            std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, g, static_cast<double>(fm[fwd(i, g)]), t, c,
                         static_cast<double>(bm[bwd(i, c)]));
            std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, g, static_cast<double>(fy[fwd(i, g)]), t, c,
                         static_cast<double>(by[bwd(i, c)]));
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
    // Replaces the divisor maxHapLen in the start value by the real length: with a maximum of 400
    // and N = 200 the sum is doubled. A sum of 0 becomes minus infinity, which falls below the
    // twin threshold.
    return std::log10(sum / N * maxHapLen) - static_cast<double>(log10InitialScale);
}

template class EngineMatrices<float>;
template class EngineMatrices<double>;
