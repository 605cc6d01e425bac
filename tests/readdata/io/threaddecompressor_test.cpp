/*
 * Checks that threadDecompressor gives the same pointer on repeated calls in one thread and a
 * different one in a second thread. roundTrip packs a text as raw deflate and inflates it with the
 * decompressor of whichever thread calls it, so equal text shows that this decompressor works. The
 * second thread leaves its results in captured locals, which are read only after the join.
 */
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <string>
#include <thread>

#include "readdata/io/threaddecompressor.h"

namespace {

// What a decompressor of the calling thread inflates, compressed with `level`.
std::string roundTrip(const std::string& text, int level)
{
    libdeflate_compressor* c = libdeflate_alloc_compressor(level);
    std::string packed(libdeflate_deflate_compress_bound(c, text.size()), '\0');
    size_t n = libdeflate_deflate_compress(c, text.data(), text.size(), &packed[0], packed.size());
    libdeflate_free_compressor(c);
    std::string out(text.size(), '\0');
    size_t got = 0;
    libdeflate_decompressor* d = threadDecompressor();
    if (!d || libdeflate_deflate_decompress(d, packed.data(), n, &out[0], out.size(), &got) != LIBDEFLATE_SUCCESS)
        return "(failed)";
    // Passing &got lets libdeflate accept output shorter than the buffer; cutting to that size
    // makes a short result differ from the text.
    out.resize(got);
    return out;
}

}  // namespace

// One decompressor per thread, kept between calls, and each one inflates.
TEST(ThreadDecompressor, OnePerThreadKeptBetweenCalls)
{
    libdeflate_decompressor* mine = threadDecompressor();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(threadDecompressor(), mine);
    libdeflate_decompressor* other = nullptr;
    std::string otherText;
    std::thread t([&] {
        other = threadDecompressor();
        otherText = roundTrip("other thread, other decompressor", 1);
    });
    t.join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, mine);
    EXPECT_EQ(otherText, "other thread, other decompressor");
    std::string text(100000, 'a');
    for (size_t i = 0; i < text.size(); i += 7)
        text[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(roundTrip(text, 6), text);
}
