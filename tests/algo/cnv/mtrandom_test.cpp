#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "algo/cnv/mtrandom.h"

namespace {

std::vector<double> draws(MTRandom& r, int n)
{
    std::vector<double> v;
    for (int i = 0; i < n; ++i)
        v.push_back(r.next());
    return v;
}

// Hands prepared state words to std::mt19937::seed unchanged.
struct WordSeq {
    typedef uint32_t result_type;
    const std::vector<uint32_t>* w;
    template <class It>
    void generate(It b, It e) const
    {
        for (size_t i = 0; b != e; ++b, ++i)
            *b = (*w)[i];
    }
};

// The standard MT19937 engine started from the same state words, as a
// peer for the twist and the tempering.
std::vector<double> peer(int seed, int n)
{
    std::mt19937 engine;
    uint32_t x = static_cast<uint32_t>(seed);
    for (int i = 0; i < 51; ++i)
        x = 69069u * x + 1;
    std::vector<uint32_t> words;
    for (int i = 0; i < 624; ++i)
        words.push_back(x = 69069u * x + 1);
    WordSeq seq{&words};
    // seed(Seq) fills the state with generate(); no values are thrown away.
    engine.seed(seq);
    std::vector<double> v;
    for (int i = 0; i < n; ++i) {
        uint32_t y = static_cast<uint32_t>(engine());
        v.push_back(y == 0 ? 1.1641532185403984e-10 : y * 2.3283064365386963e-10);
    }
    return v;
}

TEST(MTRandom, MatchesTheStandardTwisterAndRestarts)
{
    MTRandom r(25);
    std::vector<double> first = draws(r, 1500);
    EXPECT_EQ(first, peer(25, 1500));
    for (double u : first) {
        EXPECT_GT(u, 0.0);
        EXPECT_LT(u, 1.0);
    }
    r.reseed(25);
    EXPECT_EQ(draws(r, 700), std::vector<double>(first.begin(), first.begin() + 700));
    r.reseed(-1);
    EXPECT_EQ(r.next(), first[0]);
    r.reseed(7);
    double seven = r.next();
    EXPECT_EQ(seven, peer(7, 1)[0]);
    draws(r, 10);
    r.reseed(-1);
    EXPECT_EQ(r.next(), seven);

    // The process-wide one starts from seed 25.
    sharedRandom.reseed(-1);
    EXPECT_EQ(sharedRandom.next(), first[0]);
}

}  // namespace
