#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/endian.h"

namespace {

// The bytes of a little-endian file, read and written at odd addresses.
TEST(Endian, LoadsAndStoresFileOrderAtAnyAddress)
{
    const unsigned char bytes[] = {0xff, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    const unsigned char* p = bytes + 1;
    EXPECT_EQ(loadLE16(p), 0x0201u);
    EXPECT_EQ(loadLE32(p), 0x04030201u);
    EXPECT_EQ(loadLE64(p), 0x8807060504030201ull);
    EXPECT_EQ(static_cast<int32>(loadLE32(bytes + 5)), static_cast<int32>(0x88070605u));

    unsigned char out[9] = {};
    storeLE16(out + 1, 0x0201);
    EXPECT_EQ(0, memcmp(out + 1, p, 2));
    storeLE32(out + 1, 0x04030201u);
    EXPECT_EQ(0, memcmp(out + 1, p, 4));
    storeLE64(out + 1, 0x8807060504030201ull);
    EXPECT_EQ(0, memcmp(out + 1, p, 8));

    std::string text;
    appendLE32(text, 0x04030201u);
    appendLE64(text, 0x0c0b0a0908070605ull);
    EXPECT_EQ(text, std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12));
}

TEST(Endian, ArraysAndFloats)
{
    // A CIGAR of 100M 2I 48M as BAM stores it.
    const unsigned char cigar[] = {0x40, 0x06, 0, 0, 0x21, 0, 0, 0, 0x00, 0x03, 0, 0};
    uint32 ops[3];
    loadLE32Array(ops, cigar, 3);
    EXPECT_EQ(ops[0], 100u << 4);
    EXPECT_EQ(ops[1], 2u << 4 | 1);
    EXPECT_EQ(ops[2], 48u << 4);
    unsigned char back[12];
    storeLE32Array(back, ops, 3);
    EXPECT_EQ(0, memcmp(back, cigar, 12));

    const unsigned char offsets[] = {1, 0, 0, 0, 0, 0, 0, 0x80, 2, 0, 0, 0, 0, 0, 0, 0};
    uint64 v[2];
    loadLE64Array(v, offsets, 2);
    EXPECT_EQ(v[0], 0x8000000000000001ull);
    EXPECT_EQ(v[1], 2u);

    unsigned char f[8];
    storeLEFloat(f, 1.5f);
    EXPECT_EQ(loadLE32(f), 0x3fc00000u);
    EXPECT_EQ(loadLEFloat(f), 1.5f);
    storeLEDouble(f, -2.25);
    EXPECT_EQ(loadLE64(f), 0xc002000000000000ull);
    EXPECT_EQ(loadLEDouble(f), -2.25);
}

}  // namespace
