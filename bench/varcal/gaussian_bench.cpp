// The component density of the recalibration models, the inner loop of
// every E step and scoring pass: ours (a difference on the stack, the
// inverse through row pointers) beside the same density written with
// uBLAS temporaries, at D = 4, 6 and 8, with the heap allocations per call
// counted.

#include <benchmark/benchmark.h>

#include <atomic>
#include <boost/numeric/ublas/matrix.hpp>
#include <boost/numeric/ublas/vector.hpp>
#include <cstdlib>
#include <new>
#include <vector>

#include "algo/varcal/multivariategaussian.h"
#include "base/javarandom.h"

namespace {

// Constant-initialised, so it is ready before any static initialiser in the program can call
// operator new.
std::atomic<long> allocations{0};

}  // namespace

// Replaces the global operator for the whole program; the default new[] forwards here, so array
// allocations are counted too.
void* operator new(size_t n)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like exhaustion here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(n ? n : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

// The sized form must also reach free, since the memory came from malloc.
void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}

namespace {

namespace ublas = boost::numeric::ublas;

// One model in two forms: g, and its mean and inverse copied into uBLAS containers, so both
// versions compute from the same numbers.
struct Setup {
    explicit Setup(int d) : g(d), points(1024, std::vector<double>(static_cast<size_t>(d)))
    {
        JavaUtil::Random rng(3);
        g.randomizeMean(rng);
        g.randomizeSigma(rng);
        g.precompute();
        // The points follow the model in the same seeded sequence, so each benchmark of a given D
        // sees the same input.
        for (auto& p : points)
            for (double& v : p)
                v = rng.nextGaussian();
        mu.resize(static_cast<size_t>(d));
        inv.resize(static_cast<size_t>(d), static_cast<size_t>(d));
        for (int i = 0; i < d; ++i) {
            mu(static_cast<size_t>(i)) = g.mu[static_cast<size_t>(i)];
            for (int j = 0; j < d; ++j)
                inv(static_cast<size_t>(i), static_cast<size_t>(j)) = g.sigmaInverse(i, j);
        }
    }
    MultivariateGaussian g;
    std::vector<std::vector<double>> points;
    ublas::vector<double> mu;
    ublas::matrix<double> inv;
};

// The density as a straightforward uBLAS transcription would write it.
double ublasLog10(const Setup& s, const std::vector<double>& x)
{
    // The vectors v, r and y each own heap storage, which is the cost allocs/call makes visible.
    ublas::vector<double> v(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        v(i) = x[i];
    ublas::vector<double> r = v - s.mu;
    ublas::vector<double> y = ublas::prod(s.inv, r);
    // The factor is half of log10(e), turning the exponent -q/2 into base 10: q = 2 subtracts
    // about 0.4343.
    return s.g.cachedDenomLog10 - 0.21714724095162588 * ublas::inner_prod(y, r);
}

double ublasDistance(const Setup& s, const std::vector<double>& x)
{
    ublas::vector<double> v(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        v(i) = x[i];
    ublas::vector<double> r = s.mu - v;
    return ublas::inner_prod(r, r);
}

template <class F>
void run(benchmark::State& state, F f)
{
    Setup s(static_cast<int>(state.range(0)));
    size_t k = 0;
    double sum = 0;
    // Read after Setup is built, so the model and its 1024 points do not count as allocations of
    // f.
    const long before = allocations.load();
    long calls = 0;
    for (auto _ : state) {
        sum += f(s, s.points[k]);
        // The mask wraps 1023 to 0 and relies on Setup making exactly 1024 points.
        k = (k + 1) & 1023;
        ++calls;
    }
    // Keeps the sum, and with it the calls, from being optimised away.
    benchmark::DoNotOptimize(sum);
    state.counters["allocs/call"] = static_cast<double>(allocations.load() - before) / static_cast<double>(calls);
}

void BM_evaluateLog10(benchmark::State& state)
{
    run(state, [](const Setup& s, const std::vector<double>& x) { return s.g.evaluateLog10(x.data()); });
}

void BM_evaluateLog10_ublas(benchmark::State& state)
{
    run(state, ublasLog10);
}

void BM_squaredDistance(benchmark::State& state)
{
    run(state, [](const Setup& s, const std::vector<double>& x) { return s.g.squaredDistance(x.data()); });
}

void BM_squaredDistance_ublas(benchmark::State& state)
{
    run(state, ublasDistance);
}

// Each Arg is the dimension D that run() reads through state.range(0).
BENCHMARK(BM_evaluateLog10)->Arg(4)->Arg(6)->Arg(8);
BENCHMARK(BM_evaluateLog10_ublas)->Arg(4)->Arg(6)->Arg(8);
BENCHMARK(BM_squaredDistance)->Arg(4)->Arg(6)->Arg(8);
BENCHMARK(BM_squaredDistance_ublas)->Arg(4)->Arg(6)->Arg(8);

}  // namespace

BENCHMARK_MAIN();
