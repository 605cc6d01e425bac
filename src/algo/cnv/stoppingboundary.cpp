#include "algo/cnv/stoppingboundary.h"

#include <algorithm>
#include <boost/math/special_functions/erf.hpp>
#include <cfloat>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

#include "base/numeric.h"

namespace {

// 2 Phi(y), Phi the standard normal distribution function.
double twicePhi(double y)
{
    if (std::isinf(y))
        return y < 0 ? 0 : 2;
    return boost::math::erfc(-y / std::sqrt(2.0));
}

double nu(double x, double tol)
{
    if (x <= 0.01)
        return std::exp(-0.583 * x);
    double lambda = std::log(2.0) - 2 * std::log(x);
    double previous = lambda;
    int k = 1;
    auto addTerms = [&](int terms) {
        for (int t = 0; t < terms; ++t, ++k)
            lambda -= twicePhi(-x * std::sqrt(static_cast<double>(k)) / 2) / k;
    };
    addTerms(2);
    for (int group = 4; std::fabs((lambda - previous) / lambda) > tol; group *= 2) {
        previous = lambda;
        addTerms(group);
    }
    return std::exp(lambda);
}

double integralTerm(double y)
{
    return 8 * y / (1 - 4 * y * y) + 2 * std::log((1 + 2 * y) / (1 - 2 * y));
}

// ln C(x, y) for 0 <= y and x <= the table's top: the most negative double
// when x < y. The log10 factorials are read once into a table of their own
// (the shared ones past their cached range cost a log-gamma each, and the
// table's build asks for millions), and combined exactly as
// log10BinomialCoefficient combines them, so the values are the same.
class LogChoose {
public:
    explicit LogChoose(int top) : log10Factorials(static_cast<size_t>(top) + 1)
    {
        for (int x = 0; x <= top; ++x)
            log10Factorials[static_cast<size_t>(x)] = log10Factorial(x);
    }
    double operator()(int x, int y) const
    {
        if (x < y)
            return -DBL_MAX;
        const double* f = log10Factorials.data();
        return (f[x] - f[y] - f[x - y]) * std::log(10.0);
    }

private:
    std::vector<double> log10Factorials;
};

// P(X <= i) for X hypergeometric: `draws` taken from `population` items
// of which `marked` are marked. Summed from the smallest possible count up
// by the ratio of neighbouring terms: i is at most the number of
// exceedances (about a hundred), so this is a short sum.
double hypergeometricCdf(const LogChoose& logChoose, int i, int population, int marked, int draws)
{
    int low = std::max(0, draws + marked - population), high = std::min(marked, draws);
    if (i < low)
        return 0;
    if (i >= high)
        return 1;
    double term =
        std::exp(logChoose(marked, low) + logChoose(population - marked, draws - low) - logChoose(population, draws));
    double sum = term;
    for (int x = low; x < i; ++x) {
        term *= static_cast<double>(marked - x) * (draws - x) /
                ((x + 1.0) * (static_cast<double>(population) - marked - draws + x + 1));
        sum += term;
    }
    return std::min(1.0, std::max(0.0, sum));
}

int positionOf(const LogChoose& logChoose, int lo, int hi, int j, int nperm, int i, double level)
{
    while (hi - lo >= 2) {
        int mid = (lo + hi) / 2;
        double c = i < j + mid - nperm ? 0 : hypergeometricCdf(logChoose, i, nperm, j, mid);
        if (c <= level)
            hi = mid;
        else
            lo = mid;
    }
    return hi;
}

// positionOf's answer, found near `guess`. The distribution function falls
// as the draws grow, so positionOf finds the smallest position in (lo, hi]
// whose value is at most `level` (hi when there is none, lo + 1 when lo's
// own value already is); any search keeping its bracket finds that one. The
// table's build asks again for nearly the same levels while it closes in on
// each block's, so steps doubling out from the last answer bracket the new
// one in a few evaluations instead of a search over the whole range.
int positionNear(const LogChoose& logChoose, int lo, int hi, int guess, int j, int nperm, int i, double level)
{
    if (hi - lo < 2)
        return hi;
    auto atMost = [&](int mid) {
        return (i < j + mid - nperm ? 0 : hypergeometricCdf(logChoose, i, nperm, j, mid)) <= level;
    };
    int g = std::min(std::max(guess, lo + 1), hi - 1);
    if (atMost(g)) {
        hi = g;
        for (int step = 1; hi - step > lo; step *= 2) {
            if (!atMost(hi - step)) {
                lo = hi - step;
                break;
            }
            hi -= step;
        }
    } else {
        lo = g;
        for (int step = 1; lo + step < hi; step *= 2) {
            if (atMost(lo + step)) {
                hi = lo + step;
                break;
            }
            lo += step;
        }
    }
    return positionOf(logChoose, lo, hi, j, nperm, i, level);
}

// `b` holds the block's positions from the previous level (zeros at first):
// they are the guesses for the new ones.
double exceedanceOf(const LogChoose& logChoose, int nperm, int j, int* b, double level)
{
    int prev = 1;
    for (int i = 0; i < j; ++i) {
        b[i] = positionNear(logChoose, prev, nperm, b[i], j, nperm, i, level);
        prev = b[i] + 1;
    }
    double w = logChoose(nperm, j);
    double p = std::exp(logChoose(nperm - b[0], j) - w);
    if (j > 1)
        p += std::exp(std::log(b[0]) + logChoose(nperm - b[1], j - 1) - w);
    if (j > 2) {
        double a = logChoose(nperm - b[2], j - 2);
        p += std::exp(a + std::log(b[0]) + std::log(b[0] - 1.0) - std::log(2.0) - w) +
             std::exp(a + std::log(b[0]) + std::log(static_cast<double>(b[1] - b[0])) - w);
    }
    for (int i = 3; i < j; ++i) {
        double a = logChoose(nperm - b[i], j - i);
        double p0 = b[i - 3], p1 = b[i - 2], p2 = b[i - 1];
        int q0 = b[i - 3];
        p += std::exp(logChoose(q0, i) + a - w) + std::exp(std::log(p2 - p0) + logChoose(q0, i - 1) + a - w) +
             std::exp(std::log(p1 - p0) + logChoose(q0, i - 2) + std::log(p2 - p1) + a - w) +
             std::exp(std::log(p1 - p0) + std::log(p1 - p0 - 1) - std::log(2.0) + logChoose(q0, i - 2) + a - w);
    }
    return p;
}

}  // namespace

double tailProbability(double b, double delta, int n, int ngrid, double tol)
{
    if (ngrid <= 0)
        return 0;
    double step = (0.5 - delta) / ngrid;
    double c = b / std::sqrt(static_cast<double>(n));
    double sum = 0, low = 0.5, mid = 0.5 + 0.5 * step;
    for (int i = 1; i <= ngrid; ++i) {
        double x = c / std::sqrt(mid * (1 - mid));
        double v = nu(x, tol);
        sum += v * v * (integralTerm(low + step - 0.5) - integralTerm(low - 0.5));
        low += step;
        mid += step;
    }
    return 0.19947114 * b * b * b * std::exp(-b * b / 2) * sum;
}

int boundaryPosition(int lo, int hi, int j, int nperm, int i, double level)
{
    return positionOf(LogChoose(nperm), lo, hi, j, nperm, i, level);
}

double boundaryExceedance(int nperm, int j, int* block, double level)
{
    std::fill(block, block + std::max(j, 0), 0);
    return exceedanceOf(LogChoose(nperm), nperm, j, block, level);
}

namespace {

std::vector<int> buildBoundary(int nperm, double alpha, double eta)
{
    int m = static_cast<int>(std::floor(nperm * alpha)) + 1;
    std::vector<int> table(static_cast<size_t>(m) * (m + 1) / 2, 0);
    table[0] = nperm - static_cast<int>(nperm * eta);
    double e0 = eta;
    LogChoose logChoose(nperm);
    for (int j = 2; j <= m; ++j) {
        int* block = table.data() + static_cast<size_t>(j) * (j - 1) / 2;
        double hi = 1.1 * e0, pHi = exceedanceOf(logChoose, nperm, j, block, hi);
        double lo = 0.25 * e0, pLo = exceedanceOf(logChoose, nperm, j, block, lo);
        while ((hi - lo) / lo > 0.01) {
            e0 = lo + (eta - pLo) * (hi - lo) / (pHi - pLo);
            double p = exceedanceOf(logChoose, nperm, j, block, e0);
            if (eta < p) {
                hi = e0;
                pHi = p;
            } else {
                lo = e0;
                pLo = p;
            }
        }
    }
    return table;
}

}  // namespace

const std::vector<int>& stoppingBoundary(int nperm, double alpha, double eta)
{
    // One table per parameter set; std::map keeps the references handed out
    // valid while others are added.
    static std::mutex lock;
    static std::map<std::tuple<int, double, double>, std::unique_ptr<std::vector<int>>> tables;
    std::lock_guard<std::mutex> hold(lock);
    std::unique_ptr<std::vector<int>>& table = tables[std::make_tuple(nperm, alpha, eta)];
    if (!table)
        table.reset(new std::vector<int>(buildBoundary(nperm, alpha, eta)));
    return *table;
}
