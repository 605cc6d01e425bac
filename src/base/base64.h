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

// The same text written to `out`, which has room for base64EncodedSize
// characters; returns the end of what was written. For callers that put
// the text after something of their own without copying it again.
size_t base64EncodedSize(size_t length, bool noLineBreaks);
char* base64EncodeTo(const void* bytes, size_t length, bool noLineBreaks, char* out);

// Sizes `out` to the text's length and decodes into its start; returns the
// decoded count, or -1 when the text is not Base64 (a character outside the
// alphabet, "=" other than as the padding of the last group, or a last group
// cut short). Line breaks ("\n", "\r\n") are allowed only when the text holds
// a "\n", anywhere between characters.
int base64Decode(const std::string& text, std::vector<uint8_t>& out);

// base64Decode's rules over text handed over in parts (say the lines of a
// file, without the ones it skips), decoded straight to the caller's
// buffer: at most 3 bytes per 4 characters given.
class Base64Decoder {
public:
    explicit Base64Decoder(bool lineBreaks) : lineBreaks(lineBreaks) {}
    // Decodes text[0, size) to `out`; returns the end of the bytes written,
    // or nullptr when the text is not Base64.
    uint8_t* decode(const char* text, size_t size, uint8_t* out);
    // True when no group was left cut short.
    bool complete() const { return have == 0; }

private:
    bool lineBreaks;
    bool ended = false;  // a group with padding was seen
    int have = 0;
    uint8_t group[4] = {0, 0, 0, 0};
};

#endif
