/*
 * Complements bases one at a time through a single table; the two public reversal routines differ
 * in what they leave for an unknown byte.
 */
#include "algo/TNsv/pipeline/sequencetext.h"

#include <cstdio>

namespace tnsv {

namespace {

// The complement of a base letter, or 0 for a byte that is not one.
constexpr char complementOf(char c)
{
    switch (c) {
    case 'A':
        return 'T';
    case 'C':
        return 'G';
    case 'G':
        return 'C';
    case 'T':
        return 'A';
    case 'N':
        return 'N';
    default:
        // Zero can stand for failure because no base letter has that value.
        return 0;
    }
}

void reportUnrecognized(char c)
{
    fprintf(stderr, "unrecognized base %c\n", c);
}

}  // namespace

char complementBase(char c)
{
    const char r = complementOf(c);
    if (r)
        return r;
    reportUnrecognized(c);
    return 'N';
}

std::string reverseComplement(const std::string& s)
{
    // Reversed first, then complemented in place, so an unknown byte simply stays: "AxG" gives
    // "CxT".
    std::string out(s.rbegin(), s.rend());
    for (char& c : out) {
        const char r = complementOf(c);
        if (r)
            c = r;
        else
            reportUnrecognized(c);
    }
    return out;
}

void reverseComplementInto(char* out, const char* in, int len)
{
    // Reads `in` backwards while writing forwards, so a shared buffer would overwrite bases not
    // yet read.
    for (int i = 0; i < len; ++i)
        out[i] = complementBase(in[len - 1 - i]);
}

}  // namespace tnsv
