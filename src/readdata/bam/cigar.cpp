/*
 * Fills a letter-to-code table at compile time and prints CIGAR words as text, each as its length
 * followed by its letter.
 */
#include "readdata/bam/cigar.h"

namespace {

struct CigarCodes {
    int8_t v[128];
};

constexpr CigarCodes makeCigarCodes()
{
    CigarCodes t{};
    // Bytes that are no operation letter keep -1; an index must stay within 0 to 127.
    for (int i = 0; i < 128; ++i)
        t.v[i] = -1;
    for (int i = 0; i < 10; ++i)
        t.v[static_cast<int>("MIDNSHP=XB"[i])] = static_cast<int8_t>(i);
    return t;
}

constexpr CigarCodes kCigarCodes = makeCigarCodes();

}  // namespace

const int8_t* const cigarCodeOf = kCigarCodes.v;

std::string cigarToString(const CigarWord* words, size_t count)
{
    std::string text;
    for (size_t k = 0; k < count; ++k) {
        text += std::to_string(cigarLenOf(words[k]));
        text += cigarLetter(cigarOpOf(words[k]));
    }
    return text;
}
