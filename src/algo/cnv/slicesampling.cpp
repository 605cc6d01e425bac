#include "algo/cnv/slicesampling.h"

#include <cstdint>
#include <cstring>

namespace {

std::vector<double> buildExponentialTable()
{
    const double ln2 = 0.6931471805599453;
    std::vector<double> q;
    double factorial = 1, sum = 0;
    for (int k = 1; k <= 19; ++k) {
        factorial *= k;
        sum += std::pow(ln2, k) / factorial;
        q.push_back(sum);
        if (!(sum < 1))
            break;
    }
    return q;
}

}  // namespace

const std::vector<double>& exponentialTable()
{
    static const std::vector<double> table = buildExponentialTable();
    return table;
}

namespace {

// a after k doublings of u: k additions of q[0], summed in that order so the
// value is the one the loop of additions gives, not k * q[0].
const double* exponentialOffsets()
{
    static const std::vector<double> offsets = [] {
        std::vector<double> a(1, 0.0);
        const double q0 = exponentialTable()[0];
        for (int k = 1; k <= 64; ++k)
            a.push_back(a.back() + q0);
        return a;
    }();
    return offsets.data();
}

}  // namespace

double nextExponential(double mean, JavaUtil::Random& generator)
{
    static const std::vector<double>& q = exponentialTable();
    static const double* offsets = exponentialOffsets();
    double u = generator.nextDouble();
    // A uniform of exactly 0 would double forever: it stands for the
    // smallest one the generator gives, 2^-53.
    if (u == 0)
        u = 1.0 / 9007199254740992.0;
    // Doubling u until it reaches 1/2 only moves its binary exponent: set
    // the exponent to that of [1/2, 1) and count the doublings from the old
    // one, without a loop whose exit the branch predictor cannot guess and
    // without a call to frexp (bench/cnv/tools.sh). u is at least 2^-53,
    // so it is a normal number.
    uint64_t bits;
    std::memcpy(&bits, &u, sizeof bits);
    const int doublings = 1022 - static_cast<int>((bits >> 52) & 0x7ff);
    bits = (bits & ~(uint64_t{0x7ff} << 52)) | (uint64_t{1022} << 52);
    std::memcpy(&u, &bits, sizeof u);
    const double a = offsets[doublings];
    u = 2 * u - 1;
    if (u <= q[0])
        return mean * (a + u);
    double umin = generator.nextDouble();
    size_t i = 0;
    do {
        ++i;
        umin = std::min(umin, generator.nextDouble());
    } while (u > q[i] && i + 1 < q.size());
    return mean * (a + umin * q[0]);
}
