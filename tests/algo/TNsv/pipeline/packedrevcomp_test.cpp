/*
 * Checks all 65536 entries of packedRevCompTable against a reverse complement made letter by
 * letter, with eight two-bit bases in each 16-bit entry.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "algo/TNsv/pipeline/packedrevcomp.h"

namespace {

std::string unpack(uint32_t word)
{
    std::string s;
    for (int i = 0; i < 8; ++i)
        s += "ACGT"[(word >> (2 * i)) & 3];
    return s;
}

std::string reverseComplement(const std::string& s)
{
    std::string r(s.rbegin(), s.rend());
    for (char& c : r)
        c = c == 'A' ? 'T' : c == 'C' ? 'G' : c == 'G' ? 'C' : 'A';
    return r;
}

TEST(PackedRevComp, TableAgainstLetters)
{
    // Built by the compiler (packedrevcomp.cpp).
    EXPECT_EQ(packedRevCompTable[0x0000], 0xFFFF);
    // C then seven A gives seven T then G, whose code 2 fills the top two bits: 0xBFFF.
    EXPECT_EQ(packedRevCompTable[0x0001], 0xBFFF);
    for (uint32_t k = 0; k < 65536; ++k)
        ASSERT_EQ(unpack(packedRevCompTable[k]), reverseComplement(unpack(k))) << k;
}

}  // namespace
