/*
 * Checks base64 encoding and decoding against published vectors, against the system's base64
 * program and against malformed texts. Whole-text decoding goes through one helper that turns a
 * refusal into a marker string, so good and bad texts are compared alike. The last test uses that
 * helper's answer as the reference for a decoder fed the same text in two parts.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/shell.h"
#include "common/scratchdir.h"
#include "common/files.h"

namespace {

// A negative result from base64Decode becomes "<bad>"; otherwise only the first n bytes of the
// buffer are the plain text. The buffer is expected to be as long as the text even after a
// refusal, so its size never tells the decoded length: "Zg==" leaves 4 bytes, of which 1 counts.
std::string decoded(const std::string& text, int* count = nullptr)
{
    std::vector<uint8_t> out;
    int n = base64Decode(text, out);
    if (count)
        *count = n;
    EXPECT_EQ(out.size(), text.size());
    return n < 0 ? "<bad>" : std::string(out.begin(), out.begin() + n);
}

TEST(Base64, KnownTextsBothWays)
{
    // RFC 4648's test vectors.
    const char* const cases[][2] = {{"", ""},
                                    {"f", "Zg=="},
                                    {"fo", "Zm8="},
                                    {"foo", "Zm9v"},
                                    {"foob", "Zm9vYg=="},
                                    {"fooba", "Zm9vYmE="},
                                    {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        std::string plain = c[0];
        EXPECT_EQ(base64Encode(plain.data(), plain.size(), true), c[1]);
        EXPECT_EQ(decoded(c[1]), plain);
    }
}

TEST(Base64, LinesOf64AgreeWithCoreutils)
{
    ScratchDir dir("base64");
    std::string bytes;
    // 37 is odd, so the first 256 steps give every byte value once.
    for (int i = 0; i < 1000; ++i)
        bytes += static_cast<char>(i * 37 % 256);
    // 48 bytes fill one line of 64 characters exactly, so the lengths around 48 and 96 test
    // padding at a line's end and the start of a new line.
    for (size_t length : {0, 1, 47, 48, 49, 95, 96, 97, 1000}) {
        std::string part = bytes.substr(0, length);
        writeWhole(dir.path("in"), part);
        std::string peer = runCommand("base64 -w 64 " + shellQuote(dir.path("in")));
        EXPECT_EQ(base64Encode(part.data(), part.size(), false), peer) << length << " bytes";
        EXPECT_EQ(decoded(peer), part) << length << " bytes";
    }
}

TEST(Base64, BadTextsAreRefused)
{
    // Line breaks anywhere when the text holds one; none without.
    EXPECT_EQ(decoded("Zm\n9v\r\nYg==\n"), "foob");
    EXPECT_EQ(decoded("\n"), "");
    // A carriage return alone does not count as a line break.
    EXPECT_EQ(decoded("Zm9v\rYg=="), "<bad>");
    const char* const bad[] = {"Zm9",      "Zm9vY",     "Z===",         "=m9v", "Zm=v",
                               "Zg==Zg==", "Zm9v Yg==", "Zm9v\x80Yg==", "Zg=\n"};
    for (const char* text : bad)
        EXPECT_EQ(decoded(text), "<bad>") << text;
}

TEST(Base64, DecodingInPartsAgreesWithTheWholeText)
{
    // Good and bad texts cut at every place: the decoder handed the parts
    // gives the whole text's bytes, or refuses where the whole is refused.
    std::string bytes;
    for (int i = 0; i < 100; ++i)
        bytes += static_cast<char>(i * 91 % 256);
    // 100 and 52 bytes leave one over a multiple of three and end in "==", while 98 leave two and
    // end in "=".
    std::vector<std::string> texts = {base64Encode(bytes.data(), 100, false),
                                      base64Encode(bytes.data(), 98, false),
                                      base64Encode(bytes.data(), 52, false),
                                      "Zm\n9v\r\nYg==\n",
                                      "Zm9v\nYg=\n",
                                      "Zg==\nZg==\n",
                                      "Zm9v\nY!9v\n",
                                      "Zm9vYmFy\n"};
    for (const std::string& text : texts) {
        int whole = 0;
        const std::string expected = decoded(text, &whole);
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            std::vector<uint8_t> out(text.size() + 3);
            // One decoder takes both parts, since a cut may fall inside a group of four
            // characters.
            Base64Decoder decoder(true);
            uint8_t* end = decoder.decode(text.data(), cut, out.data());
            // A null end is a refusal and must not be passed on as the place to write.
            if (end)
                end = decoder.decode(text.data() + cut, text.size() - cut, end);
            const std::string got =
                end && decoder.complete() ? std::string(out.begin(), out.begin() + (end - out.data())) : "<bad>";
            EXPECT_EQ(got, expected) << text << " cut at " << cut;
        }
    }
}

}  // namespace
