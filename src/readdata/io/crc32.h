#ifndef READDATA_CRC32_H
#define READDATA_CRC32_H

// CRC-32 of gzip and zlib (reflected polynomial 0xEDB88320, initial value
// and final XOR all ones) with zlib's crc32 signature and results. Three
// routes compute the same function; which one runs depends on the processor
// and on the call, never on the result.

#include <cstddef>

#include "base/types.h"

// True when the processor has carry-less multiplication, SSSE3 and SSE4.1,
// so a first CRC of a buffer can be folded 64 bytes at a time. Set once
// before main; tests may clear it to exercise the other routes.
extern bool crcFoldEnabled;
// True when it also has AVX-512 with VPCLMULQDQ, so buffers of at least
// kCrcWideFoldMin bytes are folded 256 bytes at a time (the CRC check of
// every BGZF block read takes this route). Set and cleared like the other.
extern bool crcWideFoldEnabled;
constexpr size_t kCrcWideFoldMin = 256;

// The CRC-32 of the data whose CRC so far is `crc` (0 for none), extended
// by `len` bytes at `buf`. fast_crc32(0, nullptr, 0) is 0.
uint32 fast_crc32(uint32 crc, const uint8* buf, uint32 len);

// The CRC-32 of `buf` alone, by carry-less multiplication folding.
uint32 crc32_fold(const uint8* buf, int32 len);

// The word-at-a-time engine, continuing from `crc`.
uint32 crcutilCrc32(uint32 crc, const uint8* buf, uint32 len);

// The 512-bit folding route, continuing from `crc`; only for processors
// with crcWideFoldEnabled.
uint32 crc32FoldWide(uint32 crc, const uint8* buf, size_t len);

#endif
