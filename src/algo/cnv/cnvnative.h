#ifndef ALGO_CNV_CNVNATIVE_H
#define ALGO_CNV_CNVNATIVE_H

// The copy-number code's calls into native libraries. They live in the
// module tv_cnv.so beside the driver (src/algo/cnv/lapack), the only part
// that links OpenBLAS (LAPACK) and HDF5: a program linked with OpenBLAS
// starts its threads when loaded, so the driver maps the module only when a
// panel of normals is first built or loaded, and a run without one never
// does.

#include <string>

class PanelOfNormals;

struct CnvNative {
    // LAPACK's singular value decomposition (dgesvd) of the m x n
    // column-major `a` (overwritten), U m x min(m, n) and Vt min(m, n) x n
    // (jobs 'S' or 'N'; a null array for 'N'), with its own workspace.
    // LAPACK's info: 0 on success.
    int (*gesvd)(char jobU, char jobVT, int m, int n, double* a, double* s, double* u, double* vt);
    // The panel file (HDF5): writes `panel` at `path`, replacing what is
    // there; reads the panel at `path` into `panel`. Both throw
    // std::invalid_argument or std::runtime_error with the panel file's
    // texts.
    void (*savePanel)(const PanelOfNormals& panel, const std::string& path);
    void (*loadPanel)(PanelOfNormals& panel, const std::string& path);
};

// The module's functions, loading it on the first call (any thread; one
// load). Throws std::runtime_error "Failed to load the copy-number module
// PATH: REASON" when it cannot be loaded.
const CnvNative& cnvNative();

#endif
