// The panel steps on an exome-sized synthetic panel, timed: the
// decomposition (LAPACK through the module), our pseudo-inverse, and the two
// products of tangent normalisation. bench/cnv/panel.sh runs numpy on the
// same shapes in the same run, one thread each.
//
//   cnv_panel_bench TARGETS SAMPLES K

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <time.h>

#include "algo/cnv/panelofnormals.h"
#include "algo/cnv/svdmatrix.h"
#include "algo/cnv/tangent.h"

namespace {

double since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The process's processor seconds (one thread here): on a shared machine
// the wall clock also counts the time spent waiting for a processor.
double cpuSeconds()
{
    timespec t;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: cnv_panel_bench TARGETS SAMPLES K\n");
        return 1;
    }
    int m = atoi(argv[1]), n = atoi(argv[2]), k = atoi(argv[3]);
    std::mt19937 rng(3);
    std::normal_distribution<double> g(0, 0.3);
    std::unique_ptr<double[]> a(new double[static_cast<size_t>(m) * n]);
    for (size_t e = 0; e < static_cast<size_t>(m) * n; ++e)
        a[e] = g(rng);
    svdMatrix svd(m, n);
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpuSeconds();
    if (!svd.decompose(a.get(), 'S', 'S', false))
        return 2;
    double decompose = since(t0), decomposeCpu = cpuSeconds() - c0;
    t0 = std::chrono::steady_clock::now();
    c0 = cpuSeconds();
    svd.pseudoInverse();
    double pinv = since(t0), pinvCpu = cpuSeconds() - c0;
    svd.reduce(k);
    ColumnMajorMatrix reduced(m, k, std::move(svd.reduced));
    // A k x m stand-in for the reduced panel's pseudo-inverse.
    ColumnMajorMatrix reducedPinv(k, m);
    for (size_t e = 0; e < static_cast<size_t>(m) * k; ++e)
        reducedPinv.data()[e] = g(rng);
    TargetWeightMatrix proj(m, n);
    for (int i = 0; i < m; ++i)
        for (int j = 0; j < n; ++j)
            proj.row(i)[j] = g(rng);
    RowMajorMatrix beta(k, n), tn(m, n);
    t0 = std::chrono::steady_clock::now();
    c0 = cpuSeconds();
    reducedPinv.multiply(proj, beta);
    double product1 = since(t0), product1Cpu = cpuSeconds() - c0;
    t0 = std::chrono::steady_clock::now();
    c0 = cpuSeconds();
    reduced.multiply(beta, tn);
    double product2 = since(t0), product2Cpu = cpuSeconds() - c0;
    printf("ours decompose %.3f s (cpu %.3f s)\nours pseudoInverse %.3f s (cpu %.3f s)\n"
           "ours betaHats %.3f s (cpu %.3f s)\nours projection %.3f s (cpu %.3f s)\n",
           decompose, decomposeCpu, pinv, pinvCpu, product1, product1Cpu, product2, product2Cpu);
    printf("check S0 %g pinv0 %g beta0 %g tn0 %g\n", svd.S[0], svd.pinv[0], beta.get(0, 0), tn.get(0, 0));
    return 0;
}
