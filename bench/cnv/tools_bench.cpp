// TNcnv's sampling tools, timed: exponential deviates per second, slice
// draws of a 500-site allele-fraction-like log density (with the heap
// allocations made per draw counted), and the summary of 10^4 draws.
// bench/cnv/tools.sh times scipy's kernel-density mode of the same draws
// in the same run.
//
//   tools_bench DRAWS_FILE   writes the 10^4 summarised draws to DRAWS_FILE

#include <time.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <vector>

#include "algo/cnv/tncnv/posteriorsummary.h"
#include "algo/cnv/tncnv/slicesampling.h"

namespace {

long allocations = 0;

double seconds(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// This thread's CPU seconds: on a loaded machine wall time counts the
// waits for a core too.
double cpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

void* operator new(size_t size)
{
    ++allocations;
    if (void* p = malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    free(p);
}

void operator delete(void* p, size_t) noexcept
{
    free(p);
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: tools_bench DRAWS_FILE\n");
        return 1;
    }
    JavaUtil::Random g(1);
    const int deviates = 100000000;
    double sink = 0;
    auto t = std::chrono::steady_clock::now();
    const double cpu = cpuSeconds();
    for (int i = 0; i < deviates; ++i)
        sink += nextExponential(1.0, g);
    const double expSeconds = seconds(t), expCpu = cpuSeconds() - cpu;
    printf("nextExponential %.1f M deviates/s, %.1f M per CPU second (mean %.4f)\n", deviates / expSeconds / 1e6,
           deviates / expCpu / 1e6, sink / deviates);

    // Minor-allele counts of 500 sites at fraction 0.3.
    std::vector<double> alt(500), ref(500);
    for (size_t i = 0; i < alt.size(); ++i) {
        const int n = 20 + static_cast<int>(g.nextDouble() * 80);
        int a = 0;
        for (int k = 0; k < n; ++k)
            a += g.nextDouble() < 0.3;
        alt[i] = a;
        ref[i] = n - a;
    }
    auto logDensity = [&](double f) {
        double sum = 0;
        const double lf = std::log(f), lg = std::log(1 - f);
        for (size_t i = 0; i < alt.size(); ++i) {
            const double x = alt[i] * lf + ref[i] * lg, y = ref[i] * lf + alt[i] * lg;
            sum += std::max(x, y) + std::log1p(std::exp(-std::fabs(x - y)));
        }
        return sum;
    };
    const int draws = 10000;
    std::vector<double> chain(draws);
    double x = 0.25;
    const double width = estimateSliceWidth(logDensity, x);
    const long before = allocations;
    t = std::chrono::steady_clock::now();
    for (int i = 0; i < draws; ++i)
        chain[static_cast<size_t>(i)] = x = sliceSample(g, logDensity, 0, 0.5, x, width);
    const double sliceSeconds = seconds(t);
    printf("sliceSample %.2f us per draw, %ld allocations in %d draws\n", sliceSeconds / draws * 1e6,
           allocations - before, draws);

    t = std::chrono::steady_clock::now();
    PosteriorSummary s = summarizePosterior(chain, 0.05);
    printf("summarizePosterior %.4f s (mode %.6f, interval %.6f..%.6f)\n", seconds(t), s.mode, s.lower, s.upper);
    FILE* out = fopen(argv[1], "w");
    if (!out)
        return 1;
    for (double v : chain)
        fprintf(out, "%.17g\n", v);
    return fclose(out) == 0 ? 0 : 1;
}
