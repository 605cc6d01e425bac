#include "readdata/remote/httpencoding.h"

#include <cstdio>

#include <openssl/bio.h>
#include <openssl/evp.h>

std::string toLowerCopy(const std::string& s)
{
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
    for (unsigned char c : bytes) {
        r.push_back(digits[c >> 4]);
        r.push_back(digits[c & 15]);
    }
    return r;
}

namespace {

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

} // namespace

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
    if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                   reinterpret_cast<const unsigned char*>(data.data()), data.size(), md,
                   sizeof md, &len))
        return std::string();
    return std::string(reinterpret_cast<char*>(md), len);
}

std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines)
{
    return hmacSha256(key, joinLines(lines));
}

std::string intToString(int n)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%d", n);
    return buf;
}

std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks)
{
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return std::string();
    }
    if (noLineBreaks)
        BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    std::string r;
    if (length == 0 || BIO_write(chain, bytes, int(length)) == int(length)) {
        (void)BIO_flush(chain);
        char* data = nullptr;
        long n = BIO_get_mem_data(mem, &data);
        if (n > 0)
            r.assign(data, size_t(n));
    }
    BIO_free_all(chain);
    return r;
}

int base64Decode(const std::string& text, std::vector<uint8_t>& out)
{
    out.assign(text.size(), 0);
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new_mem_buf(text.data(), int(text.size()));
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return -1;
    }
    if (text.find('\n') == std::string::npos)
        BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
    BIO* chain = BIO_push(b64, mem);
    int total = 0;
    while (size_t(total) < out.size()) {
        int n = BIO_read(chain, out.data() + total, int(out.size()) - total);
        if (n <= 0)
            break;
        total += n;
    }
    BIO_free_all(chain);
    return total;
}
