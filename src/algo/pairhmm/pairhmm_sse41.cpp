// SSE4.1 kernels of the vectorised pair-HMM engines.
#include <smmintrin.h>

#include <cstdint>
#include <cstring>

#include "algo/pairhmm/pairhmmvector.h"
#include "algo/pairhmm/pairhmmvectorkernels.h"

namespace {

// Four float lanes in the same shape as the AVX types, with unaligned loads and stores.
struct SseFloat {
    typedef float T;
    typedef __m128 vec;
    enum {
        W = 4
    };
    static vec load(const T* p) { return _mm_loadu_ps(p); }
    static void store(T* p, vec v) { _mm_storeu_ps(p, v); }
    static vec set1(T v) { return _mm_set1_ps(v); }
    static vec add(vec a, vec b) { return _mm_add_ps(a, b); }
    static vec mul(vec a, vec b) { return _mm_mul_ps(a, b); }
    // Each lane of m must be all ones or all zeros, as the blend works on bits.
    static vec select(vec m, vec a, vec b) { return _mm_or_ps(_mm_and_ps(m, a), _mm_andnot_ps(m, b)); }
    // Skipping 12 bytes of the joined pair leaves one copy of first ahead of v0..v2; v3 drops out.
    static vec shiftIn(T first, vec v)
    {
        return _mm_castsi128_ps(_mm_alignr_epi8(_mm_castps_si128(v), _mm_castps_si128(_mm_set1_ps(first)), 12));
    }
    static void transpose(vec* v) { _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]); }
    static vec prior(vec pm, vec px, const char* bases, char row, bool reversed)
    {
        uint32_t u;
        std::memcpy(&u, bases, 4);
        // For bases "ACGT" the swap puts 'T' in lane 0 instead of 'A'.
        if (reversed)
            u = __builtin_bswap32(u);
        const __m128i m = byteMatch(_mm_cvtsi32_si128(static_cast<int>(u)), row);
        // Sign extension makes a 0xFF match byte a lane of ones, which selects pm.
        const __m128 mask = _mm_castsi128_ps(_mm_cvtepi8_epi32(m));
        return _mm_or_ps(_mm_and_ps(mask, pm), _mm_andnot_ps(mask, px));
    }
};

// Two double lanes, so a block covers two bases.
struct SseDouble {
    typedef double T;
    typedef __m128d vec;
    enum {
        W = 2
    };
    static vec load(const T* p) { return _mm_loadu_pd(p); }
    static void store(T* p, vec v) { _mm_storeu_pd(p, v); }
    static vec set1(T v) { return _mm_set1_pd(v); }
    static vec add(vec a, vec b) { return _mm_add_pd(a, b); }
    static vec mul(vec a, vec b) { return _mm_mul_pd(a, b); }
    static vec select(vec m, vec a, vec b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
    // Control 0 takes both low lanes, giving {first, v0}.
    static vec shiftIn(T first, vec v) { return _mm_shuffle_pd(_mm_set1_pd(first), v, 0); }
    static void transpose(vec* v)
    {
        const vec t0 = _mm_unpacklo_pd(v[0], v[1]);
        // v[0] must still hold its old value here, which is why the new one waits in t0.
        v[1] = _mm_unpackhi_pd(v[0], v[1]);
        v[0] = t0;
    }
    static vec prior(vec pm, vec px, const char* bases, char row, bool reversed)
    {
        uint16_t u;
        // Exactly two bytes are read, so a block at the end of the bases needs no padding.
        std::memcpy(&u, bases, 2);
        if (reversed)
            u = __builtin_bswap16(u);
        const __m128i m = byteMatch(_mm_cvtsi32_si128(u), row);
        const __m128d mask = _mm_castsi128_pd(_mm_cvtepi8_epi64(m));
        return _mm_or_pd(_mm_and_pd(mask, pm), _mm_andnot_pd(mask, px));
    }
};

}  // namespace

// The unnamed namespace keeps both vector types, and templates instantiated with them, local to
// this unit.
PAIRHMM_DEFINE_KERNELS(EngineRHSSE, EngineHRSSE, SseFloat, SseDouble)
