/*
 * Fills the lookup table at compile time: every byte starts as 4, then both cases of four letters
 * are overwritten.
 */
#include "base/basecodes.h"

namespace {
struct BaseCodeTable {
    uint8 v[256];
    constexpr BaseCodeTable() : v()
    {
        for (int i = 0; i < 256; ++i)
            v[i] = 4;
        v['A'] = v['a'] = 0;
        v['C'] = v['c'] = 1;
        v['G'] = v['g'] = 2;
        v['T'] = v['t'] = 3;
    }
};
constexpr BaseCodeTable kBaseCodes;
}  // namespace

const uint8* const baseCodes = kBaseCodes.v;
