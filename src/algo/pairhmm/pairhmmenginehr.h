#ifndef ALGO_PAIRHMM_PAIRHMMENGINEHR_H
#define ALGO_PAIRHMM_PAIRHMMENGINEHR_H

#include "algo/pairhmm/pairhmmengine.h"

// Haplotype-major scalar engine: matrix row j is haplotype column j, column i
// read position i (backward: row k is haplotype column N - k).
template <class T>
class EngineHR : public PairHMM::Engine {
 public:
  void initialize(int maxReadLen, int maxHapLen, int scratchBytes) override;
  void setPositionProbs(int readLen, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                        uint8_t gcpQual) override;
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                 bool trace) override;

  T* fm = nullptr;
  T* fx = nullptr;  // fx[j] = X(L, j)
  T* fy = nullptr;
  T* bm = nullptr;
  T* bx = nullptr;
  T* by = nullptr;
  T* matchToMatch = nullptr;
  T* indelToMatch = nullptr;
  T* matchToInsertion = nullptr;
  T* insertionToInsertion = nullptr;
  T* matchToDeletion = nullptr;
  T* deletionToDeletion = nullptr;
  T* priorMatch = nullptr;
  T* priorMismatch = nullptr;

  int stride() const { return maxReadLen + 1; }
  double finish(int readLen, int hapLen, int g, int c, bool trace) const;

  static const T log10InitialScale;
};

extern template class EngineHR<float>;
extern template class EngineHR<double>;

#endif
