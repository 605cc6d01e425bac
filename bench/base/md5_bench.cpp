// Our MD5 against the crypto library's on one large buffer (CRAM writing
// digests every reference slice, reading checks them).
// Usage: md5_bench [MEGABYTES [ROUNDS]]

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/md5.h"

// Fills a buffer with a repeatable pseudo-random mix of the letters A, C, G, T and N, then digests
// it in each round with both implementations, one right after the other. The fastest round of each
// is what gets reported. The digests left by the last round are compared first, and a mismatch
// ends the run with status 1 before any timing is printed.
int main(int argc, char** argv)
{
    size_t mb = argc > 1 ? strtoul(argv[1], nullptr, 10) : 100;
    int rounds = argc > 2 ? atoi(argv[2]) : 5;
    std::vector<unsigned char> data(mb << 20);
    uint32_t x = 12345;
    for (auto& c : data) {
        // Unsigned arithmetic wraps modulo 2^32, which this generator relies on. The letter is
        // taken from bit 16 upwards because the lowest bits of such a generator repeat after very
        // few steps.
        x = x * 1103515245u + 12345u;
        c = "ACGTN"[(x >> 16) % 5];
    }
    using clock = std::chrono::steady_clock;
    double ours = 1e9, theirs = 1e9;
    unsigned char a[16], b[16];
    for (int r = 0; r < rounds; ++r) {
        auto t0 = clock::now();
        Md5::digest(data.data(), data.size(), a);
        auto t1 = clock::now();
        unsigned int n = 16;
        EVP_Digest(data.data(), data.size(), b, &n, EVP_md5(), nullptr);
        auto t2 = clock::now();
        ours = std::min(ours, std::chrono::duration<double>(t1 - t0).count());
        theirs = std::min(theirs, std::chrono::duration<double>(t2 - t1).count());
    }
    if (std::memcmp(a, b, 16) != 0) {
        fprintf(stderr, "md5_bench: the digests differ\n");
        return 1;
    }
    printf("%zu MB, best of %d: own %.1f ms (%.0f MB/s), EVP %.1f ms (%.0f MB/s), own/EVP time %.3f\n", mb, rounds,
           ours * 1e3, mb / ours, theirs * 1e3, mb / theirs, ours / theirs);
    return 0;
}
