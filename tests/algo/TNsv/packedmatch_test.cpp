#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "algo/TNsv/packedmatch.h"
#include "algo/TNsv/svtestutil.h"

using namespace tnsv;

namespace {

unsigned baseOf(const std::vector<BASE_BIN_TYPE>& w, size_t i)
{
    return unsigned(w[i / 32] >> (2 * (i % 32))) & 3;
}

void setBase(std::vector<BASE_BIN_TYPE>& w, size_t i, unsigned code)
{
    w[i / 32] = (w[i / 32] & ~(BASE_BIN_TYPE(3) << (2 * (i % 32)))) | BASE_BIN_TYPE(code) << (2 * (i % 32));
}

// Random offsets, lengths and in-word places: a's and b's bases agree
// along the compared run except at a few random places, so runs are long
// and stop anywhere in a word. Arrays are exactly as long as the bases
// compared need, so a read past either end shows under the sanitizer.
TEST(PackedMatch, ExtensionAgainstBaseByBase)
{
    std::mt19937_64 rng(3);
    int variants[2][3] = {};
    for (int round = 0; round < 1000000; ++round) {
        const bool up = round % 2 == 0;
        const size_t maxLen = rng() % (round % 10 ? 140 : 700) + 1;
        const size_t offA = rng() % 32, posA = rng() % 70, posB = rng() % 70;
        // Lowest and highest base compared in each array.
        const size_t ia = offA + posA + (up ? 0 : maxLen - 1), ib = posB + (up ? 0 : maxLen - 1);
        const size_t loA = up ? ia : ia - (maxLen - 1), loB = up ? ib : ib - (maxLen - 1);
        std::vector<BASE_BIN_TYPE> a((loA + maxLen + 31) / 32), b((loB + maxLen + 31) / 32);
        for (auto& w : a)
            w = rng();
        for (auto& w : b)
            w = rng();
        for (size_t j = 0; j < maxLen; ++j)
            setBase(b, loB + j, baseOf(a, loA + j));
        const int mismatches = int(rng() % 3);
        for (int m = 0; m < mismatches; ++m) {
            const size_t j = rng() % maxLen;
            setBase(b, loB + j, (baseOf(a, loA + j) + 1 + rng() % 3) % 4);
        }
        unsigned expect = 0;
        while (expect < maxLen && (up ? baseOf(a, ia + expect) == baseOf(b, ib + expect)
                                      : baseOf(a, ia - expect) == baseOf(b, ib - expect)))
            ++expect;
        const long long pa = (long long)(ia - offA), pb = (long long)ib;
        const unsigned got = up ? extendForward(a.data(), offA, pa, b.data(), pb, (long long)maxLen)
                                : extendBackward(a.data(), offA, pa, b.data(), pb, (long long)maxLen);
        const unsigned ra = ia % 32, rb = ib % 32;
        ++variants[up][ra == rb ? 0 : ra > rb ? 1 : 2];
        ASSERT_EQ(got, expect) << (up ? "forward" : "backward") << " round " << round << " offA " << offA << " posA "
                               << pa << " posB " << pb << " maxLen " << maxLen;
        const unsigned bases = up ? extendForwardBases(a.data(), offA, pa, b.data(), pb, (long long)maxLen)
                                  : extendBackwardBases(a.data(), offA, pa, b.data(), pb, (long long)maxLen);
        ASSERT_EQ(bases, expect);
    }
    for (auto& direction : variants)
        for (int count : direction)
            EXPECT_GT(count, 10000) << "every word alignment is met";
    BASE_BIN_TYPE w = 0;
    EXPECT_EQ(extendForward(&w, 0, -5, &w, -5, 0), 0u);
    EXPECT_EQ(extendBackward(&w, 0, -1, &w, -1, -3), 0u);
}

struct Packed {
    tnsv::SequenceWordPool pool{64};
    tnsv::PointMtStruct p;
    explicit Packed(const std::string& s) { p = svtest::makePoint(pool, 'L', s, ""); }
    const BASE_BIN_TYPE* words() const { return p.seq.words; }
};

std::string randomBases(std::mt19937& rng, size_t n)
{
    std::string s(n, 'A');
    for (char& c : s)
        c = "ACGT"[rng() % 4];
    return s;
}

TEST(PackedMatch, PartialMatchCases)
{
    std::mt19937 rng(9);
    const std::string s40 = randomBases(rng, 40);
    Packed one(s40), two(s40);
    unsigned start1, start2, forward, backward;
    int overlap;
    // Identical at shift 0, breaks 20/20: a full match.
    EXPECT_FALSE(checkPartialMatch2(one.words(), 40, 0, two.words(), 40, 0, start1, start2, overlap, 30, 20, 20, 10,
                                    forward, backward));
    EXPECT_EQ(forward, 20u);
    EXPECT_EQ(backward, 20u);
    EXPECT_EQ(overlap, 40);

    // One mismatch 5 bases after break2, minSide 10: rejected.
    std::string changed = s40;
    changed[25] = changed[25] == 'A' ? 'C' : 'A';
    Packed three(changed);
    EXPECT_TRUE(checkPartialMatch2(one.words(), 40, 0, three.words(), 40, 0, start1, start2, overlap, 30, 20, 20, 10,
                                   forward, backward));
    EXPECT_EQ(forward, 5u);
    // With minSide 5 the mismatch leaves enough on each side.
    EXPECT_FALSE(checkPartialMatch2(one.words(), 40, 0, three.words(), 40, 0, start1, start2, overlap, 20, 20, 20, 5,
                                    forward, backward));
    EXPECT_EQ(forward, 5u);
    EXPECT_EQ(backward, 21u);

    // An overlap below the minimum is rejected before any base is read:
    // the words may be null.
    EXPECT_TRUE(checkPartialMatch2(nullptr, 40, 0, nullptr, 40, 15, start1, start2, overlap, 30, 20, 20, 10, forward,
                                   backward));
    EXPECT_EQ(start1, 15u);
    EXPECT_EQ(overlap, 25);

    // Overlaps shorter than a word are compared base by base; a shifted
    // sequence matches at its shift, in a word-aligned sequence 1 or one
    // starting inside its word.
    for (size_t off1 : {size_t(0), size_t(7), size_t(31)}) {
        const std::string tail = randomBases(rng, 60);
        Packed seq1(std::string(off1, 'A') + tail), seq2(tail.substr(12));
        EXPECT_FALSE(checkPartialMatch2(seq1.words(), 60, off1, seq2.words(), 24, 12, start1, start2, overlap, 20, 30,
                                        12, 5, forward, backward))
            << off1;
        EXPECT_EQ(overlap, 24);
        EXPECT_EQ(forward, 6u);
        EXPECT_EQ(backward, 18u);
        EXPECT_FALSE(checkPartialMatch2(seq1.words(), 60, off1, seq2.words(), 48, 12, start1, start2, overlap, 30, 30,
                                        12, 5, forward, backward));
        EXPECT_EQ(overlap, 48);
        EXPECT_EQ(forward, 30u);
        EXPECT_EQ(backward, 18u);
    }
}

}  // namespace
