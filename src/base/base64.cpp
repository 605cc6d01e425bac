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

std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks)
{
    const uint8_t* in = static_cast<const uint8_t*>(bytes);
    const size_t chars = (length + 2) / 3 * 4;
    const size_t breaks = noLineBreaks ? 0 : (chars + 63) / 64;
    std::string out(chars + breaks, '\0');
    char* p = &out[0];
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
        if (!noLineBreaks && (i % 48 == 0 || i == length))
            *p++ = '\n';
    }
    if (i < length) {
        uint32_t group = static_cast<uint32_t>(in[i]) << 16;
        if (i + 1 < length)
            group |= static_cast<uint32_t>(in[i + 1]) << 8;
        p[0] = Base64Alphabet[group >> 18 & 63];
        p[1] = Base64Alphabet[group >> 12 & 63];
        p[2] = i + 1 < length ? Base64Alphabet[group >> 6 & 63] : '=';
        p[3] = '=';
        p += 4;
        if (!noLineBreaks)
            *p++ = '\n';
    }
    return out;
}

int base64Decode(const std::string& text, std::vector<uint8_t>& out)
{
    out.assign(text.size(), 0);
    const bool lineBreaks = text.find('\n') != std::string::npos;
    uint8_t group[4];
    int have = 0;
    size_t written = 0;
    bool ended = false;  // a group with padding was seen
    for (char c : text) {
        if (lineBreaks && (c == '\n' || c == '\r'))
            continue;
        uint8_t v = base64Table.value[static_cast<unsigned char>(c)];
        if (v == 255 || ended)
            return -1;
        group[have++] = v;
        if (have < 4)
            continue;
        have = 0;
        // "=" may stand only as the last one or two characters of a group.
        if (group[0] == 64 || group[1] == 64 || (group[2] == 64 && group[3] != 64))
            return -1;
        out[written++] = static_cast<uint8_t>(group[0] << 2 | group[1] >> 4);
        if (group[2] == 64) {
            ended = true;
            continue;
        }
        out[written++] = static_cast<uint8_t>(group[1] << 4 | group[2] >> 2);
        if (group[3] == 64) {
            ended = true;
            continue;
        }
        out[written++] = static_cast<uint8_t>(group[2] << 6 | group[3]);
    }
    if (have != 0)
        return -1;
    return static_cast<int>(written);
}
