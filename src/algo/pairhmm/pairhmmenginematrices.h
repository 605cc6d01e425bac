#ifndef ALGO_PAIRHMM_PAIRHMMENGINEMATRICES_H
#define ALGO_PAIRHMM_PAIRHMMENGINEMATRICES_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algo/pairhmm/pairhmmengine.h"
#include "algo/pairhmm/pairhmmtables.h"

// What the read-major and haplotype-major scalar engines share: the six
// matrices and the priors in one block, the probabilities of a read
// position, and the combination of the forward and backward passes. The two
// orientations differ only in where a cell lies, which a Layout tells.
template <class T>
class EngineMatrices : public PairHMM::Engine {
public:
    T* fm = nullptr;
    T* fx = nullptr;
    T* fy = nullptr;
    T* bm = nullptr;
    T* bx = nullptr;
    T* by = nullptr;
    T* priorMatch = nullptr;
    T* priorMismatch = nullptr;

    // log10(2^120) in the class's precision.
    static const T log10InitialScale;

protected:
    // Forward cell (i, j) of fm and fy lies at i * fi + j * fj; backward cell
    // (i, backward column k) of bm and by at i * bi + k * bk + L * bl.
    struct Layout {
        std::ptrdiff_t fi, fj, bi, bk, bl;
    };

    // Sizes the block for matrices of (R+1)(H+1) elements, points the six
    // matrices and the two prior arrays into it, and returns the first
    // element after them, where the transitions go.
    T* placeMatrices();
    // S / H: the start value of every haplotype column.
    T startValue() const;
    // The priors of position i, and its transitions in the order
    // matchToMatch, indelToMatch, matchToInsertion, insertionToInsertion,
    // matchToDeletion, deletionToDeletion.
    void setPriors(int i, uint8_t baseQual);
    void transitionsOf(uint8_t insQual, uint8_t delQual, uint8_t gcpQual, T* out) const;
    // Pleft, Pcross and Pstart from the stored matrices, the trace lines and
    // the log10 result.
    double combine(int readLen, int hapLen, const PairHMM::Engine::Split& sp, bool trace, const Layout& at);

private:
    // Pleft's running sum after each haplotype column: the columns of the
    // shared prefix are the previous haplotype's, so their sum is too, and
    // only the new columns are added on.
    std::vector<double> leftSums;
    // Pcross's two products per read position, formed before the serial sum
    // so that their divisions run side by side.
    std::vector<double> crossY, crossM;

    // Taken once per engine: the per-position calls above read through it.
    const PairHMMTables<T>* tables = &PairHMMTables<T>::get();
};

extern template class EngineMatrices<float>;
extern template class EngineMatrices<double>;

#endif
