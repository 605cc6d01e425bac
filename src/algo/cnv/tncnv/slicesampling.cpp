#include "algo/cnv/tncnv/slicesampling.h"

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

double exponential_detail::longTail(double mean, double a, double u, double umin, JavaUtil::Random& generator)
{
    static const std::vector<double>& q = exponentialTable();
    size_t i = 1;
    do {
        ++i;
        umin = std::min(umin, generator.nextDouble());
    } while (u > q[i] && i + 1 < q.size());
    return mean * (a + umin * q[0]);
}

// As the doubling loop takes it: 2^-53 doubled 52 times is 1/2, and 2u - 1 = 0
// is at most ln 2, so the deviate is mean times 52 additions of ln 2.
double exponential_detail::zeroUniform(double mean, JavaUtil::Random& generator)
{
    generator.skipDouble();
    return mean * (offsets.a[52] + 0.0);
}
