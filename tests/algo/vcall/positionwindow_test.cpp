#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <vector>

#include "algo/vcall/positionwindow.h"

namespace {

// Windowed means by brute force over the counters as stored from `base`.
unsigned bruteMinWindowMean(const std::vector<int32_t>& c, Locus base, int size, Locus from, Locus to)
{
    const uint64_t n = c.size(), s = static_cast<uint64_t>(size);
    if (n <= s || from >= to)
        return 0;
    int64_t best = std::numeric_limits<int64_t>::max();
    for (uint64_t q = from; q <= to; ++q) {
        if (q < base + s / 2 || q - s / 2 + s > base + n)
            continue;
        int64_t sum = 0;
        for (uint64_t p = q - s / 2; p < q - s / 2 + s; ++p)
            sum += c[p - base];
        best = std::min(best, sum);
    }
    if (best == std::numeric_limits<int64_t>::max() || best <= 0)
        return 0;
    return static_cast<unsigned>((best + size - 1) / size);
}

}  // namespace

TEST(PositionWindow, MinWindowMeanEqualsBruteForce)
{
    std::mt19937 rng(7);
    for (int t = 0; t < 2000; ++t) {
        const int size = 1 + rng() % 150;
        const Locus position = rng() % 3 == 0 ? rng() % 40 : 1000 + rng() % 1000;
        PositionWindow<int32_t> w;
        w.reset(position, size);
        const Locus base = w.base();
        EXPECT_EQ(position < static_cast<Locus>(size / 2) ? 0 : position - size / 2, base);
        const Locus to = base + rng() % 600;
        std::vector<int32_t> stored(to - base);
        for (int32_t& v : stored)
            v = rng() % 4 == 0 ? 0 : static_cast<int32_t>(rng() % 200);
        w.store(base, to, stored.data());
        const Locus qFrom = base + rng() % 400, qTo = qFrom + rng() % 300;
        ASSERT_EQ(bruteMinWindowMean(stored, base, size, qFrom, qTo), w.minWindowMean(qFrom, qTo))
            << "size " << size << " stored " << stored.size() << " range " << qFrom - base << "+" << qTo - qFrom;
    }
    // No more counters than the window size: 0.
    PositionWindow<int32_t> w;
    w.reset(100, 10);
    const std::vector<int32_t> ten(10, 7);
    w.store(95, 105, ten.data());
    EXPECT_EQ(0u, w.minWindowMean(95, 105));
}

// store resizes to its end (dropping what lies after it), advance drops
// exactly the entries before its bound, in both forms.
TEST(PositionWindow, StoreAndAdvance)
{
    PositionWindow<int32_t> c;
    c.reset(100, 20);  // base 90
    const std::vector<int32_t> ones(30, 1);
    c.store(90, 120, ones.data());
    EXPECT_EQ(30u, c.size());
    const int32_t five[] = {5, 5};
    c.store(100, 102, five);  // the window now ends at 101
    EXPECT_EQ(12u, c.size());
    c.advance(105);  // bound 95
    EXPECT_EQ(95u, c.base());
    EXPECT_EQ(7u, c.size());
    c.advance(5);  // before half a window: nothing
    EXPECT_EQ(95u, c.base());
    c.advance(500);  // past the last entry
    EXPECT_EQ(490u, c.base());
    EXPECT_EQ(0u, c.size());

    PositionWindow<double> v;
    v.reset(1000);
    const double values[] = {0.5, -0.25, 0.0, 2.0};
    v.store(1002, 1006, values);
    double out[8];
    v.copyRange(999, 1007, out);
    const double expect[] = {0, 0, 0, -0.5, 0.25, -0.0, -2.0, 0};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(expect[i], out[i]) << i;
    v.advance(1003);
    EXPECT_EQ(1003u, v.base());
    v.copyRange(1002, 1004, out);
    EXPECT_EQ(0.0, out[0]);
    EXPECT_EQ(0.25, out[1]);
    v.advance(1002);  // not after the base: nothing
    EXPECT_EQ(1003u, v.base());
}
