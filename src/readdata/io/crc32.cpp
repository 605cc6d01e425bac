#include "readdata/io/crc32.h"

#include <cassert>
#include <cstdint>
#include <libdeflate.h>
#include <zlib.h>

#include "base/cpu.h"

namespace {

// The word-at-a-time CRC engine. Its only supported parameters are those of
// gzip; libdeflate computes that CRC with zlib's results and picks the
// widest instructions the processor has (slicing tables, PCLMULQDQ or
// VPCLMULQDQ), so the engine keeps no tables of its own.
class CrcEngine {
public:
    constexpr CrcEngine(uint32 poly, int degree, bool canonical) : poly(poly), degree(degree), canonical(canonical) {}

    uint32 compute(uint32 crc, const uint8* buf, size_t len) const
    {
        assert(poly == 0xEDB88320u && degree == 32 && canonical);
        return libdeflate_crc32(crc, buf, len);
    }

private:
    uint32 poly;
    int degree;
    bool canonical;
};

// Constant-initialised, so it is usable from any static initialiser.
constexpr CrcEngine crcEngine(0xEDB88320u, 32, true);

}  // namespace

bool crcFoldEnabled = cpuHasPCLMUL();
bool crcWideFoldEnabled = cpuHasAVX512VPCLMUL();

uint32 crc32_fold(const uint8* buf, int32 len)
{
    if (len <= 0)
        return 0;
    // libdeflate folds with PCLMULQDQ (four 128-bit lanes, Barrett
    // reduction) whenever the processor has it.
    return libdeflate_crc32(0, buf, static_cast<size_t>(len));
}

uint32 crcutilCrc32(uint32 crc, const uint8* buf, uint32 len)
{
    return crcEngine.compute(crc, buf, len);
}

uint32 fast_crc32(uint32 crc, const uint8* buf, uint32 len)
{
    // zlib restarts at 0 for a null buffer; an empty piece (a block without
    // data) must continue the running value instead.
    if (len == 0)
        return crc;
    if (crcWideFoldEnabled && crcFoldEnabled && len >= kCrcWideFoldMin)
        return crc32FoldWide(crc, buf, len);
    if (crcFoldEnabled) {
        if (len == 0)
            return static_cast<uint32>(::crc32(crc, buf, 0));
        if (crc == 0 && len <= 0x7fffffffu)
            return crc32_fold(buf, static_cast<int32>(len));
    }
    if (len < 32)
        return static_cast<uint32>(::crc32(crc, buf, len));
    return crcutilCrc32(crc, buf, len);
}
