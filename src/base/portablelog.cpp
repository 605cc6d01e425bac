/*
 * Computes the natural logarithm from the bits of a double with basic arithmetic in a fixed order.
 * portable::log first settles special inputs, then writes x as 2^k * (1 + f) with 1 + f near 1,
 * and adds k * ln 2 to an approximation of log(1 + f). The word helpers give it the exponent and
 * top mantissa bits as integers, which also choose the branch.
 */
#include "base/portablelog.h"

#include <cstdint>
#include <cstring>
#include <limits>

// The compiler must not contract a*b+c into one fused operation here: the
// point of this routine is the same rounding everywhere.
#pragma GCC optimize("fp-contract=off")

namespace {

// ln 2 is split in two: the high part ends in enough zero bits that its product with k is exact,
// and the low part restores the rest.
const double ln2Hi = 6.93147180369123816490e-01;  // 0x3fe62e42 fee00000
const double ln2Lo = 1.90821492927058770002e-10;  // 0x3dea39ef 35793c76
const double two54 = 1.80143985094819840000e+16;  // 0x43500000 00000000
const double lg1 = 6.666666666666735130e-01;      // 0x3FE55555 55555593
const double lg2 = 3.999999999940941908e-01;      // 0x3FD99999 9997FA04
const double lg3 = 2.857142874366239149e-01;      // 0x3FD24924 94229359
const double lg4 = 2.222219843214978396e-01;      // 0x3FCC71C5 1D8E78AF
const double lg5 = 1.818357216161805012e-01;      // 0x3FC74664 96CB03DE
const double lg6 = 1.531383769920937332e-01;      // 0x3FC39A09 D078C69F
const double lg7 = 1.479819860511658591e-01;      // 0x3FC2F112 DF3E5244

int32_t highWord(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return static_cast<int32_t>(bits >> 32);
}

uint32_t lowWord(double x)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    return static_cast<uint32_t>(bits);
}

double withHighWord(double x, int32_t high)
{
    uint64_t bits;
    memcpy(&bits, &x, sizeof bits);
    bits = (static_cast<uint64_t>(static_cast<uint32_t>(high)) << 32) | (bits & 0xffffffffULL);
    memcpy(&x, &bits, sizeof bits);
    return x;
}

}  // namespace

double portable::log(double x)
{
    int32_t hx = highWord(x);
    const uint32_t lx = lowWord(x);
    int k = 0;
    if (hx < 0x00100000) {  // below 2^-1022: zero, negative or subnormal
        if (((hx & 0x7fffffff) | static_cast<int32_t>(lx)) == 0)
            return -std::numeric_limits<double>::infinity();
        if (hx < 0)
            return std::numeric_limits<double>::quiet_NaN();
        // Scaling by 2^54 makes a subnormal normal, so its exponent field can be used; k takes the
        // 54 back.
        k -= 54;
        x *= two54;
        hx = highWord(x);
    }
    if (hx >= 0x7ff00000)
        return x + x;
    k += (hx >> 20) - 1023;
    hx &= 0x000fffff;
    int32_t i = (hx + 0x95f64) & 0x100000;
    // For x = 3, k is 1 and the mantissa is 1.5, above sqrt(2), so x becomes 0.75 and k becomes 2.
    x = withHighWord(x, hx | (i ^ 0x3ff00000));  // x or x/2, in [sqrt(2)/2, sqrt(2)]
    k += i >> 20;
    const double f = x - 1.0;
    if ((0x000fffff & (2 + hx)) < 3) {  // |f| < 2^-20
        if (f == 0.0) {
            if (k == 0)
                return 0.0;
            const double dk = k;
            return dk * ln2Hi + dk * ln2Lo;
        }
        // So close to 1, the series f - f^2/2 + f^3/3 suffices.
        const double r = f * f * (0.5 - 0.33333333333333333 * f);
        if (k == 0)
            return f - r;
        const double dk = k;
        return dk * ln2Hi - ((r - dk * ln2Lo) - f);
    }
    // With this s, 1 + f equals (1 + s) / (1 - s), whose logarithm needs only odd powers of s.
    const double s = f / (2.0 + f);
    const double dk = k;
    const double z = s * s;
    i = hx - 0x6147a;
    const double w = z * z;
    const int32_t j = 0x6b851 - hx;
    const double t1 = w * (lg2 + w * (lg4 + w * lg6));
    const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
    i |= j;
    const double r = t2 + t1;
    // Positive only if neither difference is negative, so hx lies between the two bounds. Both
    // branches are algebraically equal but round differently.
    if (i > 0) {
        const double hfsq = 0.5 * f * f;
        if (k == 0)
            return f - (hfsq - s * (hfsq + r));
        return dk * ln2Hi - ((hfsq - (s * (hfsq + r) + dk * ln2Lo)) - f);
    }
    if (k == 0)
        return f - s * (f - r);
    return dk * ln2Hi - ((s * (f - r) - dk * ln2Lo) - f);
}
