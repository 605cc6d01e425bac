#include "algo/TNsv/packedrevcomp.h"

uint16_t packedRevCompTable[65536];

void initPackedRevCompTable()
{
    for (uint32_t k = 0; k < 65536; ++k) {
        uint32_t r = 0;
        // Group g of the result is the complement (3 - code) of group 7 - g.
        for (int g = 0; g < 8; ++g)
            r |= (3u - ((k >> (2 * (7 - g))) & 3u)) << (2 * g);
        packedRevCompTable[k] = static_cast<uint16_t>(r);
    }
}

namespace {

struct PackedRevCompInit {
    PackedRevCompInit() { initPackedRevCompTable(); }
} packedRevCompInit;

} // namespace
