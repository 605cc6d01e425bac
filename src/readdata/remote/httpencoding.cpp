/*
 * Supplies the text and digest conversions behind HTTP headers and request signing. The functions
 * keep no state and return new strings. Digests come back as raw bytes, which hexLower turns into
 * text, and an OpenSSL failure comes back as an empty string.
 */
#include "readdata/remote/httpencoding.h"

#include <cstdio>

#include <openssl/evp.h>

std::string toLowerCopy(const std::string& s)
{
    // Only ASCII letters change, whatever the locale; UTF-8 bytes pass untouched.
    std::string r(s);
    for (char& c : r)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return r;
}

std::string toUpperCopy(const std::string& s)
{
    std::string r(s);
    for (char& c : r)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return r;
}

std::string trimBlanks(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t");
    // Without this, substr would throw on a text of nothing but blanks.
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

std::string hexLower(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string r;
    r.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would index outside the table. Byte 0xAF gives 10 and 15,
    // hence "af".
    for (unsigned char c : bytes) {
        r.push_back(digits[c >> 4]);
        r.push_back(digits[c & 15]);
    }
    return r;
}

namespace {

// Newlines go between lines and not after the last: "a", "b" gives "a\nb", and a final empty line
// leaves a trailing newline.
std::string joinLines(const std::vector<std::string>& lines)
{
    std::string all;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i)
            all.push_back('\n');
        all += lines[i];
    }
    return all;
}

}  // namespace

std::string sha256Digest(const std::string& s)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr))
        return std::string();
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string sha256Lines(const std::vector<std::string>& lines)
{
    return sha256Digest(joinLines(lines));
}

std::string hmacSha256(const std::string& key, const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    size_t len = 0;
    // Key and data are passed with their lengths, so a raw digest holding zero bytes can serve as
    // the key.
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, sizeof md, &len))
        return std::string();
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines)
{
    return hmacSha256(key, joinLines(lines));
}

std::string intToString(int n)
{
    // The longest value, "-2147483648", needs 12 bytes with its terminator.
    char buf[16];
    snprintf(buf, sizeof buf, "%d", n);
    return buf;
}
