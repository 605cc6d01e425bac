/*
 * Scores a read against haplotypes one read position at a time, running along the haplotype within
 * each row. The border cells do not depend on the read, so initialization writes them once; each
 * read then sets its probabilities and each haplotype calls compute. M and Y keep every row for
 * the final combination, while X keeps a single row that is overwritten as the pass advances.
 */
#include "algo/pairhmm/pairhmmenginerh.h"

#include "algo/pairhmm/pairhmmcells.h"

template <class T>
void EngineRH<T>::initialize(int maxReadLen_, int maxHapLen_, int scratchBytes)
{
    PairHMM::Engine::initialize(maxReadLen_, maxHapLen_, scratchBytes);
    transitions = this->placeMatrices();
    T *fm = this->fm, *fx = this->fx, *fy = this->fy, *bm = this->bm, *bx = this->bx, *by = this->by;
    const std::size_t rows = static_cast<std::size_t>(this->maxReadLen) + 1;
    const std::size_t w = static_cast<std::size_t>(stride());
    const T start = this->startValue();
    // Row 0 is read position 0 going forward and the read's end going backward, whatever the read
    // length, so these start values serve every read.
    for (std::size_t j = 0; j < w; ++j) {
        fm[j] = 0;
        fx[j] = 0;
        fy[j] = start;
        bm[j] = start;
        bx[j] = start;
        by[j] = 0;
    }
    for (std::size_t r = 1; r < rows; ++r) {
        fm[r * w] = fx[r * w] = fy[r * w] = 0;
        bm[r * w] = bx[r * w] = by[r * w] = 0;
    }
}

template <class T>
void EngineRH<T>::setPositionProbs(int, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcpQual)
{
    this->transitionsOf(insQual, delQual, gcpQual, transitions + 6 * i);
    this->setPriors(i, baseQual);
    // Setting position 0 marks a new read; without this, columns computed for the previous read
    // could be kept as a shared prefix.
    if (i == 0)
        this->prevHap = nullptr;
}

template <class T>
double EngineRH<T>::compute(int L, const char* read, int N, const char* hap, bool trace)
{
    const PairHMM::Engine::Split sp = this->splitColumns(N, hap);
    if (L == 0)
        return finish(L, N, sp, trace);
    const int w = stride();
    T *fm = this->fm, *fx = this->fx, *fy = this->fy, *bm = this->bm, *bx = this->bx, *by = this->by;
    const T *pm = this->priorMatch, *px = this->priorMismatch;

    // Forward: rows are read positions; X of column j-1 is produced while
    // column j is formed, so X of the last shared column is rebuilt too.
    for (int i = 1; i <= L; ++i) {
        // The first row takes its previous X from row 0 of fm, which stays all zero; fx cannot
        // serve, as earlier calls have overwritten it.
        const RHRow<T> row = RHRow<T>::forwardAt(transitions, pm, px, read, i);
        row.forward(hap, fm + (i - 1) * w, fy + (i - 1) * w, i == 1 ? fm : fx, fm + i * w, fy + i * w, fx, sp.p + 1,
                    sp.g);
    }

    // Backward: row t holds read position L - t, column k haplotype column N - k.
    for (int t = 1; t <= L; ++t) {
        const int i = L - t;
        const RHRow<T> row = RHRow<T>::backwardAt(transitions, pm, px, read, i);
        const T* bmp = bm + (t - 1) * w;
        // Row 0 of bm still holds the start value that X also begins with, whereas bx has been
        // overwritten by earlier calls.
        const T* bxp = t == 1 ? bm : bx;
        T* bmc = bm + t * w;
        if (sp.s == 0) {
            // Read before bx[0] is replaced, since from the second row on both are the same
            // element.
            const T v = bxp[0];
            bmc[0] = v * row.mi;
            bx[0] = v * row.ii;
        }
        row.backward(hap, N, bmp, bxp, bmc, by + t * w, bx, sp.s + 1, this->bwdCols, i == 0);
    }
    return finish(L, N, sp, trace);
}

// Backward rows count down from the read's end, hence the negative step and the L * w offset: with
// w = 10, L = 5, i = 3 and k = 2 the cell lies at -30 + 2 + 50 = 22, which is row 2, column 2.
template <class T>
double EngineRH<T>::finish(int L, int N, const PairHMM::Engine::Split& sp, bool trace)
{
    const std::ptrdiff_t w = stride();
    return this->combine(L, N, sp, trace, {w, 1, -w, 1, w});
}

template class EngineRH<float>;
template class EngineRH<double>;
