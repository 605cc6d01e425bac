#ifndef BASE_BYTEHASH_H
#define BASE_BYTEHASH_H

// A fast, non-cryptographic hash of byte strings for the per-chunk tables
// that find reads repeating an earlier read: eight bytes a step, the tail
// byte by byte. Equal inputs give equal hashes; callers compare the bytes
// themselves before they share anything.

#include <cstdint>
#include <cstring>

constexpr uint64_t kByteHashSeed = 0xCBF29CE484222325ULL;

inline uint64_t mixBytes(uint64_t h, const char* p, int n)
{
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, p + i, 8);
        h = (h ^ v) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 29;
    }
    for (; i < n; ++i)
        h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001B3ULL;
    return h;
}

#endif
