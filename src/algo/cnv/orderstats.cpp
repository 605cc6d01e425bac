#include "algo/cnv/orderstats.h"

#include <cmath>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

namespace {

// The pivot generator of this thread: the C library's `random` rule from
// seed 1, as `rand` starts, in a state of its own.
class PivotRandom {
public:
    PivotRandom()
    {
        memset(&data, 0, sizeof(data));
        initstate_r(1, state, sizeof(state), &data);
    }
    int32_t next()
    {
        int32_t r = 0;
        random_r(&data, &r);
        return r;
    }

private:
    char state[128];
    random_data data;
};

thread_local PivotRandom pivotRandom;

bool holdsNaN(const double* a, int left, int end)
{
    for (int i = left; i < end; ++i)
        if (std::isnan(a[i]))
            return true;
    return false;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Runs `select` on the caller's array or on a copy of its first n values.
template <class Select>
double onArray(double* a, int n, bool inPlace, Select select)
{
    if (inPlace || n <= 0)
        return select(a);
    std::vector<double> copy(a, a + n);
    return select(copy.data());
}

// After selecting position k the k smallest values stand in front of it,
// so the (k-1)-th smallest is their largest: no second selection.
double largestOf(const double* a, int k)
{
    double m = a[0];
    for (int i = 1; i < k; ++i)
        m = std::max(m, a[i]);
    return m;
}

double medianInPlace(double* a, int n)
{
    if (n % 2 == 1)
        return selectKth(a, 0, n, (n - 1) / 2);
    double hi = selectKth(a, 0, n, n / 2);
    if (std::isnan(hi))
        return hi;
    return (hi + largestOf(a, n / 2)) * 0.5;
}

double percentileInPlace(double* a, int n, double p)
{
    if (std::isnan(p))
        return kNaN;
    if (p <= 0)
        return selectKth(a, 0, n, 0);
    double pos = p >= 100 ? n : (n + 1.0) * p / 100;
    int d = static_cast<int>(std::floor(pos));
    if (d <= 0)
        return selectKth(a, 0, n, 0);
    if (d < n) {
        double hi = selectKth(a, 0, n, d);
        if (std::isnan(hi))
            return hi;
        double lo = largestOf(a, d);
        return lo + (pos - d) * (hi - lo);
    }
    return selectKth(a, 0, n, n - 1);
}

}  // namespace

int partitionArray(double* a, int left, int right, int pivotIndex)
{
    if (pivotIndex > right || pivotIndex < left)
        throw std::invalid_argument("Failed to perform array partition.");
    double pivot = a[pivotIndex];
    if (std::isnan(pivot))
        return pivotIndex;
    if (left >= right)
        return right;
    int i = left, j = right;
    for (;;) {
        while (pivot > a[i])
            ++i;
        while (a[j] > pivot)
            --j;
        if (!(a[i] == a[j])) {
            if (i >= j)
                return j;
            std::swap(a[i], a[j]);
            continue;
        }
        // Both equal the pivot: step over runs of it from both ends, each
        // move passing one more copy of the pivot value.
        if (i >= j)
            return j;
        --j;
        if (j <= i)
            return j;
        while (a[i] == a[j]) {
            ++i;
            if (j <= i)
                return j;
            if (!(a[i] == a[j]))
                break;
            --j;
            if (j <= i)
                return j;
        }
    }
}

double selectKth(double* a, int left, int end, int k)
{
    // A k outside the stretch has no answer (the narrowing below could
    // otherwise end on the stretch's last value).
    if (k < left || k >= end)
        throw std::invalid_argument("Failed to perform array partition.");
    if (holdsNaN(a, left, end))
        return kNaN;
    int right = end - 1;
    for (;;) {
        if (right == left)
            return a[right];
        // A uniform index of left..right, from a draw made single precision;
        // the rounding of the draw to 1 is kept inside the stretch.
        float u = static_cast<float>(pivotRandom.next()) / 2147483648.0f;
        int pivotIndex = left + static_cast<int>(std::floor(static_cast<float>(right + 1 - left) * u));
        if (pivotIndex > right && right >= left)
            pivotIndex = right;
        int p = partitionArray(a, left, right, pivotIndex);
        if (p == k)
            return a[p];
        if (p > k)
            right = p - 1;
        else
            left = p + 1;
    }
}

double medianOf(double* a, int n, bool inPlace)
{
    return onArray(a, n, inPlace, [n](double* w) { return medianInPlace(w, n); });
}

double medianOfCopy(const double* a, int n)
{
    return medianOf(const_cast<double*>(a), n, false);
}

double medianOfVector(const std::vector<double>& v, int n)
{
    return medianOfCopy(v.data(), n);
}

double percentileOf(double* a, int n, bool inPlace, double p)
{
    return onArray(a, n, inPlace, [n, p](double* w) { return percentileInPlace(w, n, p); });
}

double percentileOfVector(const std::vector<double>& v, int n, double p)
{
    return percentileOf(const_cast<double*>(v.data()), n, false, p);
}

double standardDeviation(const double* a, int n)
{
    if (n <= 0)
        return 0;
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
        sum += a[i];
    double mean = sum / n;
    double squares = 0.0;
    for (int i = 0; i < n; ++i)
        squares += (a[i] - mean) * (a[i] - mean);
    return std::sqrt(squares / (n - 1));
}
