#ifndef ALGO_TNSV_PIPELINE_PACKEDREVCOMP_H
#define ALGO_TNSV_PIPELINE_PACKEDREVCOMP_H

// Reverse complements of packed bases: 2 bits a base (A 0, C 1, G 2, T 3),
// the first base in the lowest bits. The table maps 8 bases (16 bits) to
// their reverse complement; the compiler builds it, so a run pays nothing
// for it at start-up and it sits in read-only memory.

#include <array>
#include <cstdint>

using PackedRevCompTable = std::array<uint16_t, 65536>;

constexpr PackedRevCompTable initPackedRevCompTable()
{
    // Group g of an entry is the complement (3 - code) of group 7 - g of its
    // index; four bases at a time: the reverse complement of the index's low
    // byte is the entry's high byte and that of its high byte the low byte.
    uint8_t four[256] = {};
    for (uint32_t k = 0; k < 256; ++k)
        for (uint32_t g = 0; g < 4; ++g)
            four[k] = static_cast<uint8_t>(four[k] | (3u - ((k >> (2 * (3 - g))) & 3u)) << (2 * g));
    PackedRevCompTable table{};
    for (uint32_t k = 0; k < 65536; ++k)
        table[k] = static_cast<uint16_t>(four[k & 255u] << 8 | four[k >> 8]);
    return table;
}

// Entry k: the reverse complement of the eight bases packed in k.
extern const PackedRevCompTable packedRevCompTable;

#endif
