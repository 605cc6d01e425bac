#include "base/md5.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string hex(const uint8_t d[16])
{
    char text[33];
    Md5::hex(d, text);
    return text;
}

// Both ways to the hex digits: of a digest, and of a finished object.
std::string md5Hex(const std::string& text)
{
    uint8_t d[16];
    Md5::digest(text.data(), text.size(), d);
    Md5 m;
    m.update(text.data(), text.size());
    const std::string finished = m.finishHex();
    EXPECT_EQ(finished, hex(d));
    return finished;
}

}  // namespace

// The test suite of RFC 1321 (appendix A.5), and a long input.
TEST(Md5, KnownVectors)
{
    const struct {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(md5Hex(c.text), c.digest) << c.text.size() << " bytes";
}

// Fed in pieces of every size around the 64-byte block and the 56-byte
// padding limit, the digest is the one of the whole buffer; empty pieces,
// even without a buffer (a null pointer), add nothing.
TEST(Md5, PiecesGiveTheWholeDigest)
{
    std::string data;
    for (int i = 0; i < 300; ++i)
        data.push_back(static_cast<char>(i * 37 + 11));
    for (size_t total : {0u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 300u}) {
        uint8_t whole[16];
        Md5::digest(data.data(), total, whole);
        for (size_t piece = 1; piece <= 70; ++piece) {
            Md5 m;
            m.update(nullptr, 0);
            for (size_t at = 0; at < total; at += piece) {
                m.update(data.data() + at, std::min(piece, total - at));
                m.update(nullptr, 0);
            }
            uint8_t d[16];
            m.finish(d);
            ASSERT_EQ(hex(d), hex(whole)) << total << " bytes in pieces of " << piece;
        }
    }
}
