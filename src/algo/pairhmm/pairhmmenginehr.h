#ifndef ALGO_PAIRHMM_PAIRHMMENGINEHR_H
#define ALGO_PAIRHMM_PAIRHMMENGINEHR_H

#include "algo/pairhmm/pairhmmenginematrices.h"

// Haplotype-major scalar engine: matrix row j is haplotype column j, column i
// read position i (backward: row k is haplotype column N - k); fx[j] is
// X(L, j). The six transitions are arrays indexed by read position.
template <class T>
class EngineHR : public EngineMatrices<T> {
public:
    void initialize(int maxReadLen, int maxHapLen, int scratchBytes) override;
    void setPositionProbs(int readLen, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                          uint8_t gcpQual) override;
    // One call per read instead of one per position.
    void setReadProbs(int readLen, const uint8_t* baseQuals, const uint8_t* insQuals, const uint8_t* delQuals,
                      uint8_t gcpQual) override;
    double compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool trace) override;

    T* matchToMatch = nullptr;
    T* indelToMatch = nullptr;
    T* matchToInsertion = nullptr;
    T* insertionToInsertion = nullptr;
    T* matchToDeletion = nullptr;
    T* deletionToDeletion = nullptr;

    int stride() const { return this->maxReadLen + 1; }

private:
    void setPosition(int readLen, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual, uint8_t gcpQual);

public:
    // The combination of the passes; shared by the vectorised engines.
    double finish(int readLen, int hapLen, const PairHMM::Engine::Split& sp, bool trace);
};

extern template class EngineHR<float>;
extern template class EngineHR<double>;

#endif
