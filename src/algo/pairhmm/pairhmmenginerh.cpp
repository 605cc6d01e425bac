#include "algo/pairhmm/pairhmmenginerh.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "algo/pairhmm/pairhmmtables.h"

template <class T>
const T EngineRH<T>::log10InitialScale = std::log10(static_cast<T>(PairHMM::Engine::kInitialScale));

template <class T>
void EngineRH<T>::initialize(int maxReadLen_, int maxHapLen_, int scratchBytes) {
  PairHMM::Engine::initialize(maxReadLen_, maxHapLen_, scratchBytes);
  T* base = reinterpret_cast<T*>(sizeBuffer(sizeof(T)));
  const std::size_t rows = static_cast<std::size_t>(maxReadLen) + 1;
  const std::size_t w = static_cast<std::size_t>(stride());
  const std::size_t m = rows * w;
  fm = base;
  fx = fm + m;
  fy = fx + m;
  bm = fy + m;
  bx = bm + m;
  by = bx + m;
  priorMatch = by + m;
  priorMismatch = priorMatch + maxReadLen;
  transitions = priorMismatch + maxReadLen;
  const T start = static_cast<T>(kInitialScale) / static_cast<T>(maxHapLen > 0 ? maxHapLen : 1);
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
void EngineRH<T>::setPositionProbs(int, int i, uint8_t baseQual, uint8_t insQual, uint8_t delQual,
                                   uint8_t gcpQual) {
  const T* err = PairHMMTables<T>::qualToErrorProbTable;
  const int lo = insQual < delQual ? insQual : delQual;
  const int hi = insQual < delQual ? delQual : insQual;
  T* tr = transitions + 6 * i;
  tr[0] = PairHMMTables<T>::matchToMatchProbTable[matchToMatchIndex(lo, hi)];
  tr[1] = T(1) - err[gcpQual];
  tr[2] = err[insQual];
  tr[3] = err[gcpQual];
  tr[4] = err[delQual];
  tr[5] = err[gcpQual];
  priorMatch[i] = T(1) - err[baseQual];
  priorMismatch[i] = err[baseQual] / T(3);
  if (i == 0) prevHap = nullptr;
}

template <class T>
double EngineRH<T>::compute(int L, const char* read, int N, const char* hap, bool trace) {
  const Split sp = splitColumns(N, hap);
  if (L == 0) return finish(L, N, sp.g, sp.c, trace);
  const int w = stride();

  // Forward: rows are read positions; X of column j-1 is produced while
  // column j is formed, so X of the last shared column is rebuilt too.
  for (int i = 1; i <= L; ++i) {
    const T* tr = transitions + 6 * (i - 1);
    const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3], md = tr[4], dd = tr[5];
    const T pm = priorMatch[i - 1], px = priorMismatch[i - 1];
    const char rb = read[i - 1];
    const T* mp = fm + (i - 1) * w;
    const T* yp = fy + (i - 1) * w;
    const T* xp = i == 1 ? fm : fx;
    T* mc = fm + i * w;
    T* yc = fy + i * w;
    for (int j = sp.p + 1; j <= sp.g; ++j) {
      const T pi = pairHMMBasesMatch(rb, hap[j - 1]) ? pm : px;
      const T a = mp[j - 1];
      const T x = xp[j - 1];
      mc[j] = pi * (a * mm + (x + yp[j - 1]) * gm);
      fx[j - 1] = a * mi + x * ii;
      yc[j] = mc[j - 1] * md + yc[j - 1] * dd;
    }
  }

  // Backward: row t holds read position L - t, column k haplotype column N - k.
  const bool columnZero = sp.s == 0;
  for (int t = 1; t <= L; ++t) {
    const int i = L - t;
    const T* tr = transitions + 6 * i;
    const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3];
    const T pm = priorMatch[i], px = priorMismatch[i];
    const char rb = read[i];
    const T* bmp = bm + (t - 1) * w;
    const T* bxp = t == 1 ? bm : bx;
    T* bmc = bm + t * w;
    T* byc = by + t * w;
    if (columnZero) {
      const T v = bxp[0];
      bmc[0] = v * mi;
      bx[0] = v * ii;
    }
    if (i >= 1) {
      const T md = transitions[6 * (i - 1) + 4], dd = transitions[6 * (i - 1) + 5];
      for (int k = sp.s + 1; k <= bwdCols; ++k) {
        const T pi = pairHMMBasesMatch(rb, hap[N - k]) ? pm : px;
        const T d = pi * bmp[k - 1];
        const T v = bxp[k];
        const T yn = byc[k - 1];
        bmc[k] = (d * mm + v * mi) + yn * md;
        byc[k] = d * gm + yn * dd;
        bx[k] = d * gm + v * ii;
      }
    } else {
      // The first deletion row is the start state, not a chain.
      for (int k = sp.s + 1; k <= bwdCols; ++k) {
        const T pi = pairHMMBasesMatch(rb, hap[N - k]) ? pm : px;
        const T d = pi * bmp[k - 1];
        const T v = bxp[k];
        bmc[k] = d * mm + v * mi;
        byc[k] = d * gm;
        bx[k] = d * gm + v * ii;
      }
    }
  }
  return finish(L, N, sp.g, sp.c, trace);
}

template <class T>
double EngineRH<T>::finish(int L, int N, int g, int c, bool trace) const {
  if (L == 0) {
    // An empty read has no path that ends.
    if (trace) std::fprintf(stderr, "sum = %f\n", 0.0);
    return -std::numeric_limits<double>::infinity();
  }
  const int w = stride();
  double sum = 0;
  const T* ml = fm + L * w;
  for (int j = 1; j <= g; ++j) {
    const T x = fx[j - 1];
    const T m = ml[j];
    if (trace) {
      std::fprintf(stderr, "fx[%d,%d] = %f\n", L, j - 1, static_cast<double>(x));
      std::fprintf(stderr, "fm[%d,%d] = %f\n", L, j, static_cast<double>(m));
    }
    sum += static_cast<double>(m + x);
  }
  const double startY = static_cast<double>(fy[0]);
  const double startM = static_cast<double>(bm[0]);
  for (int i = L - 1; i >= 1; --i) {
    const int t = L - i;
    const T m = fm[i * w + g], y = fy[i * w + g];
    const T b = bm[t * w + c], d = by[t * w + c];
    sum = (static_cast<double>(d) / startY) * static_cast<double>(y) +
          ((static_cast<double>(b) / startM) * static_cast<double>(m) + sum);
    if (trace) {
      std::fprintf(stderr, "fm[%d,%d] = %f\tbm[%d,%d] = %f\n", i, g, static_cast<double>(m), t, c,
                   static_cast<double>(b));
      std::fprintf(stderr, "fy[%d,%d] = %f\tby[%d,%d] = %f\n", i, g, static_cast<double>(y), t, c,
                   static_cast<double>(d));
    }
  }
  const T* b0 = by + L * w;
  for (int k = 1; k <= c; ++k) {
    if (trace) std::fprintf(stderr, "by[%d,%d] = %f\n", L, k, static_cast<double>(b0[k]));
    sum += static_cast<double>(b0[k]);
  }
  if (trace) std::fprintf(stderr, "sum = %f\n", sum);
  return std::log10(sum / N * maxHapLen) - static_cast<double>(log10InitialScale);
}

template class EngineRH<float>;
template class EngineRH<double>;
