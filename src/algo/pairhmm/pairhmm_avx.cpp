// AVX kernels of the vectorised pair-HMM engines.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "algo/pairhmm/pairhmmvector.h"
#include "algo/pairhmm/pairhmmvectorkernels.h"

namespace {

// Eight float lanes for the kernel macro at the end. Lane 0 is the lowest address in load and
// store, which need no alignment.
struct AvxFloat {
    typedef float T;
    typedef __m256 vec;
    enum {
        W = 8
    };
    static vec load(const T* p) { return _mm256_loadu_ps(p); }
    static void store(T* p, vec v) { _mm256_storeu_ps(p, v); }
    static vec set1(T v) { return _mm256_set1_ps(v); }
    static vec add(vec a, vec b) { return _mm256_add_ps(a, b); }
    static vec mul(vec a, vec b) { return _mm256_mul_ps(a, b); }
    // Picks bit by bit, so each lane of m must be all ones (takes a) or all zeros (takes b).
    static vec select(vec m, vec a, vec b) { return _mm256_or_ps(_mm256_and_ps(m, a), _mm256_andnot_ps(m, b)); }
    // Moves every lane up by one: {v0..v7} becomes {first, v0..v6}, and v7 drops out.
    static vec shiftIn(T first, vec v)
    {
        const __m128i lo = _mm_castps_si128(_mm256_castps256_ps128(v));
        const __m128i hi = _mm_castps_si128(_mm256_extractf128_ps(v, 1));
        const __m128i firsts = _mm_castps_si128(_mm_set1_ps(first));
        // alignr works on 128-bit halves, so each half is built apart. Skipping 12 bytes keeps the
        // last float of the lower operand: first before v0..v2 here, v3 before v4..v6 in the next
        // line, which carries v3 across the halves.
        const __m128 newLo = _mm_castsi128_ps(_mm_alignr_epi8(lo, firsts, 12));
        const __m128 newHi = _mm_castsi128_ps(_mm_alignr_epi8(hi, lo, 12));
        return _mm256_insertf128_ps(_mm256_castps128_ps256(newLo), newHi, 1);
    }
    // Transposes 8 by 8 in place: lane j of v[i] ends up as lane i of v[j]. v must hold eight
    // vectors, all read before the first is overwritten.
    static void transpose(vec* v)
    {
        const vec t0 = _mm256_unpacklo_ps(v[0], v[1]), t1 = _mm256_unpackhi_ps(v[0], v[1]);
        const vec t2 = _mm256_unpacklo_ps(v[2], v[3]), t3 = _mm256_unpackhi_ps(v[2], v[3]);
        const vec t4 = _mm256_unpacklo_ps(v[4], v[5]), t5 = _mm256_unpackhi_ps(v[4], v[5]);
        const vec t6 = _mm256_unpacklo_ps(v[6], v[7]), t7 = _mm256_unpackhi_ps(v[6], v[7]);
        // With rows a, b, c, d, t0 holds a0 b0 a1 b1 | a4 b4 a5 b5, so u0 becomes a0 b0 c0 d0 | a4
        // b4 c4 d4: columns 0 and 4 of the upper four rows.
        const vec u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
        const vec u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
        const vec u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
        const vec u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
        const vec u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
        const vec u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
        const vec u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
        const vec u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
        // 0x20 joins the low halves for columns 0 to 3, 0x31 the high halves for columns 4 to 7.
        v[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
        v[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
        v[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
        v[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
        v[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
        v[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
        v[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
        v[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
    }
    // Gives each lane pm where its base matches row, px elsewhere. Eight bytes are read at bases
    // whatever the direction, so all eight must be readable.
    static vec prior(vec pm, vec px, const char* bases, char row, bool reversed)
    {
        uint64_t u;
        std::memcpy(&u, bases, 8);
        // Swapping the bytes puts bases[7] in lane 0, for a pass that walks the bases downwards.
        if (reversed)
            u = __builtin_bswap64(u);
        const __m128i m = byteMatch(_mm_cvtsi64_si128(static_cast<long long>(u)), row);
        // Sign extension widens a match byte of 0xFF to 32 one bits and 0 to zero bits, the
        // full-lane mask the blend needs.
        const __m128 lo = _mm_castsi128_ps(_mm_cvtepi8_epi32(m));
        const __m128 hi = _mm_castsi128_ps(_mm_cvtepi8_epi32(_mm_srli_si128(m, 4)));
        const __m256 mask = _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
        return _mm256_or_ps(_mm256_and_ps(mask, pm), _mm256_andnot_ps(mask, px));
    }
};

// The double-precision counterpart with four lanes, so prior takes four bases and transpose four
// vectors.
struct AvxDouble {
    typedef double T;
    typedef __m256d vec;
    enum {
        W = 4
    };
    static vec load(const T* p) { return _mm256_loadu_pd(p); }
    static void store(T* p, vec v) { _mm256_storeu_pd(p, v); }
    static vec set1(T v) { return _mm256_set1_pd(v); }
    static vec add(vec a, vec b) { return _mm256_add_pd(a, b); }
    static vec mul(vec a, vec b) { return _mm256_mul_pd(a, b); }
    static vec select(vec m, vec a, vec b) { return _mm256_or_pd(_mm256_and_pd(m, a), _mm256_andnot_pd(m, b)); }
    static vec shiftIn(T first, vec v)
    {
        const __m128d lo = _mm256_castpd256_pd128(v);
        const __m128d hi = _mm256_extractf128_pd(v, 1);
        // Control 0 takes the low lane of both operands, {first, v0}; control 1 below takes the
        // high lane of lo and the low lane of hi, {v1, v2}.
        const __m128d newLo = _mm_shuffle_pd(_mm_set1_pd(first), lo, 0);
        const __m128d newHi = _mm_shuffle_pd(lo, hi, 1);
        return _mm256_insertf128_pd(_mm256_castpd128_pd256(newLo), newHi, 1);
    }
    static void transpose(vec* v)
    {
        const vec t0 = _mm256_unpacklo_pd(v[0], v[1]), t1 = _mm256_unpackhi_pd(v[0], v[1]);
        const vec t2 = _mm256_unpacklo_pd(v[2], v[3]), t3 = _mm256_unpackhi_pd(v[2], v[3]);
        // t0 is a0 b0 a2 b2 and t2 is c0 d0 c2 d2, so the low halves give column 0 and the high
        // halves column 2.
        v[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
        v[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
        v[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
        v[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
    }
    static vec prior(vec pm, vec px, const char* bases, char row, bool reversed)
    {
        uint32_t u;
        std::memcpy(&u, bases, 4);
        if (reversed)
            u = __builtin_bswap32(u);
        const __m128i m = byteMatch(_mm_cvtsi32_si128(static_cast<int>(u)), row);
        const __m128d lo = _mm_castsi128_pd(_mm_cvtepi8_epi64(m));
        // Bytes 2 and 3 move down because the widening reads just the two lowest bytes.
        const __m128d hi = _mm_castsi128_pd(_mm_cvtepi8_epi64(_mm_srli_si128(m, 2)));
        const __m256d mask = _mm256_insertf128_pd(_mm256_castpd128_pd256(lo), hi, 1);
        return _mm256_or_pd(_mm256_and_pd(mask, pm), _mm256_andnot_pd(mask, px));
    }
};

}  // namespace

// Both vector types have internal linkage, so templates instantiated with them here cannot be
// merged with those of a unit built for another instruction set.
PAIRHMM_DEFINE_KERNELS(EngineRHAVX, EngineHRAVX, AvxFloat, AvxDouble)
