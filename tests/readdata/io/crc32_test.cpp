/*
 * Checks the CRC-32 routines against zlib's crc32 over the same byte ranges. Two global flags,
 * crcFoldEnabled and crcWideFoldEnabled, select the route; onEveryRoute sets them, runs a test's
 * lambda once per route and puts them back. Inside the lambdas a buffer is summed whole and in two
 * chained pieces, and both results must equal zlib's. The folding routines are also called
 * directly, outside that loop.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "base/cpu.h"
#include "readdata/io/crc32.h"
#include "readdata/scratchfiles.h"

namespace {

uint32 zlibCrc(uint32 crc, const std::string& s, size_t from, size_t len)
{
    return static_cast<uint32>(crc32(crc, reinterpret_cast<const Bytef*>(s.data() + from), static_cast<uInt>(len)));
}

const uint8* at(const std::string& s, size_t i)
{
    return reinterpret_cast<const uint8*>(s.data() + i);
}

// Runs a check on every route the processor allows: 512-bit folding,
// 128-bit folding, and the word-at-a-time and table routes.
template <class F>
void onEveryRoute(F check)
{
    // The saved flags also cap the routes, so nothing the processor lacks is switched on. With
    // fold true and wide false, the first row becomes the same as the second, and 128-bit folding
    // simply runs twice.
    bool fold = crcFoldEnabled, wide = crcWideFoldEnabled;
    struct Route {
        const char* name;
        bool fold, wide;
    } routes[] = {{"512-bit folding", fold, wide}, {"128-bit folding", fold, false}, {"word and table", false, false}};
    for (const Route& r : routes) {
        SCOPED_TRACE(r.name);
        crcFoldEnabled = r.fold;
        crcWideFoldEnabled = r.wide;
        check();
    }
    // An ASSERT that fails inside check returns from the lambda only, so the remaining routes and
    // this restore still run. WideFoldingMatchesZlib compares the flags with the processor's
    // features and depends on it.
    crcFoldEnabled = fold;
    crcWideFoldEnabled = wide;
}

}  // namespace

TEST(FastCrc32, KnownValues)
{
    onEveryRoute([] {
        EXPECT_EQ(fast_crc32(0, nullptr, 0), 0u);
        // With no bytes to add, the running CRC must come back unchanged.
        EXPECT_EQ(fast_crc32(0x12345678u, at("x", 0), 0), 0x12345678u);
        EXPECT_EQ(fast_crc32(0, at("abc", 0), 3), 0x352441C2u);
        EXPECT_EQ(fast_crc32(0, at("123456789", 0), 9), 0xCBF43926u);
        std::string longer(64, 'a');
        EXPECT_EQ(fast_crc32(0, at(longer, 0), 64), zlibCrc(0, longer, 0, 64));
    });
}

TEST(FastCrc32, EverySplitOfShortBuffersMatchesZlib)
{
    std::string data = randomBytes(300, 7);
    onEveryRoute([&] {
        for (size_t len = 0; len <= data.size(); ++len) {
            uint32 whole = zlibCrc(0, data, 0, len);
            ASSERT_EQ(fast_crc32(0, at(data, 0), static_cast<uint32>(len)), whole) << "length " << len;
            // Each prefix CRC seeds the sum of the rest. Splits 0 and len leave one side empty;
            // lengths 0 to 300 give 45451 splits per route.
            for (size_t split = 0; split <= len; ++split) {
                uint32 first = fast_crc32(0, at(data, 0), static_cast<uint32>(split));
                uint32 both = fast_crc32(first, at(data, split), static_cast<uint32>(len - split));
                ASSERT_EQ(both, whole) << "length " << len << " split " << split;
            }
        }
    });
}

TEST(FastCrc32, LongBuffersAndSplitsMatchZlib)
{
    std::string data = randomBytes(1 << 20, 11);
    std::mt19937 rng(3);
    std::vector<size_t> lengths = {65280, 65536, 1 << 20};
    for (int i = 0; i < 20; ++i)
        lengths.push_back(rng() % data.size());
    const size_t splits[] = {0, 1, 15, 16, 31, 32, 63, 64, 65, 65280};
    onEveryRoute([&] {
        for (size_t len : lengths) {
            uint32 whole = zlibCrc(0, data, 0, len);
            ASSERT_EQ(fast_crc32(0, at(data, 0), static_cast<uint32>(len)), whole) << "length " << len;
            for (size_t split : splits) {
                // A random length may be shorter than a split, and len - split would then wrap
                // around.
                if (split > len)
                    continue;
                uint32 first = fast_crc32(0, at(data, 0), static_cast<uint32>(split));
                EXPECT_EQ(fast_crc32(first, at(data, split), static_cast<uint32>(len - split)), whole)
                    << "length " << len << " split " << split;
            }
        }
    });
    EXPECT_EQ(crc32_fold(at(data, 0), 65280), zlibCrc(0, data, 0, 65280));
    EXPECT_EQ(crc32_fold(at(data, 0), 0), 0u);
    // Continues from the CRC of bytes 0 to 99 over the next 900, so the result must equal that of
    // the first 1000.
    EXPECT_EQ(crcutilCrc32(zlibCrc(0, data, 0, 100), at(data, 100), 900), zlibCrc(0, data, 0, 1000));
}

// The wide route on its own, where the processor has it: every length around
// its step sizes, any start alignment, any running CRC.
TEST(FastCrc32, WideFoldingMatchesZlib)
{
    EXPECT_EQ(crcWideFoldEnabled, cpuHasAVX512VPCLMUL());
    EXPECT_EQ(crcFoldEnabled, cpuHasPCLMUL());
    if (!crcWideFoldEnabled)
        GTEST_SKIP() << "no AVX-512 with VPCLMULQDQ on this processor";
    std::string data = randomBytes(70000, 5);
    for (size_t from : {0, 1, 3, 17, 63})
        for (size_t len = 0; len < 1200; ++len)
            for (uint32 crc : {0u, 0x12345678u, 0xffffffffu})
                ASSERT_EQ(crc32FoldWide(crc, at(data, from), len), zlibCrc(crc, data, from, len))
                    << "from " << from << " length " << len << " crc " << crc;
    // Starting at byte 1, length 69999 ends exactly at the end of the 70000-byte buffer.
    for (size_t len : {65280, 65536, 69999})
        EXPECT_EQ(crc32FoldWide(7, at(data, 1), len), zlibCrc(7, data, 1, len)) << len;
}
