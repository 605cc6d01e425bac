#include <gtest/gtest.h>
#include <zlib.h>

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

// Runs a check once with folding as the processor allows and once with the
// word-at-a-time and table routes only.
template <class F> void onEveryRoute(F check)
{
    bool saved = crcFoldEnabled;
    for (bool fold : {saved, false}) {
        SCOPED_TRACE(fold ? "folding route" : "word and table routes");
        crcFoldEnabled = fold;
        check();
    }
    crcFoldEnabled = saved;
}

} // namespace

TEST(FastCrc32, KnownValues)
{
    onEveryRoute([] {
        EXPECT_EQ(fast_crc32(0, nullptr, 0), 0u);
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
    EXPECT_EQ(crcutilCrc32(zlibCrc(0, data, 0, 100), at(data, 100), 900), zlibCrc(0, data, 0, 1000));
}
