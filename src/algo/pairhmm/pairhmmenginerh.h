#ifndef ALGO_PAIRHMM_PAIRHMMENGINERH_H
#define ALGO_PAIRHMM_PAIRHMMENGINERH_H

#include "algo/pairhmm/pairhmmengine.h"

// Read-major scalar engine: matrix row i is read position i, column j
// haplotype column j (backward: row t = L - i, column k = N - j).
template <class T>
class EngineRH : public PairHMM::Engine {
 public:
  void initialize(int maxReadLen, int maxHapLen, int scratchBytes) override;
  void setPositionProbs(int readLen, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                        uint8_t gcpQual) override;
  double compute(int readLen, const char* readBases, int hapLen, const char* hapBases,
                 bool trace) override;

  T* fm = nullptr;
  T* fx = nullptr;  // first row only: the running insertion row
  T* fy = nullptr;
  T* bm = nullptr;
  T* bx = nullptr;  // first row only: the running backward insertion row
  T* by = nullptr;
  T* transitions = nullptr;  // per position: mm, gm, mi, ii, md, dd
  T* priorMatch = nullptr;
  T* priorMismatch = nullptr;

  int stride() const { return maxHapLen + 1; }
  // Pleft, Pcross and Pstart from the stored matrices, the trace lines and
  // the log10 result; shared by the vectorised engines.
  double finish(int readLen, int hapLen, int g, int c, bool trace) const;

  // log10(2^120) in the class's precision.
  static const T log10InitialScale;
};

extern template class EngineRH<float>;
extern template class EngineRH<double>;

#endif
