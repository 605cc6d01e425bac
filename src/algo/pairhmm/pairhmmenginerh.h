#ifndef ALGO_PAIRHMM_PAIRHMMENGINERH_H
#define ALGO_PAIRHMM_PAIRHMMENGINERH_H

#include "algo/pairhmm/pairhmmenginematrices.h"

// Read-major scalar engine: matrix row i is read position i, column j
// haplotype column j (backward: row t = L - i, column k = N - j). Only the
// first rows of fx and bx are used, as the running insertion rows.
template <class T>
class EngineRH : public EngineMatrices<T> {
public:
    void initialize(int maxReadLen, int maxHapLen, int scratchBytes) override;
    void setPositionProbs(int readLen, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                          uint8_t gcpQual) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool trace) override;

    T* transitions = nullptr;  // per position: mm, gm, mi, ii, md, dd

    int stride() const { return this->maxHapLen + 1; }
    // The combination of the passes; shared by the vectorised engines.
    double finish(int readLen, int hapLen, const PairHMM::Engine::Split& sp, bool trace);
};

extern template class EngineRH<float>;
extern template class EngineRH<double>;

#endif
