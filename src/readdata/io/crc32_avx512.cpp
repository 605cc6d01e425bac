#include "readdata/io/crc32.h"

#include <cstdint>
#include <immintrin.h>
#include <libdeflate.h>

// Folds 256 bytes per step in four 512-bit accumulators (sixteen 128-bit
// lanes), then the accumulators into one lane, whose CRC, continued over the
// bytes left, is the result. Compiled with AVX-512 and VPCLMULQDQ; called
// only when crcWideFoldEnabled.

namespace {

// x^n mod P, bit-reflected (bit 31 is x^0), for P the gzip polynomial.
constexpr uint32 reflectedXPow(uint32 n)
{
    uint32 r = 0x80000000u;
    for (uint32 i = 0; i < n; ++i)
        r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    return r;
}

// Multipliers that move a 128-bit lane `bits` further on: the low half of a
// lane (its first 64 bits) takes x^(bits + 31), the high half x^(bits - 33)
// (the offsets place the 95-bit product back in the lane's bit order).
// Four copies, one per 128-bit lane of a 512-bit register.
struct FoldKeys {
    alignas(64) uint64_t k[8];
};
constexpr FoldKeys foldKeys(uint32 bits)
{
    uint64_t lo = reflectedXPow(bits + 31), hi = reflectedXPow(bits - 33);
    return FoldKeys{{lo, hi, lo, hi, lo, hi, lo, hi}};
}

constexpr FoldKeys kBy256Bytes = foldKeys(2048);
constexpr FoldKeys kBy64Bytes = foldKeys(512);
constexpr FoldKeys kBy48Bytes = foldKeys(384);
constexpr FoldKeys kBy32Bytes = foldKeys(256);
constexpr FoldKeys kBy16Bytes = foldKeys(128);

inline __m512i keys512(const FoldKeys& k)
{
    return _mm512_load_si512(k.k);
}

inline __m128i keys128(const FoldKeys& k)
{
    return _mm_load_si128(reinterpret_cast<const __m128i*>(k.k));
}

// Each lane of x moved on by the keys' distance, plus the data there.
inline __m512i fold512(__m512i x, __m512i keys, __m512i data)
{
    __m512i lo = _mm512_clmulepi64_epi128(x, keys, 0x00);
    __m512i hi = _mm512_clmulepi64_epi128(x, keys, 0x11);
    return _mm512_ternarylogic_epi32(lo, hi, data, 0x96);
}

inline __m128i fold128(__m128i x, __m128i keys, __m128i data)
{
    __m128i lo = _mm_clmulepi64_si128(x, keys, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, keys, 0x11);
    return _mm_ternarylogic_epi32(lo, hi, data, 0x96);
}

inline __m512i load512(const uint8* p)
{
    return _mm512_loadu_si512(p);
}

}  // namespace

uint32 crc32FoldWide(uint32 crc, const uint8* p, size_t len)
{
    if (len < kCrcWideFoldMin)
        return libdeflate_crc32(crc, p, len);
    // The running CRC enters as the first 32 bits of the data, inverted as
    // the CRC's initial value is.
    __m512i x0 = _mm512_xor_si512(load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
    __m512i x1 = load512(p + 64), x2 = load512(p + 128), x3 = load512(p + 192);
    p += 256;
    len -= 256;
    const __m512i by256 = keys512(kBy256Bytes);
    for (; len >= 256; p += 256, len -= 256) {
        x0 = fold512(x0, by256, load512(p));
        x1 = fold512(x1, by256, load512(p + 64));
        x2 = fold512(x2, by256, load512(p + 128));
        x3 = fold512(x3, by256, load512(p + 192));
    }
    const __m512i by64 = keys512(kBy64Bytes);
    x1 = fold512(x0, by64, x1);
    x2 = fold512(x1, by64, x2);
    x3 = fold512(x2, by64, x3);
    for (; len >= 64; p += 64, len -= 64)
        x3 = fold512(x3, by64, load512(p));
    // The four lanes into the last one (through memory: once per call).
    alignas(64) uint8 lanes[64];
    _mm512_store_si512(lanes, x3);
    auto lane128 = [&](int i) { return _mm_load_si128(reinterpret_cast<const __m128i*>(lanes + 16 * i)); };
    __m128i lane = fold128(lane128(0), keys128(kBy48Bytes), lane128(3));
    lane = fold128(lane128(1), keys128(kBy32Bytes), lane);
    lane = fold128(lane128(2), keys128(kBy16Bytes), lane);
    // The lane holds the data so far reduced to 16 bytes, initial value
    // included: its CRC from a zero register (libdeflate inverts 0xffffffff
    // to 0) goes on over the rest.
    alignas(16) uint8 bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), lane);
    uint32 head = libdeflate_crc32(0xffffffffu, bytes, 16);
    return len ? libdeflate_crc32(head, p, len) : head;
}
