/*
 * Builds the table of partial sums once and uses it in the rarer branch of the exponential draw to
 * choose how many uniforms to take.
 */
#include "algo/cnv/slicesampling.h"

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

double exponential_detail::tail(double mean, double a, double u, JavaUtil::Random& generator)
{
    static const std::vector<double>& q = exponentialTable();
    double umin = generator.nextDouble();
    // For u = 0.8, below q[1] of about 0.933, the loop runs once and the smaller of two uniforms
    // is used.
    size_t i = 0;
    do {
        ++i;
        umin = std::min(umin, generator.nextDouble());
    } while (u > q[i] && i + 1 < q.size());
    return mean * (a + umin * q[0]);
}
