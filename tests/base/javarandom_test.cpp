#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/javarandom.h"
#include "common/shell.h"

namespace {

TEST(JavaRandom, KnownStreams)
{
    JavaUtil::Random r(42);
    EXPECT_EQ(r.nextDouble(), 0.7275636800328681);
    // Seed 51 starts at the state the het-sensitivity simulation names.
    EXPECT_EQ(JavaUtil::Random(51).state, 25214903902ULL);
    JavaUtil::Random a(7), b(7);
    for (int k = 0; k < 100; ++k)
        EXPECT_EQ(a.next(31), b.next(31));
    // A skipped double advances like a drawn one.
    JavaUtil::Random d(99), e(99);
    d.nextDouble();
    e.skipDouble();
    EXPECT_EQ(d.state, e.state);
    JavaUtil::Random f(5), g(5);
    int64_t hi = f.next(26), lo = f.next(27);
    EXPECT_EQ(g.nextDouble(), static_cast<double>((hi << 27) + lo) / 9007199254740992.0);
    // next(32) keeps the sign bit of the 32-bit value.
    JavaUtil::Random c(0);
    EXPECT_EQ(c.next(32), -1155484576);
}

}  // namespace

namespace {

// The draw sequence javarandom_port.py runs: the operation cycles through
// next(bits), nextLong, nextDouble, nextGaussian, nextBoolean and shuffle;
// every value's bits go into one FNV-1a digest.
struct MixedDigest {
    uint64_t digest = 0xcbf29ce484222325ULL;
    std::vector<uint64_t> first;
};

uint64_t doubleBits(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return bits;
}

MixedDigest mixedDraws(int64_t seed, int count)
{
    JavaUtil::Random r(seed);
    MixedDigest out;
    std::vector<int> items;
    for (int i = 0; i < count; ++i) {
        uint64_t v = 0;
        switch (i % 6) {
        case 0:
            v = static_cast<uint32_t>(r.next(1 + i % 32));
            break;
        case 1:
            v = static_cast<uint64_t>(r.nextLong());
            break;
        case 2:
            v = doubleBits(r.nextDouble());
            break;
        case 3:
            v = doubleBits(r.nextGaussian());
            break;
        case 4:
            v = r.nextBoolean() ? 1 : 0;
            break;
        default:
            items.resize(static_cast<size_t>(i % 9));
            for (size_t k = 0; k < items.size(); ++k)
                items[k] = static_cast<int>(k);
            r.shuffle(items);
            for (int x : items)
                v = v * 31 + static_cast<uint64_t>(x);
        }
        out.digest = (out.digest ^ v) * 0x100000001b3ULL;
        if (i < 12)
            out.first.push_back(v);
    }
    return out;
}

TEST(JavaRandom, GaussianBooleanLongAndAdvance)
{
    // The logarithm is the portable one: the C library's rounds the first
    // value to ...055.
    JavaUtil::Random r(42);
    EXPECT_EQ(r.nextGaussian(), 1.1419053154730547);
    const uint64_t after = r.state;
    EXPECT_EQ(r.nextGaussian(), 0.9194079489827879);  // from the cache
    EXPECT_EQ(r.state, after);
    EXPECT_FALSE(r.hasCachedGaussian);
    JavaUtil::Random v(47382911);
    v.advance(801);
    EXPECT_EQ(v.nextDouble(), 0.8991115004368746);
    EXPECT_EQ(JavaUtil::Random(0).state, 0x5DEECE66DULL);
    JavaUtil::Random a(9), b(9);
    const int32_t hi = a.next(32), lo = a.next(32);
    EXPECT_EQ(b.nextLong(), static_cast<int64_t>((static_cast<uint64_t>(static_cast<int64_t>(hi)) << 32) +
                                                 static_cast<uint64_t>(static_cast<int64_t>(lo))));
    JavaUtil::Random c(11), d(11);
    EXPECT_EQ(c.nextBoolean(), d.next(1) != 0);
    // Empty and one-element lists draw nothing.
    std::vector<int> none, one{7};
    JavaUtil::Random e(3);
    const uint64_t before = e.state;
    e.shuffle(none);
    e.shuffle(one);
    EXPECT_EQ(e.state, before);
}

TEST(JavaRandom, PortableLogAgainstTheLibrary)
{
    // Within an ulp of the C library across the range, exact at the edges.
    for (double x : {1e-300, 4.9e-324, 2.2e-308, 0.1, 0.5, 0.7071, 0.99999999, 1.0, 1.0000001, 1.5, 2.0, 10.0, 1e300})
        EXPECT_NEAR(portable::log(x), std::log(x), std::fabs(std::log(x)) * 4e-16 + 1e-300) << x;
    EXPECT_EQ(portable::log(1.0), 0.0);
    EXPECT_TRUE(std::isinf(portable::log(0.0)) && portable::log(0.0) < 0);
    EXPECT_TRUE(std::isnan(portable::log(-1.0)));
    EXPECT_TRUE(std::isinf(portable::log(HUGE_VAL)));
}

TEST(JavaRandom, AgreesWithThePythonPort)
{
    const std::string port = std::string(TV_SOURCE_DIR) + "/tests/base/javarandom_port.py";
    for (int64_t seed : {int64_t{42}, int64_t{-7}, int64_t{47382911}, int64_t{1} << 40}) {
        const int count = 250000;
        MixedDigest ours = mixedDraws(seed, count);
        std::string theirs = runCommand("/usr/bin/python3 " + shellQuote(port) + " " + std::to_string(seed) + " " +
                                        std::to_string(count));
        std::ostringstream expect;
        char hex[17];
        snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(ours.digest));
        expect << hex << '\n';
        for (uint64_t v : ours.first)
            expect << v << '\n';
        EXPECT_EQ(theirs, expect.str()) << "seed " << seed;
    }
}

}  // namespace
