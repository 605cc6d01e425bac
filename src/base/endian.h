#ifndef BASE_ENDIAN_H
#define BASE_ENDIAN_H

// Little-endian loads and stores for the binary formats the program reads
// and writes (BAM, BGZF, CRAM, the index files). Each works on unaligned
// bytes and compiles to a plain move on little-endian hosts.

#include <cstring>

#include "base/types.h"

inline uint16 loadLE16(const void* p)
{
    const uint8* b = static_cast<const uint8*>(p);
    return static_cast<uint16>(b[0] | b[1] << 8);
}

inline uint32 loadLE32(const void* p)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint32 v;
    std::memcpy(&v, p, 4);
    return v;
#else
    const uint8* b = static_cast<const uint8*>(p);
    return uint32(b[0]) | uint32(b[1]) << 8 | uint32(b[2]) << 16 | uint32(b[3]) << 24;
#endif
}

inline uint64 loadLE64(const void* p)
{
    const uint8* b = static_cast<const uint8*>(p);
    return uint64(loadLE32(b)) | uint64(loadLE32(b + 4)) << 32;
}

inline void storeLE16(void* p, uint16 v)
{
    uint8* b = static_cast<uint8*>(p);
    b[0] = static_cast<uint8>(v);
    b[1] = static_cast<uint8>(v >> 8);
}

inline void storeLE32(void* p, uint32 v)
{
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    std::memcpy(p, &v, 4);
#else
    uint8* b = static_cast<uint8*>(p);
    for (int i = 0; i < 4; i++)
        b[i] = static_cast<uint8>(v >> (8 * i));
#endif
}

inline void storeLE64(void* p, uint64 v)
{
    uint8* b = static_cast<uint8*>(p);
    storeLE32(b, static_cast<uint32>(v));
    storeLE32(b + 4, static_cast<uint32>(v >> 32));
}

#endif
