#include <gtest/gtest.h>

#include "base/javarandom.h"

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
