#include "algo/pairhmm/pairhmmenginehr.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "algo/pairhmm/pairhmmtables.h"

template <class T>
const T EngineHR<T>::log10InitialScale = std::log10(static_cast<T>(PairHMM::Engine::kInitialScale));

template <class T>
void EngineHR<T>::initialize(int maxReadLen_, int maxHapLen_, int scratchBytes) {
  PairHMM::Engine::initialize(maxReadLen_, maxHapLen_, scratchBytes);
  T* base = reinterpret_cast<T*>(sizeBuffer(sizeof(T)));
  const std::size_t rows = static_cast<std::size_t>(maxHapLen) + 1;
  const std::size_t w = static_cast<std::size_t>(stride());
  const std::size_t m = rows * w;
  const std::size_t r = static_cast<std::size_t>(maxReadLen);
  fm = base;
  fx = fm + m;
  fy = fx + m;
  bm = fy + m;
  bx = bm + m;
  by = bx + m;
  priorMatch = by + m;
  priorMismatch = priorMatch + r;
  matchToMatch = priorMismatch + r;
  indelToMatch = matchToMatch + r;
  matchToInsertion = indelToMatch + r;
  insertionToInsertion = matchToInsertion + r;
  matchToDeletion = insertionToInsertion + r;
  deletionToDeletion = matchToDeletion + r;
  const T start = static_cast<T>(kInitialScale) / static_cast<T>(maxHapLen > 0 ? maxHapLen : 1);
  for (std::size_t j = 0; j < rows; ++j) {
    fm[j * w] = 0;
    fx[j * w] = 0;
    fy[j * w] = start;
  }
  for (std::size_t i = 1; i < w; ++i) fm[i] = fx[i] = fy[i] = 0;
  fx[0] = 0;  // X(L, 0)
}

template <class T>
void EngineHR<T>::setPositionProbs(int readLen, int i, uint8_t baseQual, uint8_t insQual,
                                   uint8_t delQual, uint8_t gcpQual) {
  const T* err = PairHMMTables<T>::qualToErrorProbTable;
  const int lo = insQual < delQual ? insQual : delQual;
  const int hi = insQual < delQual ? delQual : insQual;
  matchToMatch[i] = PairHMMTables<T>::matchToMatchProbTable[matchToMatchIndex(lo, hi)];
  indelToMatch[i] = T(1) - err[gcpQual];
  matchToInsertion[i] = err[insQual];
  insertionToInsertion[i] = err[gcpQual];
  matchToDeletion[i] = err[delQual];
  deletionToDeletion[i] = err[gcpQual];
  priorMatch[i] = T(1) - err[baseQual];
  priorMismatch[i] = err[baseQual] / T(3);
  const int w = stride();
  if (i == 0) {
    prevHap = nullptr;
    // Backward start column: read position L of every backward column.
    const T start = fy[0];
    for (int k = 0; k <= maxHapLen; ++k) {
      bm[k * w + readLen] = start;
      bx[k * w + readLen] = start;
      by[k * w + readLen] = 0;
    }
  }
  // Backward column 0 has no deletion chain.
  bm[i] = bx[i] = by[i] = 0;
}

template <class T>
double EngineHR<T>::compute(int L, const char* read, int N, const char* hap, bool trace) {
  const Split sp = splitColumns(N, hap);
  if (L == 0) return finish(L, N, sp.g, sp.c, trace);
  const int w = stride();
  const T* mm = matchToMatch;
  const T* gm = indelToMatch;
  const T* mi = matchToInsertion;
  const T* ii = insertionToInsertion;
  const T* md = matchToDeletion;
  const T* dd = deletionToDeletion;

  // Forward: rows are haplotype columns; X of column j-1 runs along the read
  // while column j is formed.
  for (int j = sp.p + 1; j <= sp.g; ++j) {
    const char hb = hap[j - 1];
    const T* mp = fm + (j - 1) * w;
    const T* yp = fy + (j - 1) * w;
    T* mc = fm + j * w;
    T* yc = fy + j * w;
    T x = 0;
    for (int i = 1; i <= L; ++i) {
      const T pi = pairHMMBasesMatch(read[i - 1], hb) ? priorMatch[i - 1] : priorMismatch[i - 1];
      const T a = mp[i - 1];
      mc[i] = pi * (a * mm[i - 1] + (x + yp[i - 1]) * gm[i - 1]);
      x = a * mi[i - 1] + x * ii[i - 1];
      yc[i] = mp[i] * md[i - 1] + yp[i] * dd[i - 1];
    }
    fx[j - 1] = x;
  }

  // Backward column 0 (haplotype column N) depends on the read alone.
  const T start = fy[0];
  if (sp.s == 0) {
    T y = start;
    for (int i = L - 1; i >= 0; --i) {
      bm[i] = y * mi[i];
      y = y * ii[i];
    }
  }
  for (int k = sp.s + 1; k <= bwdCols; ++k) {
    const char hb = hap[N - k];
    const T* bmp = bm + (k - 1) * w;
    const T* byp = by + (k - 1) * w;
    T* bmc = bm + k * w;
    T* byc = by + k * w;
    T y = start;
    for (int i = L - 1; i >= 1; --i) {
      const T pi = pairHMMBasesMatch(read[i], hb) ? priorMatch[i] : priorMismatch[i];
      const T d = pi * bmp[i + 1];
      const T yn = byp[i];
      bmc[i] = (d * mm[i] + y * mi[i]) + yn * md[i - 1];
      byc[i] = d * gm[i] + yn * dd[i - 1];
      y = d * gm[i] + y * ii[i];
    }
    // The first deletion row is the start state, not a chain.
    const T pi = pairHMMBasesMatch(read[0], hb) ? priorMatch[0] : priorMismatch[0];
    const T d = pi * bmp[1];
    bmc[0] = d * mm[0] + y * mi[0];
    byc[0] = d * gm[0];
  }
  return finish(L, N, sp.g, sp.c, trace);
}

template <class T>
double EngineHR<T>::finish(int L, int N, int g, int c, bool trace) const {
  if (L == 0) {
    if (trace) std::fprintf(stderr, "sum = %f\n", 0.0);
    return -std::numeric_limits<double>::infinity();
  }
  const int w = stride();
  double sum = 0;
  for (int j = 1; j <= g; ++j) {
    const T x = fx[j - 1];
    const T m = fm[j * w + L];
    if (trace) {
      std::fprintf(stderr, "fx[%d,%d] = %f\n", L, j - 1, static_cast<double>(x));
      std::fprintf(stderr, "fm[%d,%d] = %f\n", L, j, static_cast<double>(m));
    }
    sum += static_cast<double>(m + x);
  }
  const double startY = static_cast<double>(fy[0]);
  const double startM = static_cast<double>(bm[L]);
  for (int i = L - 1; i >= 1; --i) {
    const int t = L - i;
    const T m = fm[g * w + i], y = fy[g * w + i];
    const T b = bm[c * w + i], d = by[c * w + i];
    sum = (static_cast<double>(d) / startY) * static_cast<double>(y) +
          ((static_cast<double>(b) / startM) * static_cast<double>(m) + sum);
    if (trace) {
      std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, g, static_cast<double>(m), t, c,
                   static_cast<double>(b));
      std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, g, static_cast<double>(y), t, c,
                   static_cast<double>(d));
    }
  }
  for (int k = 1; k <= c; ++k) {
    const T d = by[k * w];
    if (trace) std::fprintf(stderr, "by[%d,%d] = %f\n", L, k, static_cast<double>(d));
    sum += static_cast<double>(d);
  }
  if (trace) std::fprintf(stderr, "sum = %f\n", sum);
  return std::log10(sum / N * maxHapLen) - static_cast<double>(log10InitialScale);
}

template class EngineHR<float>;
template class EngineHR<double>;
