/*
 * Converts bytes to Base64 text and back, using one alphabet and a reverse table derived from it.
 * The size function and the writer follow the same line-break rule, so they must change together.
 * Decoding keeps a partly filled group and the padding flag in the decoder, so a text may be split
 * anywhere between calls.
 */
#include "base/base64.h"

#include <algorithm>

namespace {

const char Base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for the alphabet, 64 for "=", 255 for anything else.
struct Base64Table {
    uint8_t value[256];
    Base64Table()
    {
        for (uint8_t& v : value)
            v = 255;
        for (int i = 0; i < 64; ++i)
            value[static_cast<unsigned char>(Base64Alphabet[i])] = static_cast<uint8_t>(i);
        value[static_cast<unsigned char>('=')] = 64;
    }
};

const Base64Table base64Table;

}  // namespace

size_t base64EncodedSize(size_t length, bool noLineBreaks)
{
    // Rounds up to whole groups: 49 bytes give 17 groups, 68 characters, and two line breaks
    // without noLineBreaks, 70 in all.
    const size_t chars = (length + 2) / 3 * 4;
    return chars + (noLineBreaks ? 0 : (chars + 63) / 64);
}

char* base64EncodeTo(const void* bytes, size_t length, bool noLineBreaks, char* p)
{
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    // Whole groups of three bytes, a line (48 bytes) at a time.
    const size_t whole = length / 3 * 3;
    size_t i = 0;
    while (i < whole) {
        const size_t lineEnd = noLineBreaks ? whole : std::min(whole, i + 48);
        for (; i < lineEnd; i += 3) {
            const uint32_t group =
                static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
            p[0] = Base64Alphabet[group >> 18 & 63];
            p[1] = Base64Alphabet[group >> 12 & 63];
            p[2] = Base64Alphabet[group >> 6 & 63];
            p[3] = Base64Alphabet[group & 63];
            p += 4;
        }
        // A short last line gets its break here only when no tail bytes remain; otherwise the tail
        // below completes the line and ends it.
        if (!noLineBreaks && (i % 48 == 0 || i == length))
            *p++ = '\n';
    }
    if (i < length) {
        uint32_t group = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < length)
            group |= static_cast<uint32_t>(in[i + 1]) << 8;
        p[0] = Base64Alphabet[group >> 18 & 63];
        p[1] = Base64Alphabet[group >> 12 & 63];
        // One leftover byte gives two characters and "==", two give three and "=": the single byte
        // 77 becomes "TQ==".
        p[2] = i + 1 < length ? Base64Alphabet[group >> 6 & 63] : '=';
        p[3] = '=';
        p += 4;
        if (!noLineBreaks)
            *p++ = '\n';
    }
    return p;
}

std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks)
{
    std::string out(base64EncodedSize(length, noLineBreaks), '\0');
    base64EncodeTo(bytes, length, noLineBreaks, &out[0]);
    return out;
}

uint8_t* Base64Decoder::decode(const char* text, size_t size, uint8_t* out)
{
    const unsigned char* c = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = c + size;
    const uint8_t* value = base64Table.value;
    while (c < end) {
        // Whole groups of plain characters, four at a time.
        if (have == 0 && !ended) {
            while (end - c >= 4) {
                const uint32_t a = value[c[0]], b = value[c[1]], d = value[c[2]], e = value[c[3]];
                // Alphabet values stay below 64, so the OR reaches 64 exactly when one of the four
                // is padding or invalid. Nothing is consumed then, and the path below takes the
                // characters singly.
                if ((a | b | d | e) >= 64)
                    break;
                const uint32_t bits = a << 18 | b << 12 | d << 6 | e;
                out[0] = static_cast<uint8_t>(bits >> 16);
                out[1] = static_cast<uint8_t>(bits >> 8);
                out[2] = static_cast<uint8_t>(bits);
                out += 3;
                c += 4;
            }
            if (c == end)
                break;
        }
        const unsigned char ch = *c++;
        // Tested before `ended`, so line breaks may still follow the padding.
        if (lineBreaks && (ch == '\n' || ch == '\r'))
            continue;
        const uint8_t v = value[ch];
        if (v == 255 || ended)
            return nullptr;
        group[have++] = v;
        if (have < 4)
            continue;
        // Cleared before output, so that complete() holds after a padded group too.
        have = 0;
        // "=" may stand only as the last one or two characters of a group.
        if (group[0] == 64 || group[1] == 64 || (group[2] == 64 && group[3] != 64))
            return nullptr;
        *out++ = static_cast<uint8_t>(group[0] << 2 | group[1] >> 4);
        // "TQ==" arrives as 19, 16, 64, 64 and yields the one byte 19 << 2 | 16 >> 4 = 77.
        if (group[2] == 64) {
            ended = true;
            continue;
        }
        *out++ = static_cast<uint8_t>(group[1] << 4 | group[2] >> 2);
        if (group[3] == 64) {
            ended = true;
            continue;
        }
        *out++ = static_cast<uint8_t>(group[2] << 6 | group[3]);
    }
    return out;
}

int base64Decode(const std::string& text, std::vector<uint8_t>& out)
{
    // Decoding writes fewer bytes than it reads characters, so this size suffices; the vector is
    // not shrunk afterwards, and only the returned count marks the valid part.
    out.assign(text.size(), 0);
    if (text.empty())
        return 0;
    Base64Decoder decoder(text.find('\n') != std::string::npos);
    const uint8_t* end = decoder.decode(text.data(), text.size(), out.data());
    if (!end || !decoder.complete())
        return -1;
    return static_cast<int>(end - out.data());
}
