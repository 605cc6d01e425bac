#ifndef ALGO_VCALL_ZOZIVEZAZO_DIPLOIDBASEROWSKERNEL_H
#define ALGO_VCALL_ZOZIVEZAZO_DIPLOIDBASEROWSKERNEL_H

// The loop of the diploid base rows (diploidbaserows.h) over a policy that
// adds one table row of four doubles to one position's four: each
// instruction-set unit instantiates it with its own policy and flags, with
// a policy type of its own so that no two units share an instantiation.

#include <emmintrin.h>

#include <cstdint>

template <class Rows>
inline void diploidBaseRowsLoop(const double* table4, const char* bases, const uint8_t* quals, const char* reference,
                                int n, bool prevIndel, bool nextIndel, double* rows, int* depths)
{
    if (n <= 0)
        return;
    // Base k adds the row at byte offset 64q + 32 nonRef of the table.
    const char* const table = reinterpret_cast<const char*>(table4);
    auto add = [&](int k, unsigned offset) {
        Rows::add(rows + 4 * static_cast<long>(k), reinterpret_cast<const double*>(table + offset));
    };
    if (n < 16) {
        auto one = [&](int k, unsigned nonRef) {
            const unsigned q = quals[k];
            add(k, q << 6 | (nonRef | (bases[k] != reference[k])) << 5);
            depths[k] += q > 6;
        };
        one(0, prevIndel | (n == 1 && nextIndel));
        for (int k = 1; k < n - 1; ++k)
            one(k, 0);
        if (n > 1)
            one(n - 1, nextIndel);
        return;
    }
    // Sixteen bases at a time: their offsets and depth steps made at once.
    // The last sixteen end at the stretch's end, the bases already added
    // left out.
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    const __m128i six = _mm_set1_epi8(6);
    alignas(16) uint16_t off[16];
    alignas(16) int32_t step[16];
    for (int done = 0; done < n;) {
        const int k0 = done < n - 16 ? done : n - 16;
        const __m128i qv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + k0));
        const __m128i nonRef =
            _mm_andnot_si128(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bases + k0)),
                                            _mm_loadu_si128(reinterpret_cast<const __m128i*>(reference + k0))),
                             one);
        _mm_store_si128(reinterpret_cast<__m128i*>(off),
                        _mm_or_si128(_mm_slli_epi16(_mm_unpacklo_epi8(qv, zero), 6),
                                     _mm_slli_epi16(_mm_unpacklo_epi8(nonRef, zero), 5)));
        _mm_store_si128(reinterpret_cast<__m128i*>(off + 8),
                        _mm_or_si128(_mm_slli_epi16(_mm_unpackhi_epi8(qv, zero), 6),
                                     _mm_slli_epi16(_mm_unpackhi_epi8(nonRef, zero), 5)));
        if (k0 == 0 && prevIndel)
            off[0] |= 32;
        if (k0 == n - 16 && nextIndel)
            off[15] |= 32;
        // 1 for a quality above 6.
        const __m128i up = _mm_andnot_si128(_mm_cmpeq_epi8(_mm_subs_epu8(qv, six), zero), one);
        const __m128i lo = _mm_unpacklo_epi8(up, zero), hi = _mm_unpackhi_epi8(up, zero);
        if (k0 == done) {
            // From one pointer in one register, so that each position's
            // address is a fixed offset from it (the compiler would rebuild
            // each from the rows and k0 with an extra instruction).
            double* at = rows + 4 * static_cast<long>(k0);
            __asm__("" : "+r"(at));
#pragma GCC unroll 16
            for (int j = 0; j < 16; ++j)
                Rows::add(at + 4 * j, reinterpret_cast<const double*>(table + off[j]));
            __m128i* d = reinterpret_cast<__m128i*>(depths + k0);
            _mm_storeu_si128(d, _mm_add_epi32(_mm_loadu_si128(d), _mm_unpacklo_epi16(lo, zero)));
            _mm_storeu_si128(d + 1, _mm_add_epi32(_mm_loadu_si128(d + 1), _mm_unpackhi_epi16(lo, zero)));
            _mm_storeu_si128(d + 2, _mm_add_epi32(_mm_loadu_si128(d + 2), _mm_unpacklo_epi16(hi, zero)));
            _mm_storeu_si128(d + 3, _mm_add_epi32(_mm_loadu_si128(d + 3), _mm_unpackhi_epi16(hi, zero)));
        } else {
            _mm_store_si128(reinterpret_cast<__m128i*>(step), _mm_unpacklo_epi16(lo, zero));
            _mm_store_si128(reinterpret_cast<__m128i*>(step + 4), _mm_unpackhi_epi16(lo, zero));
            _mm_store_si128(reinterpret_cast<__m128i*>(step + 8), _mm_unpacklo_epi16(hi, zero));
            _mm_store_si128(reinterpret_cast<__m128i*>(step + 12), _mm_unpackhi_epi16(hi, zero));
            for (int j = done - k0; j < 16; ++j) {
                add(k0 + j, off[j]);
                depths[k0 + j] += step[j];
            }
        }
        done = k0 + 16;
    }
}

#endif
