#ifndef READDATA_HTTPENCODING_H
#define READDATA_HTTPENCODING_H

// Encoding, digest and string helpers shared by the HTTP client, its proxy
// openers and AWS request signing. Digests go through OpenSSL's EVP layer.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/base64.h"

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

// Base64 (base64Encode, base64Decode) is base/base64.h.

#endif
