#ifndef BASE_MD5_H
#define BASE_MD5_H

// MD5 (RFC 1321), for the reference checksums CRAM files carry. Our own so
// that reading and writing local files loads no crypto library; not for
// anything that needs a secure digest.

#include <cstddef>
#include <cstdint>
#include <string>

class Md5 {
public:
    Md5();
    void update(const void* data, size_t n);
    // The 16-byte digest; the object is then spent.
    void finish(uint8_t out[16]);
    // finish, as 32 lower-case hex digits.
    std::string finishHex();

    // A digest as 32 lower-case hex digits and a NUL.
    static void hex(const uint8_t digest[16], char out[33]);

    // The digest of one buffer.
    static void digest(const void* data, size_t n, uint8_t out[16]);

private:
    void blocks(const uint8_t* p, size_t count);

    uint32_t state_[4];
    uint64_t length_ = 0;
    uint8_t buffer_[64];
};

#endif
