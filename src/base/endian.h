#ifndef BASE_ENDIAN_H
#define BASE_ENDIAN_H

// Little-endian loads and stores for the binary formats the program reads
// and writes (BGZF, BAM, CRAM, BAI, tabix and the .idx index). They take
// unaligned bytes and compile to plain moves on a little-endian host; the
// array forms copy whole CIGAR or offset arrays with one memcpy there.
// Signed fields are loaded unsigned and cast by the caller.

#include <cstddef>
#include <cstring>
#include <string>

#include "base/types.h"

constexpr bool kHostLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

inline uint16 loadLE16(const void* p)
{
    uint16 v;
    std::memcpy(&v, p, 2);
    return kHostLittleEndian ? v : __builtin_bswap16(v);
}

inline uint32 loadLE32(const void* p)
{
    uint32 v;
    std::memcpy(&v, p, 4);
    return kHostLittleEndian ? v : __builtin_bswap32(v);
}

inline uint64 loadLE64(const void* p)
{
    uint64 v;
    std::memcpy(&v, p, 8);
    return kHostLittleEndian ? v : __builtin_bswap64(v);
}

inline void storeLE16(void* p, uint16 v)
{
    if (!kHostLittleEndian)
        v = __builtin_bswap16(v);
    std::memcpy(p, &v, 2);
}

inline void storeLE32(void* p, uint32 v)
{
    if (!kHostLittleEndian)
        v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

inline void storeLE64(void* p, uint64 v)
{
    if (!kHostLittleEndian)
        v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
}

// IEEE floats, as BAM's 'f' and 'd' fields hold them.
inline float loadLEFloat(const void* p)
{
    uint32 bits = loadLE32(p);
    float v;
    std::memcpy(&v, &bits, 4);
    return v;
}

inline double loadLEDouble(const void* p)
{
    uint64 bits = loadLE64(p);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

inline void storeLEFloat(void* p, float v)
{
    uint32 bits;
    std::memcpy(&bits, &v, 4);
    storeLE32(p, bits);
}

inline void storeLEDouble(void* p, double v)
{
    uint64 bits;
    std::memcpy(&bits, &v, 8);
    storeLE64(p, bits);
}

// n words from little-endian bytes at src into dst (dst need not be the
// bytes' alignment; the two must not overlap).
inline void loadLE32Array(uint32* dst, const void* src, size_t n)
{
    std::memcpy(dst, src, 4 * n);
    if (!kHostLittleEndian)
        for (size_t i = 0; i < n; ++i)
            dst[i] = __builtin_bswap32(dst[i]);
}

inline void loadLE64Array(uint64* dst, const void* src, size_t n)
{
    std::memcpy(dst, src, 8 * n);
    if (!kHostLittleEndian)
        for (size_t i = 0; i < n; ++i)
            dst[i] = __builtin_bswap64(dst[i]);
}

// n words from src as little-endian bytes at dst.
inline void storeLE32Array(void* dst, const uint32* src, size_t n)
{
    if (kHostLittleEndian) {
        std::memcpy(dst, src, 4 * n);
        return;
    }
    char* out = static_cast<char*>(dst);
    for (size_t i = 0; i < n; ++i)
        storeLE32(out + 4 * i, src[i]);
}

// Appends the little-endian bytes of v, for formats built up in a string.
inline void appendLE32(std::string& out, uint32 v)
{
    char b[4];
    storeLE32(b, v);
    out.append(b, 4);
}

inline void appendLE64(std::string& out, uint64 v)
{
    char b[8];
    storeLE64(b, v);
    out.append(b, 8);
}

#endif
