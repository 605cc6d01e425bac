#include "algo/pairhmm/pairhmmengine.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "base/endian.h"

namespace {
// Beyond this the buffers are refused with a clear error instead of a
// failed or truncated allocation.
constexpr std::size_t kMaxBufferBytes = std::size_t(64) << 30;

// Equal leading bytes of a and b, at most n; eight at a time. Neighbours in
// byte order share most of their bases.
int sharedPrefix(const char* a, const char* b, int n)
{
    int p = 0;
    for (; kHostLittleEndian && p + 8 <= n; p += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + p, 8);
        std::memcpy(&y, b + p, 8);
        if (x != y)
            return p + __builtin_ctzll(x ^ y) / 8;  // the lowest address is the lowest byte
    }
    while (p < n && a[p] == b[p])
        ++p;
    return p;
}

// Equal trailing bytes of a and b, which end at aEnd and bEnd, at most n.
int sharedSuffix(const char* aEnd, const char* bEnd, int n)
{
    int s = 0;
    for (; kHostLittleEndian && s + 8 <= n; s += 8) {
        uint64_t x, y;
        std::memcpy(&x, aEnd - s - 8, 8);
        std::memcpy(&y, bEnd - s - 8, 8);
        if (x != y)
            return s + __builtin_clzll(x ^ y) / 8;  // the highest address is the highest byte
    }
    while (s < n && aEnd[-1 - s] == bEnd[-1 - s])
        ++s;
    return s;
}
}  // namespace

PairHMM::Engine::~Engine() {}

void PairHMM::Engine::initialize(int maxReadLen_, int maxHapLen_, int scratchBytes)
{
    if (maxReadLen_ < 0 || maxHapLen_ < 0 || scratchBytes < 0)
        throw std::invalid_argument("PairHMM: negative engine size");
    // The previous region's haplotypes are gone; a read with positions to
    // load clears this too, an empty one does not.
    prevHap = nullptr;
    maxReadLen = maxReadLen_;
    maxHapLen = maxHapLen_;
    scratch.resize(static_cast<std::size_t>(scratchBytes));
}

void PairHMM::Engine::setReadProbs(int readLen, const uint8_t* baseQuals, const uint8_t* insQuals,
                                   const uint8_t* delQuals, uint8_t gcpQual)
{
    for (int i = 0; i < readLen; ++i)
        setPositionProbs(readLen, i, baseQuals[i], insQuals[i], delQuals[i], gcpQual);
}

char* PairHMM::Engine::sizeBuffer(std::size_t elemSize)
{
    const std::size_t r = static_cast<std::size_t>(maxReadLen);
    const std::size_t h = static_cast<std::size_t>(maxHapLen);
    // (R+1)(H+1) elements per matrix; both factors are below 2^31, so the
    // product fits 64 bits and only the final size needs a cap.
    const std::size_t cells = (r + 1) * (h + 1);
    const std::size_t elems = 6 * cells + 8 * r;
    if (elems > (kMaxBufferBytes - 15) / elemSize)
        throw std::length_error("PairHMM: engine buffers for reads of " + std::to_string(maxReadLen) +
                                " and haplotypes of " + std::to_string(maxHapLen) + " bases exceed 64 GiB");
    // Grown only: a resize after a smaller region would zero-fill the bytes
    // past that region's size again (the matrices are written before they
    // are read, and the capacity stays anyway).
    const std::size_t bytes = elems * elemSize + 15;
    if (dpBuffer.size() < bytes)
        dpBuffer.resize(bytes);
    const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(dpBuffer.data());
    return dpBuffer.data() + ((16 - (base & 15)) & 15);
}

PairHMM::Engine::Split PairHMM::Engine::splitColumns(int hapLen, const char* hapBases)
{
    const int n = hapLen;
    int p = 0, s = 0;
    if (prevHap) {
        p = sharedPrefix(hapBases, prevHap, n < fwdCols ? n : fwdCols);
        s = sharedSuffix(hapBases + n, prevHap + prevHapLen, n < bwdCols ? n : bwdCols);
    }
    Split out;
    out.p = p;
    out.s = s;
    if (p + s < n) {
        out.g = p + (n - p - s + 1) / 2;
        out.c = n - out.g;
        fwdCols = out.g;
        bwdCols = n - out.g;
    } else {
        out.g = p;
        out.c = n - p;
        fwdCols = p;
        bwdCols = s;
    }
    prevHap = hapBases;
    prevHapLen = n;
    return out;
}
