#include "algo/pairhmm/pairhmmtables.h"

#include <algorithm>
#include <cmath>

template <class T>
T PairHMMTables<T>::qualToErrorProbTable[128];
template <class T>
T PairHMMTables<T>::matchToMatchProbTable[32640];

template struct PairHMMTables<float>;
template struct PairHMMTables<double>;

namespace {

bool buildTables()
{
    for (int q = 0; q < 128; ++q) {
        PairHMMTables<double>::qualToErrorProbTable[q] = std::pow(10.0, -q / 10.0);
        PairHMMTables<float>::qualToErrorProbTable[q] = std::pow(10.0f, -static_cast<float>(q) / 10.0f);
    }
    // The sum of the two error rates is formed in log space so that the
    // difference of two nearly equal rates is not lost.
    for (int hi = 0; hi <= 254; ++hi) {
        for (int lo = 0; lo <= hi; ++lo) {
            double d = -lo / 10.0;
            if (hi - lo <= 80)
                d += std::log10(1.0 + std::pow(10.0, -(hi - lo) / 10.0));
            double sum = std::min(1.0, std::pow(10.0, d));
            double v = sum >= 1.0 ? 0.0 : std::pow(10.0, std::log10(std::exp(1.0)) * std::log1p(-sum));
            PairHMMTables<double>::matchToMatchProbTable[matchToMatchIndex(lo, hi)] = v;
            PairHMMTables<float>::matchToMatchProbTable[matchToMatchIndex(lo, hi)] = static_cast<float>(v);
        }
    }
    return true;
}

const bool tablesBuilt = buildTables();

}  // namespace
