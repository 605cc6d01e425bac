// The module tv_cnv.so: the copy-number code's calls into OpenBLAS and
// HDF5 (panelfile.cpp), loaded through cnvNative() (algo/cnv/cnvnative.h).

#include <lapack.h>

#include <algorithm>
#include <vector>

#include "algo/cnv/cnvnative.h"
#include "algo/cnv/lapack/panelfile.h"

extern "C" void openblas_set_num_threads(int);

namespace {

int gesvd(char jobU, char jobVT, int m, int n, double* a, double* s, double* u, double* vt)
{
    lapack_int lm = m, ln = n, lda = std::max(1, m), ldu = std::max(1, m), ldvt = std::max(1, std::min(m, n));
    lapack_int info = 0, query = -1;
    double size = 0;
    LAPACK_dgesvd(&jobU, &jobVT, &lm, &ln, a, &lda, s, u, &ldu, vt, &ldvt, &size, &query, &info);
    if (info != 0)
        return info;
    lapack_int lwork = static_cast<lapack_int>(size);
    std::vector<double> work(static_cast<size_t>(std::max<lapack_int>(lwork, 1)));
    LAPACK_dgesvd(&jobU, &jobVT, &lm, &ln, a, &lda, s, u, &ldu, vt, &ldvt, work.data(), &lwork, &info);
    return info;
}

}  // namespace

namespace {

const CnvNative functions = {gesvd, savePanelFile, loadPanelFile};

}  // namespace

extern "C" __attribute__((visibility("default"))) const CnvNative* tvCnvNative()
{
    // The run's worker pool supplies the parallelism: one OpenBLAS thread.
    openblas_set_num_threads(1);
    return &functions;
}
