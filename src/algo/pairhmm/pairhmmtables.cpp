#include "algo/pairhmm/pairhmmtables.h"

#include <algorithm>
#include <cmath>

namespace {

struct BothTables {
    PairHMMTables<float> f;
    PairHMMTables<double> d;

    BothTables()
    {
        for (int q = 0; q < 128; ++q) {
            d.qualToErrorProbTable[q] = std::pow(10.0, -q / 10.0);
            f.qualToErrorProbTable[q] = std::pow(10.0f, -static_cast<float>(q) / 10.0f);
        }
        // The sum of the two error rates is formed in log space so that the
        // difference of two nearly equal rates is not lost.
        for (int hi = 0; hi <= 254; ++hi) {
            for (int lo = 0; lo <= hi; ++lo) {
                double e = -lo / 10.0;
                if (hi - lo <= 80)
                    e += std::log10(1.0 + std::pow(10.0, -(hi - lo) / 10.0));
                double sum = std::min(1.0, std::pow(10.0, e));
                double v = sum >= 1.0 ? 0.0 : std::pow(10.0, std::log10(std::exp(1.0)) * std::log1p(-sum));
                d.matchToMatchProbTable[matchToMatchIndex(lo, hi)] = v;
                f.matchToMatchProbTable[matchToMatchIndex(lo, hi)] = static_cast<float>(v);
            }
        }
    }
};

// Built by the first caller; a function-local static is initialised once
// even when several threads ask at the same time.
const BothTables& bothTables()
{
    static const BothTables tables;
    return tables;
}

}  // namespace

template <>
const PairHMMTables<float>& PairHMMTables<float>::get()
{
    return bothTables().f;
}

template <>
const PairHMMTables<double>& PairHMMTables<double>::get()
{
    return bothTables().d;
}
