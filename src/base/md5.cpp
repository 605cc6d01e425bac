/*
 * Computes MD5 digests over data that arrives in pieces of any size. Input is cut into 64-byte
 * blocks, each mixed into four 32-bit state words; bytes that do not fill a block wait in the
 * object's buffer until the next piece or the final padding. The total byte count also tells how
 * full that buffer is, so the two must change together. Finishing pads and mixes the last block or
 * two, then writes the state out; the one-call and hex forms run through the same path.
 */
#include "base/md5.h"

#include <cstring>

namespace {

// `s` must lie in 1 to 31: a shift by 32, which s = 0 would cause, is undefined for a 32-bit
// value. The steps below pass 4 to 23.
inline uint32_t rotl(uint32_t x, int s)
{
    return (x << s) | (x >> (32 - s));
}

// Reads a little-endian word on either byte order, so bytes 01 00 00 00 give 1. memcpy lets `p`
// have any alignment, which matters because update() hands over the caller's memory directly.
inline uint32_t load32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    return v;
}

inline void store32(uint8_t* p, uint32_t v)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap32(v);
#endif
    std::memcpy(p, &v, 4);
}

}  // namespace

// The buffer starts unset; that is harmless because only its first length_ % 64 bytes are ever
// taken as data, and the length starts at 0.
Md5::Md5() : state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u} {}

// The four rounds written out: every shift and constant a literal, so the
// compiler keeps the 64 steps in registers.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// G as two disjoint halves added: (x & z) + (y & ~z) needs no b for its
// second half, which shortens the chain through b.
#define MD5_G(x, y, z) (((x) & (z)) + ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
// One step. The sum a + x + t is grouped apart because it does not need b, the value the step
// before has just produced, so it can be computed while that one is still pending. Callers rotate
// the four names instead of moving values between variables.
#define MD5_STEP(f, a, b, c, d, x, t, s) (a) = (b) + rotl(((a) + (x) + (t)) + f((b), (c), (d)), (s))

// Mixes `count` consecutive 64-byte blocks into the state; `p` must have 64 * count readable
// bytes. A count of 0 leaves the state as it was, which update() relies on for short pieces.
void Md5::blocks(const uint8_t* p, size_t count)
{
    uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    for (; count > 0; --count, p += 64) {
        uint32_t x[16];
        for (int i = 0; i < 16; ++i)
            x[i] = load32(p + 4 * i);
        // The state before this block, added back after the 64 steps so that each block's result
        // builds on the earlier ones.
        const uint32_t aa = a, bb = b, cc = c, dd = d;

        // Round one takes the message words in order, 0 to 15.
        MD5_STEP(MD5_F, a, b, c, d, x[0], 0xd76aa478u, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[1], 0xe8c7b756u, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[2], 0x242070dbu, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[3], 0xc1bdceeeu, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[4], 0xf57c0fafu, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[5], 0x4787c62au, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[6], 0xa8304613u, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[7], 0xfd469501u, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[8], 0x698098d8u, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[9], 0x8b44f7afu, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[10], 0xffff5bb1u, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[11], 0x895cd7beu, 22);
        MD5_STEP(MD5_F, a, b, c, d, x[12], 0x6b901122u, 7);
        MD5_STEP(MD5_F, d, a, b, c, x[13], 0xfd987193u, 12);
        MD5_STEP(MD5_F, c, d, a, b, x[14], 0xa679438eu, 17);
        MD5_STEP(MD5_F, b, c, d, a, x[15], 0x49b40821u, 22);

        // Round two moves on by 5 words each step from word 1, modulo 16: 1, 6, 11, 0 and so on.
        MD5_STEP(MD5_G, a, b, c, d, x[1], 0xf61e2562u, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[6], 0xc040b340u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[11], 0x265e5a51u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[0], 0xe9b6c7aau, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[5], 0xd62f105du, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[10], 0x02441453u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[15], 0xd8a1e681u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[4], 0xe7d3fbc8u, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[9], 0x21e1cde6u, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[14], 0xc33707d6u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[3], 0xf4d50d87u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[8], 0x455a14edu, 20);
        MD5_STEP(MD5_G, a, b, c, d, x[13], 0xa9e3e905u, 5);
        MD5_STEP(MD5_G, d, a, b, c, x[2], 0xfcefa3f8u, 9);
        MD5_STEP(MD5_G, c, d, a, b, x[7], 0x676f02d9u, 14);
        MD5_STEP(MD5_G, b, c, d, a, x[12], 0x8d2a4c8au, 20);

        // Round three moves on by 3 words each step from word 5: 5, 8, 11, 14, 1.
        MD5_STEP(MD5_H, a, b, c, d, x[5], 0xfffa3942u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[8], 0x8771f681u, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[11], 0x6d9d6122u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[14], 0xfde5380cu, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[1], 0xa4beea44u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[4], 0x4bdecfa9u, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[7], 0xf6bb4b60u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[10], 0xbebfbc70u, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[13], 0x289b7ec6u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[0], 0xeaa127fau, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[3], 0xd4ef3085u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[6], 0x04881d05u, 23);
        MD5_STEP(MD5_H, a, b, c, d, x[9], 0xd9d4d039u, 4);
        MD5_STEP(MD5_H, d, a, b, c, x[12], 0xe6db99e5u, 11);
        MD5_STEP(MD5_H, c, d, a, b, x[15], 0x1fa27cf8u, 16);
        MD5_STEP(MD5_H, b, c, d, a, x[2], 0xc4ac5665u, 23);

        // Round four moves on by 7 words each step from word 0: 0, 7, 14, 5.
        MD5_STEP(MD5_I, a, b, c, d, x[0], 0xf4292244u, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[7], 0x432aff97u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[14], 0xab9423a7u, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[5], 0xfc93a039u, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[12], 0x655b59c3u, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[3], 0x8f0ccc92u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[10], 0xffeff47du, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[1], 0x85845dd1u, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[8], 0x6fa87e4fu, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[15], 0xfe2ce6e0u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[6], 0xa3014314u, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[13], 0x4e0811a1u, 21);
        MD5_STEP(MD5_I, a, b, c, d, x[4], 0xf7537e82u, 6);
        MD5_STEP(MD5_I, d, a, b, c, x[11], 0xbd3af235u, 10);
        MD5_STEP(MD5_I, c, d, a, b, x[2], 0x2ad7d2bbu, 15);
        MD5_STEP(MD5_I, b, c, d, a, x[9], 0xeb86d391u, 21);

        a += aa;
        b += bb;
        c += cc;
        d += dd;
    }
    state_[0] = a;
    state_[1] = b;
    state_[2] = c;
    state_[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I
#undef MD5_STEP

void Md5::update(const void* data, size_t n)
{
    // An empty piece may come without a buffer, which memcpy must not see.
    if (n == 0)
        return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Bytes left waiting by earlier calls; this must be read before the length grows.
    size_t used = static_cast<size_t>(length_ & 63);
    length_ += n;
    // Tops up a partly filled buffer first, to keep the bytes in order. With 60 waiting and 10 new
    // ones, 4 complete the block and 6 go on below; with 10 waiting and 5 new ones, all stay
    // buffered and the call ends.
    if (used) {
        size_t take = 64 - used < n ? 64 - used : n;
        std::memcpy(buffer_ + used, p, take);
        p += take;
        n -= take;
        if (used + take < 64)
            return;
        blocks(buffer_, 1);
    }
    // The buffer holds nothing pending here, so whole blocks are mixed straight from the caller's
    // memory. For n = 150 that is two blocks, and the last 22 bytes are kept.
    blocks(p, n / 64);
    p += n / 64 * 64;
    std::memcpy(buffer_, p, n % 64);
}

void Md5::finish(uint8_t out[16])
{
    // The message length in bits, modulo 2^64, taken from the data alone: the padding below does
    // not count.
    const uint64_t bits = length_ * 8;
    size_t used = static_cast<size_t>(length_ & 63);
    buffer_[used++] = 0x80;
    // The last 8 bytes of the final block are for the length. A 55-byte tail plus the 0x80 marker
    // fills exactly 56 and fits; a 56-byte tail reaches 57, so this block is zero-filled and
    // mixed, and the length goes into another one.
    if (used > 56) {
        std::memset(buffer_ + used, 0, 64 - used);
        blocks(buffer_, 1);
        used = 0;
    }
    std::memset(buffer_ + used, 0, 56 - used);
    // The length is stored lowest byte first, whatever the machine's byte order.
    for (int i = 0; i < 8; ++i)
        buffer_[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
    blocks(buffer_, 1);
    for (int i = 0; i < 4; ++i)
        store32(out + 4 * i, state_[i]);
}

std::string Md5::finishHex()
{
    uint8_t digest[16];
    finish(digest);
    char text[33];
    hex(digest, text);
    return text;
}

void Md5::hex(const uint8_t digest[16], char out[33])
{
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        // High half of the byte first: 0xd4 becomes "d4".
        out[2 * i] = kDigits[digest[i] >> 4];
        out[2 * i + 1] = kDigits[digest[i] & 15];
    }
    out[32] = '\0';
}

void Md5::digest(const void* data, size_t n, uint8_t out[16])
{
    Md5 m;
    m.update(data, n);
    m.finish(out);
}
