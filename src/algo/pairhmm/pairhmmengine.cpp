#include "algo/pairhmm/pairhmmengine.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace {
// Beyond this the buffers are refused with a clear error instead of a
// failed or truncated allocation.
constexpr std::size_t kMaxBufferBytes = std::size_t(64) << 30;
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
        const int pmax = n < fwdCols ? n : fwdCols;
        while (p < pmax && hapBases[p] == prevHap[p])
            ++p;
        const int smax = n < bwdCols ? n : bwdCols;
        while (s < smax && hapBases[n - 1 - s] == prevHap[prevHapLen - 1 - s])
            ++s;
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
