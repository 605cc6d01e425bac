#ifndef BASE_NUMERIC_H
#define BASE_NUMERIC_H

// Shared log10-space arithmetic of the likelihood code: cached log10(n) and
// log10(n!), sums of powers of ten (exact and by the Jacobian-logarithm
// table), binomial terms, normalisation, the pair-HMM's probability tables,
// the Mann-Whitney rank-sum test and the inverse error functions.
// Every routine has a double form and, where it makes sense, a float twin
// with the suffix f over tables of its own.

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

// The fixed tables of one set. The log10 and log10-factorial tables are not
// here: they can grow while other threads read them, so they are reached
// only through log10Cached and log10Factorial, which pair each array with
// its size safely.
template <typename T>
struct NumericTables {
    const T* jacobianTable;   // log10(1 + 10^(-i * 0.0001)), 80001 entries
    const T* matchProbTable;  // triangle m = 0..254, index m(m+1)/2 + k
    const T* phredProbTable;  // 10^(-q/10), q = 0..127
};

const NumericTables<double>& numericTables();
const NumericTables<float>& numericTablesF();

constexpr int kJacobianTableSize = 80001;
constexpr int kMatchProbTableSize = 32640;
constexpr int kPhredProbTableSize = 128;

inline int matchProbIndex(int a, int b)
{
    int hi = a > b ? a : b, lo = a > b ? b : a;
    return hi * (hi + 1) / 2 + lo;
}

void growLog10Tables(int n);
void growLog10TablesF(int n);
// Entries the log10 tables hold now (they only grow).
int log10TableSize();
int log10TableSizeF();

double log10Cached(int n);
float log10Cachedf(int n);
double log10Factorial(int n);
float log10Factorialf(int n);
double log10BinomialCoefficient(int n, int k);
float log10BinomialCoefficientf(int n, int k);
double log10BinomialProbability(int n, int k, double log10p);
float log10BinomialProbabilityf(int n, int k, float log10p);

// The largest and the second largest of `n` values (-inf where there are
// fewer); a value equal to the largest counts as the second. NaN is never
// taken.
inline void topTwo(const double* v, size_t n, double& best, double& second)
{
    best = second = -std::numeric_limits<double>::infinity();
    for (size_t k = 0; k < n; ++k) {
        if (v[k] > best) {
            second = best;
            best = v[k];
        } else if (v[k] > second) {
            second = v[k];
        }
    }
}

double approxSumLog10(double a, double b);
double approxSumLog10(double a, double b, double c);
float approxSumLog10f(float a, float b);
float approxSumLog10f(float a, float b, float c);

double log10SumLog10(const double* first, const double* last);
double log10SumLog10(const std::vector<double>& v, size_t from, size_t to);
double log10SumLog10(const std::vector<double>& v, size_t from = 0);
float log10SumLog10f(const float* first, const float* last);
float log10SumLog10f(const std::vector<float>& v, size_t from, size_t to);
float log10SumLog10f(const std::vector<float>& v, size_t from = 0);

void normalizeFromLog10(double* first, double* last, bool log10Result, bool maxOnly);
void normalizeFromLog10(std::vector<double>& v, bool log10Result = false, bool maxOnly = false);
void normalizeFromLog10f(float* first, float* last, bool log10Result, bool maxOnly);
void normalizeFromLog10f(std::vector<float>& v, bool log10Result = false, bool maxOnly = false);

// groups: distinct values in ascending order, each {count in sample 1,
// count in sample 2}. direction > 0, < 0, or 0 for two-sided.
double rankSumTest(int direction, int n1, int n2, const std::vector<std::pair<int, int>>& groups);

double inverseErf(double x);
double inverseErfc(double y);

enum ChebyshevSeries {
    kSeriesFar = 0,
    kSeriesMiddle = 1,
    kSeriesExtreme = 2,
    kSeriesCentral = 3
};
double chebyshevSeries(ChebyshevSeries series, double d);

// inverseErfc(0.5), computed once at start-up.
extern const double kInverseErfcHalf;

#endif
