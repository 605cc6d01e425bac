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
    // next(32) keeps the sign bit of the 32-bit value.
    JavaUtil::Random c(0);
    EXPECT_EQ(c.next(32), -1155484576);
}

} // namespace
