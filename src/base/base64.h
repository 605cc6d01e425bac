#ifndef BASE_BASE64_H
#define BASE_BASE64_H

// RFC 4648 Base64 with "=" padding, for HTTP Basic credentials (the remote
// module) and the text layer of model files (the machine-learning filter).
// Our own code, so neither needs a cryptographic library for it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The Base64 text of the bytes. Without noLineBreaks a "\n" ends every 64
// characters and also the last, shorter line (nothing for no bytes).
std::string base64Encode(const void* bytes, size_t length, bool noLineBreaks);

// Sizes `out` to the text's length and decodes into its start; returns the
// decoded count, or -1 when the text is not Base64 (a character outside the
// alphabet, "=" other than as the padding of the last group, or a last group
// cut short). Line breaks ("\n", "\r\n") are allowed only when the text holds
// a "\n", anywhere between characters.
int base64Decode(const std::string& text, std::vector<uint8_t>& out);

#endif
