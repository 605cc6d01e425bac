#ifndef BASE_PLAINDECIMAL_H
#define BASE_PLAINDECIMAL_H

// A decimal number read in place without strtod where that gives the same
// value: the readers of VCF values (feature expressions, site annotations)
// read millions of them per run, and strtod's general path is several times
// slower than the plain case every caller meets.

#include <cstdint>

inline bool plainDigit(char c)
{
    return static_cast<unsigned char>(c - '0') < 10;
}

// Reads a plain decimal (sign, digits with at most one point, an optional
// exponent) from p, not past end, into value, and returns where it stops;
// nullptr when the text there is none, or its digits make an integer m above
// 2^53, or its power of ten k is more than 22 from zero. Otherwise m and
// 10^|k| are exact doubles, so m * 10^k or m / 10^-k is one correctly
// rounded operation: strtod's value of the same text.
inline const char* readPlainDecimal(const char* p, const char* end, double& value)
{
    static const double powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    bool negative = false;
    if (p < end && (*p == '-' || *p == '+'))
        negative = *p++ == '-';
    uint64_t mantissa = 0;
    int significant = 0, digits = 0, scale = 0;
    bool point = false;
    for (; p < end; ++p) {
        unsigned digit = static_cast<unsigned char>(*p - '0');
        if (digit < 10) {
            ++digits;
            scale -= point;
            // Leading zeros add nothing; past 19 digits m may overflow.
            if (mantissa != 0 || digit != 0) {
                if (++significant > 19)
                    return nullptr;
                mantissa = mantissa * 10 + digit;
            }
        } else if (*p == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0)
        return nullptr;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exponentNegative = false;
        if (p < end && (*p == '-' || *p == '+'))
            exponentNegative = *p++ == '-';
        if (p == end || !plainDigit(*p))
            return nullptr;
        int exponent = 0;
        for (; p < end && plainDigit(*p); ++p) {
            if (exponent > 1000)
                return nullptr;
            exponent = exponent * 10 + (*p - '0');
        }
        scale += exponentNegative ? -exponent : exponent;
    }
    if (mantissa > (uint64_t(1) << 53))
        return nullptr;
    double x = static_cast<double>(mantissa);
    if (mantissa != 0) {
        if (scale < -22 || scale > 22)
            return nullptr;
        x = scale >= 0 ? x * powers[scale] : x / powers[-scale];
    }
    value = negative ? -x : x;
    return p;
}

#endif
