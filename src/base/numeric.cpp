/*
 * Serves log10-space arithmetic from precomputed tables, together with the rank-sum statistic and
 * the inverse error functions. Two lazily built table sets, one in double and one in float, hold
 * the fixed tables and a growing pair for log10(n) and log10(n!). Lookups read the growing pair
 * through atomics without locking and compute the value directly when n is past the end. The sum
 * and normalisation routines factor out the largest term before leaving log space. The rank-sum
 * test turns its exact p-value into a z-score through inverseErfc, which, like inverseErf, picks
 * one of four Chebyshev series by the size of its argument.
 */
#include "base/numeric.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Turns a natural logarithm into a base-10 one by multiplication.
constexpr double kLog10e = 0.4342944819032518;

// One precision's tables. `view` points into the object's own arrays, so the object must stay at
// one address for as long as those pointers are used.
template <typename T>
struct TableSet {
    NumericTables<T> view;
    // Serialises growers only; lookups never take it.
    std::mutex growMutex;
    std::atomic<const T*> log10{nullptr};
    std::atomic<const T*> fact{nullptr};
    std::atomic<int> size{0};
    // Every array ever published, current and replaced.
    std::vector<std::unique_ptr<T[]>> arrays;
    T jacobian[kJacobianTableSize];
    T matchProb[kMatchProbTableSize];
    T phredProb[kPhredProbTableSize];

    TableSet();
    void grow(int n);
};

// Computes 1 - (10^(-k/10) + 10^(-m/10)) for k <= m, adding the two error probabilities in log
// space. For m = 20 and k = 10 the sum y is 0.11 and the entry 0.89. Past a gap of 80 the smaller
// term is under 1e-8 of the larger and is dropped.
double matchProbEntry(int m, int k)
{
    double s = m - k <= 80 ? -0.1 * k + std::log10(1 + std::pow(10.0, -0.1 * (m - k))) : -0.1 * k;
    double y = std::pow(10.0, s);
    // log1p(-y) times log10(e) is log10(1 - y), accurate for small y. When y reaches 1, as it does
    // for k = 0, the argument becomes -1, log1p gives -inf and the entry is 0.
    return std::pow(10.0, kLog10e * std::log1p(y < 1 ? -y : -1.0));
}

template <typename T>
TableSet<T>::TableSet()
{
    for (int i = 0; i < kJacobianTableSize; ++i) {
        // The float set is computed with float functions rather than rounded from double results,
        // so its entries can differ in the last digit from the rounded double ones.
        if (sizeof(T) == sizeof(float))
            jacobian[i] = static_cast<T>(log10f(1.0f + powf(10.0f, -static_cast<float>(i * 0.0001))));
        else
            jacobian[i] = static_cast<T>(std::log10(1.0 + std::pow(10.0, -i * 0.0001)));
    }
    // Row m starts at m(m+1)/2, so m = 20, k = 10 lands at 210 + 10 = 220. The 255 rows fill
    // exactly 255 * 256 / 2 = 32640 entries, and matchProbIndex must use the same layout.
    for (int m = 0; m < 255; ++m)
        for (int k = 0; k <= m; ++k)
            matchProb[m * (m + 1) / 2 + k] = static_cast<T>(matchProbEntry(m, k));
    for (int q = 0; q < kPhredProbTableSize; ++q)
        phredProb[q] = sizeof(T) == sizeof(float) ? static_cast<T>(powf(10.0f, -q / 10.0f))
                                                  : static_cast<T>(std::pow(10.0, -q / 10.0));
    view.jacobianTable = jacobian;
    view.matchProbTable = matchProb;
    view.phredProbTable = phredProb;
    // The first growth covers n = 0..200; it also means that lookups find arrays in place once
    // construction ends.
    grow(201);
}

// New arrays are published after they are filled, pointers first and the
// size last: a reader loads the size, then the pointer, so any size it sees
// comes with an array at least that long. Old arrays are kept (in `arrays`,
// never freed) because lookups on other threads may still read them.
template <typename T>
void TableSet<T>::grow(int n)
{
    std::lock_guard<std::mutex> lock(growMutex);
    // Read under the lock, so a thread that waited while another grew the tables far enough
    // returns without allocating.
    int s = size.load(std::memory_order_acquire);
    if (s >= n)
        return;
    T* l = new T[n];
    T* f = new T[n];
    arrays.emplace_back(l);
    arrays.emplace_back(f);
    // The old entries are copied and the factorial sum goes on from the last of them, so an
    // entry's value does not depend on how many steps the table grew in.
    if (s > 0) {
        std::copy(log10.load(), log10.load() + s, l);
        std::copy(fact.load(), fact.load() + s, f);
    }
    int i = s;
    if (s == 0) {
        // log10(0) is -inf, while log10(0!) is 0. The factorial entry is set apart because adding
        // l[0] to the running sum would make all later entries -inf.
        l[0] = -std::numeric_limits<T>::infinity();
        f[0] = 0;
        i = 1;
    }
    for (; i < n; ++i) {
        l[i] = static_cast<T>(std::log10(static_cast<double>(i)));
        f[i] = f[i - 1] + l[i];
    }
    log10.store(l, std::memory_order_release);
    fact.store(f, std::memory_order_release);
    size.store(n, std::memory_order_release);
}

// Built on first use, with the language guarding against concurrent construction. The set is never
// deleted, so its tables stay readable while static objects are destroyed at exit.
TableSet<double>& doubles()
{
    static TableSet<double>* t = new TableSet<double>();
    return *t;
}

TableSet<float>& floats()
{
    static TableSet<float>* t = new TableSet<float>();
    return *t;
}

template <typename T>
T cachedLog10(TableSet<T>& t, int n)
{
    if (n < 0)
        return std::numeric_limits<T>::quiet_NaN();
    // The size must be loaded before the pointer: a pointer loaded first could be an older,
    // shorter array than the size allows for.
    if (n < t.size.load(std::memory_order_acquire))
        return t.log10.load(std::memory_order_acquire)[n];
    return static_cast<T>(std::log10(static_cast<double>(n)));
}

template <typename T>
T cachedLog10Factorial(TableSet<T>& t, int n)
{
    if (n < 0)
        return std::numeric_limits<T>::quiet_NaN();
    if (n < t.size.load(std::memory_order_acquire))
        return t.fact.load(std::memory_order_acquire)[n];
    int sign;
    // lgamma_r(n + 1) is the natural log of n!. Unlike lgamma, it returns the sign through its
    // argument instead of a shared global, so threads do not collide. Adding 1.0 keeps the sum in
    // double, where the largest int cannot overflow.
    return static_cast<T>(lgamma_r(n + 1.0, &sign) * kLog10e);
}

// Takes the factorial lookup as a parameter so both precisions share the formula. For n = 5, k = 2
// it is log10(120) - log10(2) - log10(6) = 1, the log of 10.
template <typename T, typename F>
T binomialCoefficient(int n, int k, F factorial)
{
    if (n < 0 || k < 0 || n < k)
        return std::numeric_limits<T>::quiet_NaN();
    return factorial(n) - factorial(k) - factorial(n - k);
}

// Subtracts the maximum m before raising to powers of ten, so that very negative values do not all
// underflow to zero. For {-1, -1}, m is -1, s is 2 and the result is 0.301 - 1 = -0.699. An empty
// range gives -inf, the log of a zero sum.
template <typename T>
T sumLog10Range(const T* first, const T* last)
{
    if (first == last)
        return -std::numeric_limits<T>::infinity();
    T m = *std::max_element(first, last);
    // With a maximum of -inf the differences below would be -inf minus -inf, which is NaN.
    if (m < -std::numeric_limits<T>::max())
        return m;
    double s = 0;
    for (const T* p = first; p != last; ++p)
        s += std::pow(10.0, static_cast<double>(*p - m));
    return static_cast<T>(std::log10(s)) + m;
}

// Rescales in place. `maxOnly` takes precedence over `log10Result`: it shifts the values so the
// largest is 0 and leaves them in log10. Otherwise they are divided by their sum: {-1, -1} has a
// total of -0.699 and becomes {0.5, 0.5}, or {-0.301, -0.301} with `log10Result`.
template <typename T>
void normalizeRange(T* first, T* last, bool log10Result, bool maxOnly)
{
    if (first == last)
        return;
    T m = *std::max_element(first, last);
    if (maxOnly) {
        for (T* p = first; p != last; ++p)
            *p -= m;
        return;
    }
    double s = 0;
    for (T* p = first; p != last; ++p)
        s += std::pow(10.0, static_cast<double>(*p - m));
    T total = static_cast<T>(std::log10(s)) + m;
    for (T* p = first; p != last; ++p)
        *p = log10Result ? *p - total : static_cast<T>(std::pow(10.0, static_cast<double>(*p - total)));
}

// Chebyshev coefficients of the inverse error function: far, middle,
// extreme and central series, in that order (positions 0..37, 38..64,
// 65..90, 91..129).
const double kSeriesCoefficients[130] = {
    0.95667970902049249,     -0.023107004309064906,   -0.0043742360975084086,  -0.00057650342265118555,
    -1.0961022307092346e-05, 2.5108547024644305e-05,  1.0562336067947759e-05,  2.7544123300306409e-06,
    4.3248449832833806e-07,  -2.0530336655208857e-08, -4.3891536665431755e-08, -1.7684009508088201e-08,
    -3.9912890280463431e-09, -1.8693241245591961e-10, 2.7292273967460915e-10,  1.3281721315655039e-10,
    3.1834248448229139e-11,  1.6700607751930078e-12,  -2.0364649611530725e-12, -9.6484681279596834e-13,
    -2.1956727781227543e-13, -9.5689813009938789e-15, 1.370325722356455e-14,   6.2538505420972707e-15,
    1.4584615270645892e-15,  1.0781239974315073e-16,  -7.0922997942681775e-17, -3.9141177057482599e-17,
    -1.116592042109243e-17,  -1.5770361435025829e-18, 2.8531532995684879e-19,  2.7166667980110141e-19,
    9.57774830209823e-20,    1.7683942192748847e-20,  -9.8213281182448886e-22, -2.0459941738506344e-21,
    -8.0162039811598841e-22, -1.6312104445498034e-22, 0.91215880341755373,     -0.016266281867663695,
    0.00043355647294944548,  0.00021443857007445922,  2.6257510757648119e-06,  -3.0210910501037976e-06,
    -1.2406061836757172e-08, 6.2406609299991748e-08,  -5.401247900957863e-10,  -1.4232078975315909e-09,
    3.438402819553024e-11,   3.358487039001506e-11,   -1.4584288516514106e-12, -8.1021742588294905e-13,
    5.253240858800602e-14,   1.9711540860766889e-14,  -1.749433382085999e-15,  -4.8005966196093842e-16,
    5.5730300050378978e-17,  1.1632606468006643e-17,  -1.7262497125779907e-18, -2.7849697066635845e-19,
    5.2449277403257949e-20,  6.5273365340749929e-21,  -1.570655398446113e-21,  -1.4772163422369694e-22,
    4.6481048533806846e-23,  0.98857506406618934,     0.010857705184599479,    -0.0017511651027627953,
    2.1196993206563317e-05,  1.566487140424351e-05,   -5.1904168691031229e-07, -3.7135789742671783e-08,
    1.2174308662357452e-09,  -1.7681155266134248e-10, -1.1937218255614454e-11, 3.8025053583150812e-13,
    -6.60188322347682e-14,   -8.7917055154277703e-15, -3.5068693154460237e-16, -6.972214830913978e-17,
    -1.0956792785959172e-17, -1.1536377704878642e-18, -1.3262233450588095e-19, -2.6392726012013855e-20,
    5.3506111936509106e-22,  -2.2599778169959018e-21, 9.5610705389248264e-22,  -5.2410740417010376e-22,
    2.4970930444907846e-22,  -1.1501507329743425e-22, 4.9053182647979858e-23,  0.99288537661894083,
    0.12046751614310448,     0.016078199342099943,    0.0026867044371623157,   0.00049963473023572626,
    9.8898218599120441e-05,  2.0391812763994434e-05,  4.3272716177354219e-06,  9.3808141285934063e-07,
    2.0673472086834273e-07,  4.615969910543001e-08,   1.0416679702714622e-08,  2.371500999592122e-09,
    5.4392840684713901e-10,  1.2554898640979871e-10,  2.9138180366320151e-11,  6.7949421808797183e-12,
    1.5912343331469283e-12,  3.7402505852454034e-13,  8.8208776242087013e-14,  2.0865089772451069e-14,
    4.9488041038658226e-15,  1.1766394739746984e-15,  2.8038557245651504e-16,  6.6950663841815175e-17,
    1.6016549539167284e-17,  3.838258273050621e-18,   9.2128514924602492e-19,  2.2146148490767167e-19,
    5.3309118790756996e-20,  1.2848825299098699e-20,  3.1006118769508786e-21,  7.4906646817455907e-22,
    1.8115579267342976e-22,  4.3854649850684029e-23,  1.0626387023165314e-23,  2.5771475441033722e-24,
    6.2554073844505416e-25,  1.5195508643948852e-25,
};

struct SeriesRange {
    int first;
    int last;  // inclusive
};

SeriesRange seriesRanges[4] = {{0, 37}, {38, 64}, {65, 90}, {91, 129}};

// The tail of each series below double resolution is cut once; all threads
// compute the same ends, so the race is benign.
void trimSeries()
{
    static std::once_flag once;
    std::call_once(once, [] {
        for (SeriesRange& r : seriesRanges)
            for (int i = r.first; i <= r.last; ++i)
                if (std::fabs(kSeriesCoefficients[i]) < 5.551115123125783e-17) {
                    // The first coefficient under the threshold stays as the inclusive end, and
                    // those after it are not summed. The far series, for instance, ends at
                    // position 27 instead of 37.
                    r.last = i;
                    break;
                }
    });
}

// Sums c[k] * T_k(d) by Clenshaw's recurrence, from the highest term down. The lowest coefficient
// is added whole, not halved, in the last step. The series are meant for d in -1..1, and the
// callers' linear maps below bring their arguments there.
double evalSeries(int series, double d)
{
    trimSeries();
    const SeriesRange& r = seriesRanges[series];
    double b1 = 0, b2 = 0;  // b(k+1), b(k+2)
    for (int k = r.last; k > r.first; --k) {
        double b = 2 * d * b1 - b2 + kSeriesCoefficients[k];
        b2 = b1;
        b1 = b;
    }
    return d * b1 - b2 + kSeriesCoefficients[r.first];
}

// For x in 0..0.8: the map sends 0 to -1 and 0.8 to 3.125 * 0.64 - 1 = 1. The factor x in front
// makes the result odd in x.
double centralValue(double x)
{
    return x * evalSeries(kSeriesCentral, 3.125 * x * x - 1);
}

// Here t is sqrt(-ln(1 - x^2)). The map takes t = 1.011 (x = 0.8) to 1 and t = 2.302 (x = 0.9975)
// to -1, so its constants belong to the thresholds used by the callers.
double middleValue(double t)
{
    return t * evalSeries(kSeriesMiddle, -1.5488130423732616 * t + 2.565490123147816);
}

// Continues where the middle series stops: t = 2.302 maps to 1 and t = 5.877, a tail of about
// 5e-16, to -1.
double farValue(double t)
{
    return t * evalSeries(kSeriesFar, -0.5594576313298323 * t + 2.2879157162633574);
}

// Maps through 1/sqrt(t), so that a long stretch of t fits: 5.877 goes to -1 and about 26.27 to 1.
double extremeValue(double t)
{
    return t * evalSeries(kSeriesExtreme, -9.199992358830151 / std::sqrt(t) + 2.7949908201245997);
}

// Mid-p of the exact rank-sum distribution, every arrangement enumerated.
double exactRankSum(int n1, int n2, const std::vector<std::pair<int, int>>& groups)
{
    int N = n1 + n2;
    std::vector<int64_t> rank2;  // doubled mid-ranks, one per value
    int64_t observed = 0;
    int d = 0;
    for (const auto& g : groups) {
        int t = g.first + g.second;
        for (int i = 0; i < t; ++i)
            rank2.push_back(t + 2 * d + 1);
        observed += static_cast<int64_t>(g.first) * (t + 2 * d + 1);
        d += t;
    }
    // Leaves twice the U statistic of sample 1; each enumerated u gets the same shift.
    observed -= static_cast<int64_t>(n1) * (n1 + 1);
    std::vector<int> mask(N, 0);
    std::fill(mask.begin() + n2, mask.end(), 1);  // sorted ascending: first permutation
    int64_t below = 0, equal = 0, total = 0;
    // next_permutation visits each distinct placement of the n1 ones once, at most 48620 of them
    // for the 9 + 9 values the caller allows.
    do {
        int64_t u = 0;
        for (int i = 0; i < N; ++i)
            if (mask[i])
                u += rank2[i];
        u -= static_cast<int64_t>(n1) * (n1 + 1);
        if (u < observed)
            ++below;
        else if (u == observed)
            ++equal;
        ++total;
    } while (std::next_permutation(mask.begin(), mask.end()));
    // This is twice the mid-p, as inverseErfc needs. The observed arrangement is itself
    // enumerated, so `equal` is at least 1 and p lies strictly between 0 and 2. With one value in
    // each sample and the smaller in sample 1, below = 0, equal = 1 and total = 2 give p = 0.5 and
    // a z-score of about -0.674.
    double p = (2.0 * below + equal) / total;
    return -1.4142135623730951 * inverseErfc(p);
}

}  // namespace

const NumericTables<double>& numericTables()
{
    return doubles().view;
}

const NumericTables<float>& numericTablesF()
{
    return floats().view;
}

// Does nothing when the table already holds n entries; the highest index covered is n - 1.
void growLog10Tables(int n)
{
    doubles().grow(n);
}

void growLog10TablesF(int n)
{
    floats().grow(n);
}

int log10TableSize()
{
    return doubles().size.load(std::memory_order_acquire);
}

int log10TableSizeF()
{
    return floats().size.load(std::memory_order_acquire);
}

double log10Cached(int n)
{
    return cachedLog10(doubles(), n);
}

float log10Cachedf(int n)
{
    return cachedLog10(floats(), n);
}

double log10Factorial(int n)
{
    return cachedLog10Factorial(doubles(), n);
}

float log10Factorialf(int n)
{
    return cachedLog10Factorial(floats(), n);
}

double log10BinomialCoefficient(int n, int k)
{
    return binomialCoefficient<double>(n, k, log10Factorial);
}

float log10BinomialCoefficientf(int n, int k)
{
    return binomialCoefficient<float>(n, k, log10Factorialf);
}

double log10BinomialProbability(int n, int k, double log10p)
{
    // Allows a log10p that rounding has pushed a hair above 0; anything larger is no probability.
    if (log10p > 1e-18)
        return std::numeric_limits<double>::quiet_NaN();
    double q = log10p > 0 ? 0 : std::log10(1 - std::pow(10.0, log10p));
    // For n = 2, k = 1 and p = 0.5 this is 0.301 - 0.301 - 0.301 = -0.301, the log of 0.5.
    return log10BinomialCoefficient(n, k) + k * log10p + (n - k) * q;
}

float log10BinomialProbabilityf(int n, int k, float log10p)
{
    if (log10p > 1e-18f)
        return std::numeric_limits<float>::quiet_NaN();
    float q = log10p > 0 ? 0 : log10f(1 - powf(10.0f, log10p));
    return log10BinomialCoefficientf(n, k) + k * log10p + (n - k) * q;
}

double approxSumLog10(double a, double b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::numeric_limits<double>::quiet_NaN();
    double lo = std::min(a, b), hi = std::max(a, b);
    // Infinities leave here because -inf minus -inf is NaN and would pass the test for 8. From a
    // gap of 8 on, the smaller term would add less than 4.4e-9.
    if (lo < -DBL_MAX || hi < -DBL_MAX || hi - lo >= 8)
        return hi;
    // A gap just under 8 rounds to at most 80000, the table's last index. Two equal values use
    // entry 0, so -1 and -1 give -1 + 0.30103 = -0.69897.
    int i = static_cast<int>(std::lround((hi - lo) * 10000));
    return hi + doubles().jacobian[i];
}

double approxSumLog10(double a, double b, double c)
{
    // Each step rounds to the table's grid, so the grouping can change the last digits; b and c
    // are combined first.
    return approxSumLog10(a, approxSumLog10(b, c));
}

float approxSumLog10f(float a, float b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::numeric_limits<float>::quiet_NaN();
    float lo = std::min(a, b), hi = std::max(a, b);
    if (lo < -FLT_MAX || hi < -FLT_MAX || hi - lo >= 8)
        return hi;
    int i = static_cast<int>(std::lround(static_cast<double>(hi - lo) * 10000));
    return hi + floats().jacobian[i];
}

float approxSumLog10f(float a, float b, float c)
{
    return approxSumLog10f(a, approxSumLog10f(b, c));
}

double log10SumLog10(const double* first, const double* last)
{
    return sumLog10Range(first, last);
}

double log10SumLog10(const std::vector<double>& v, size_t from, size_t to)
{
    // The bounds are not checked: `from` <= `to` <= v.size() must hold. Equal bounds give -inf.
    return sumLog10Range(v.data() + from, v.data() + to);
}

double log10SumLog10(const std::vector<double>& v, size_t from)
{
    return sumLog10Range(v.data() + from, v.data() + v.size());
}

float log10SumLog10f(const float* first, const float* last)
{
    return sumLog10Range(first, last);
}

float log10SumLog10f(const std::vector<float>& v, size_t from, size_t to)
{
    return sumLog10Range(v.data() + from, v.data() + to);
}

float log10SumLog10f(const std::vector<float>& v, size_t from)
{
    return sumLog10Range(v.data() + from, v.data() + v.size());
}

void normalizeFromLog10(double* first, double* last, bool log10Result, bool maxOnly)
{
    normalizeRange(first, last, log10Result, maxOnly);
}

void normalizeFromLog10(std::vector<double>& v, bool log10Result, bool maxOnly)
{
    normalizeRange(v.data(), v.data() + v.size(), log10Result, maxOnly);
}

void normalizeFromLog10f(float* first, float* last, bool log10Result, bool maxOnly)
{
    normalizeRange(first, last, log10Result, maxOnly);
}

void normalizeFromLog10f(std::vector<float>& v, bool log10Result, bool maxOnly)
{
    normalizeRange(v.data(), v.data() + v.size(), log10Result, maxOnly);
}

// Returns a z-score, not a p-value. Small samples are enumerated; otherwise the normal
// approximation is used, in which `direction` matters only for the continuity correction.
double rankSumTest(int direction, int n1, int n2, const std::vector<std::pair<int, int>>& groups)
{
    if (n1 == 0 || n2 == 0)
        return std::numeric_limits<double>::quiet_NaN();
    if (n1 <= 9 && n2 <= 9)
        return exactRankSum(n1, n2, groups);
    int64_t N = n1 + n2;
    int64_t u2 = 0, T = 0, d = 0;
    for (const auto& g : groups) {
        int64_t t = g.first + g.second;
        u2 += g.first * (t + 2 * d + 1);
        // Sums t^3 - t over the groups, the tie correction; an untied value adds 0.
        T += t * (t * t - 1);
        d += t;
    }
    u2 -= static_cast<int64_t>(n1) * (n1 + 1);
    int64_t F = N * (N * N - 1);
    // All values tied in one group: the variance below would be 0 and the division undefined.
    if (T == F)
        return 0;
    int64_t n12 = static_cast<int64_t>(n1) * n2;
    // The usual variance n1 * n2 * (N + 1) / 12, times 4 because `u2` is twice U, hence the 3.
    double v = static_cast<double>(n12) * (N + 1) * (1 - static_cast<double>(T) / F) / 3;
    // The correction of one half is 1 on the doubled scale. Two-sided, it pulls towards the mean
    // n12: n1 = n2 = 10 without ties and u2 = 120 give (120 - 100 - 1) / sqrt(700) = 0.718.
    int c = direction != 0 ? (direction > 0 ? 1 : -1) : (u2 > n12 ? 1 : (u2 < n12 ? -1 : 0));
    return static_cast<double>(u2 - n12 - c) / std::sqrt(v);
}

double inverseErf(double x)
{
    double a = std::fabs(x);
    // Arguments at or beyond 1 in size return 0 too, so the logarithm below sees only positive
    // values.
    if (a >= 1 || x == 0)
        return 0;
    double r;
    if (a <= 0.8) {
        r = centralValue(a);
    } else {
        // The product form keeps digits that 1 - a * a would lose when a is close to 1.
        double t = std::sqrt(-std::log((1 - a) * (1 + a)));
        r = a <= 0.9975 ? middleValue(t) : farValue(t);
    }
    return x < 0 ? -r : r;
}

double inverseErfc(double y)
{
    if (y == 1)
        return 0;
    double c = std::fabs(1 - y);
    double r;
    if (c <= 0.8) {
        r = centralValue(c);
    } else {
        // (2 - y) * y equals 1 - c^2 but is formed from y itself, so a tiny y keeps its precision
        // where c would round to 1.
        double t = std::sqrt(-std::log((2 - y) * y));
        // The distance to the nearer end of 0..2 picks the series; 0.0025 here is the same border
        // as 0.9975 in inverseErf.
        double m = std::min(y, 2 - y);
        r = m < 5e-16 ? extremeValue(t) : (m >= 0.0025 ? middleValue(t) : farValue(t));
    }
    return 1 - y < 0 ? -r : r;
}

double chebyshevSeries(ChebyshevSeries series, double d)
{
    return evalSeries(series, d);
}

// Takes the central series, as c is 0.5. Being set at run time, it still reads as 0 in static
// initialisers of other sources that run earlier.
const double kInverseErfcHalf = inverseErfc(0.5);
