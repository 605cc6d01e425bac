#ifndef ALGO_CNV_SVDMATRIX_H
#define ALGO_CNV_SVDMATRIX_H

// The singular value decomposition A = U S Vt of an m x n column-major
// matrix, its pseudo-inverse and its reduced panel (the leading k columns of
// U scaled by their singular values). The decomposition itself is LAPACK's,
// reached through the copy-number module (cnvnative.h); the pseudo-inverse
// is our own loop, summing over the singular values in increasing order.
// Arrays are owned until moved out (a panel adopts the ones it keeps);
// `release` drops what is left.

#include <memory>

class svdMatrix {
public:
    svdMatrix(int m, int n);
    virtual ~svdMatrix() {}

    // jobU and jobVT 'S' (thin vectors) or 'N' (none). copyInput false lets
    // LAPACK overwrite `a`. False on a bad job letter or a LAPACK failure
    // (its info in `info`). Throws std::runtime_error when the module cannot
    // be loaded.
    bool decompose(double* a, char jobU, char jobVT, bool copyInput);
    // pinv (n x m) = V S^+ Ut. Singular values at or below
    // max(m, n) * epsilon * S[0] count as 0 (their inverse is 0): a rank
    // below min(m, n) gives a finite pseudo-inverse. Needs U and VT.
    bool pseudoInverse();
    // k = min(requested, p) for requested >= 1, else the number of leading
    // singular values above 0.7 times their mean; reduced = U[:, :k] S[:k].
    bool reduce(int requested);
    void release();

    int m, n, p, k = 0;
    int info = 0;                       // LAPACK's of the last decomposition
    std::unique_ptr<double[]> S;        // p values, decreasing
    std::unique_ptr<double[]> U;        // m x p
    std::unique_ptr<double[]> VT;       // p x n
    std::unique_ptr<double[]> pinv;     // n x m
    std::unique_ptr<double[]> reduced;  // m x k
};

#endif
