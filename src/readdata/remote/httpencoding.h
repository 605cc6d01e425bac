#ifndef READDATA_HTTPENCODING_H
#define READDATA_HTTPENCODING_H

// Encoding, digest and string helpers shared by the HTTP client, its proxy
// openers and AWS request signing. Digests go through OpenSSL's EVP layer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

std::string toLowerCopy(const std::string& s);
std::string toUpperCopy(const std::string& s);
// Without leading and trailing spaces and tabs.
std::string trimBlanks(const std::string& s);
// Two lower-case hexadecimal digits per byte.
std::string hexLower(const std::string& bytes);
// Raw 32-byte digests.
std::string sha256Digest(const std::string& s);
std::string sha256Lines(const std::vector<std::string>& lines);
std::string hmacSha256(const std::string& key, const std::string& data);
std::string hmacSha256Lines(const std::string& key, const std::vector<std::string>& lines);
std::string intToString(int n);

// RFC 4648 Base64 with "=" padding. With line breaks a line feed ends every
// 64 characters and the last, shorter line.
std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks);
// Sizes `out` to the text's length and returns the decoded count (0 or
// negative on bad input); only the first count bytes are meaningful.
int base64Decode(const std::string& text, std::vector<uint8_t>& out);

#endif
