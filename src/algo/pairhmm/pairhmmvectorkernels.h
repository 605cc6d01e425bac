// Kernels of the vectorised pair-HMM engines, written once over a lane type
// V and included by each instruction-set unit, which supplies V. Everything
// here has internal linkage so that no copy compiled for one instruction set
// can stand in for another's.
//
// V provides: T (element), vec, W (lanes), load/store (unaligned), set1, add,
// mul, and prior(pm, px, bases, rowBase, reversed): per lane the match prior
// where the lane's base and the row's base agree or either is 'N', taking the
// W lane bases from bases[0..W) in order, or in reverse order.
#ifndef ALGO_PAIRHMM_PAIRHMMVECTORKERNELS_H
#define ALGO_PAIRHMM_PAIRHMMVECTORKERNELS_H

#include <xmmintrin.h>

#include <cstring>

#include "algo/pairhmm/pairhmmenginehr.h"
#include "algo/pairhmm/pairhmmenginerh.h"

namespace {

inline bool basesMatch(char a, char b) { return a == b || a == 'N' || b == 'N'; }

// A value whose bits are all set: a lane mask in the element type.
template <class T>
inline T allOnes() {
  T v;
  std::memset(&v, 0xff, sizeof v);
  return v;
}

// Flush-to-zero for the kernel's work only: left on, it would change the
// results of whatever the thread runs next.
class FlushToZero {
 public:
  FlushToZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8000); }
  ~FlushToZero() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
};

// Each storage row's serial chain runs through its lanes one value after
// another. W rows are computed together, each a block behind the one before
// it (a wavefront), so that their W chains are independent and run as one
// vector. Every cell keeps its operations and their order.

// Haplotype-major: haplotype columns are the storage rows, read positions
// the lanes.
template <class V>
struct HRKernel {
  typedef typename V::T T;
  typedef typename V::vec vec;
  enum { W = V::W };

  const T *mm, *gm, *mi, *ii, *md, *dd, *pm, *px;
  const char* read;
  int w;

  inline void forwardTail(const T* mp, const T* yp, T* mc, T* yc, char hb, int from, int L,
                          T& x) const {
    T xr = x;
    for (int i = from; i <= L; ++i) {
      const T p = basesMatch(read[i - 1], hb) ? pm[i - 1] : px[i - 1];
      const T a = mp[i - 1];
      mc[i] = p * (a * mm[i - 1] + (xr + yp[i - 1]) * gm[i - 1]);
      xr = a * mi[i - 1] + xr * ii[i - 1];
      yc[i] = mp[i] * md[i - 1] + yp[i] * dd[i - 1];
    }
    x = xr;
  }

  // W rows' blocks at once, row r one block behind row r-1. Their chains
  // run side by side in the lanes of one vector: the chain inputs are
  // transposed so that lane r holds row r's value at each step, and the
  // chain values transposed back to the rows' lanes. run[r] is row r's
  // running value. Rows outside the wave (bit r of active clear, lane r of
  // activeLanes zero) read valid memory but store nothing and keep their
  // running value.
  inline void forwardWave(T* const* col, const char* hb, const int* i0s, unsigned active,
                          const T* activeLanes, T* run) const {
    vec pi[W], a[W], pt[W], iv[W], xin[W];
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
      const int q = i0s[r] - 1;
      pi[r] = V::prior(V::load(pm + q), V::load(px + q), read + q, hb[r], false);
      a[r] = V::load(col[2 * r] + q);
      pt[r] = V::mul(a[r], V::load(mi + q));
      iv[r] = V::load(ii + q);
    }
    V::transpose(pt);
    V::transpose(iv);
    const vec x0 = V::load(run);
    vec x = x0;
#pragma GCC unroll 8
    for (int t = 0; t < W; ++t) {
      xin[t] = x;
      x = V::add(V::mul(x, iv[t]), pt[t]);
    }
    V::store(run, V::select(V::load(activeLanes), x, x0));
    V::transpose(xin);
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
      if (!(active & (1u << r))) continue;
      const int i0 = i0s[r];
      const int q = i0 - 1;
      const T* mp = col[2 * r];
      const T* yp = col[2 * r + 1];
      V::store(col[2 * r + 2] + i0,
               V::mul(pi[r], V::add(V::mul(a[r], V::load(mm + q)),
                                    V::mul(V::add(xin[r], V::load(yp + q)), V::load(gm + q)))));
      V::store(col[2 * r + 3] + i0, V::add(V::mul(V::load(mp + i0), V::load(md + q)),
                                           V::mul(V::load(yp + i0), V::load(dd + q))));
    }
  }

  inline void backwardWave(T* const* col, const char* hb, const int* i0s, unsigned active,
                           const T* activeLanes, T* run) const {
    vec d[W], dg[W], pt[W], iv[W], bxin[W];
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
      const int i0 = i0s[r];
      const vec pi = V::prior(V::load(pm + i0), V::load(px + i0), read + i0, hb[r], false);
      d[r] = V::mul(pi, V::load(col[2 * r] + i0 + 1));
      dg[r] = V::mul(d[r], V::load(gm + i0));
      pt[r] = dg[r];
      iv[r] = V::load(ii + i0);
    }
    V::transpose(pt);
    V::transpose(iv);
    const vec y0 = V::load(run);
    vec y = y0;
#pragma GCC unroll 8
    for (int t = W - 1; t >= 0; --t) {
      bxin[t] = y;
      y = V::add(V::mul(y, iv[t]), pt[t]);
    }
    V::store(run, V::select(V::load(activeLanes), y, y0));
    V::transpose(bxin);
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
      if (!(active & (1u << r))) continue;
      const int i = i0s[r];
      const vec yn = V::load(col[2 * r + 1] + i);
      V::store(col[2 * r + 2] + i,
               V::add(V::add(V::mul(d[r], V::load(mm + i)), V::mul(bxin[r], V::load(mi + i))),
                      V::mul(yn, V::load(md + i - 1))));
      V::store(col[2 * r + 3] + i, V::add(dg[r], V::mul(yn, V::load(dd + i - 1))));
    }
  }

  // Read positions from down to 1 one at a time, then position 0, which has
  // no deletion chain.
  inline void backwardTail(const T* bmp, const T* byp, T* bmc, T* byc, char hb, int from,
                           T& y) const {
    T yr = y;
    for (int i = from; i >= 1; --i) {
      const T p = basesMatch(read[i], hb) ? pm[i] : px[i];
      const T d = p * bmp[i + 1];
      const T yn = byp[i];
      bmc[i] = (d * mm[i] + yr * mi[i]) + yn * md[i - 1];
      byc[i] = d * gm[i] + yn * dd[i - 1];
      yr = d * gm[i] + yr * ii[i];
    }
    const T p = basesMatch(read[0], hb) ? pm[0] : px[0];
    const T d = p * bmp[1];
    bmc[0] = d * mm[0] + yr * mi[0];
    byc[0] = d * gm[0];
    y = yr;
  }
};

template <class V>
double computeHR(EngineHR<typename V::T>* e, int L, const char* read, int N, const char* hap,
                 bool trace) {
  typedef typename V::T T;
  const int W = V::W;
  const int K = V::W;
  const PairHMM::Engine::Split sp = e->splitColumns(N, hap);
  FlushToZero ftz;
  if (L == 0) return e->finish(L, N, sp.g, sp.c, trace);
  HRKernel<V> kern;
  kern.mm = e->matchToMatch;
  kern.gm = e->indelToMatch;
  kern.mi = e->matchToInsertion;
  kern.ii = e->insertionToInsertion;
  kern.md = e->matchToDeletion;
  kern.dd = e->deletionToDeletion;
  kern.pm = e->priorMatch;
  kern.px = e->priorMismatch;
  kern.read = read;
  const int w = kern.w = e->stride();
  alignas(32) T run[V::W];
  alignas(32) T lanes[V::W];
  int i0s[V::W];
  T* col[2 * V::W + 2];
  char hb[V::W];
  const T ones = allOnes<T>();

  // Forward: column j's block b needs column j-1's blocks b-1 and b.
  const int nb = L / W;
  for (int j1 = sp.p + 1; j1 <= sp.g; j1 += K) {
    const int kc = sp.g - j1 + 1 < K ? sp.g - j1 + 1 : K;
    // Matrix rows of columns j1-1 .. j1+K-1; columns past the group stand
    // in with the last real one, which they only read.
    for (int r = 0; r <= K; ++r) {
      const int j = j1 - 1 + (r <= kc ? r : kc);
      col[2 * r] = e->fm + j * w;
      col[2 * r + 1] = e->fy + j * w;
      if (r < K) hb[r] = r < kc ? hap[j1 - 1 + r] : 'N';
      if (r < K) run[r] = 0;
    }
    for (int st = 0; st < nb + kc - 1; ++st) {
      unsigned active = 0;
      for (int r = 0; r < K; ++r) {
        const int b = st - r;
        const bool on = r < kc && b >= 0 && b < nb;
        active |= on ? 1u << r : 0u;
        lanes[r] = on ? ones : T(0);
        i0s[r] = 1 + (b < 0 ? 0 : b >= nb ? nb - 1 : b) * W;
      }
      kern.forwardWave(col, hb, i0s, active, lanes, run);
    }
    for (int r = 0; r < kc; ++r) {
      const int j = j1 + r;
      kern.forwardTail(e->fm + (j - 1) * w, e->fy + (j - 1) * w, e->fm + j * w, e->fy + j * w,
                       hap[j - 1], 1 + nb * W, L, run[r]);
      e->fx[j - 1] = run[r];
    }
  }

  const T start = e->fy[0];
  if (sp.s == 0) {
    T y = start;
    for (int i = L - 1; i >= 0; --i) {
      e->bm[i] = y * kern.mi[i];
      y = y * kern.ii[i];
    }
  }
  // Backward: blocks from the read end down, i0 = L - W(b+1) >= 1; column
  // k's block b needs column k-1's blocks b-1 and b.
  const int nbb = L - 1 >= W ? (L - 1) / W : 0;
  for (int k1 = sp.s + 1; k1 <= e->bwdCols; k1 += K) {
    const int kc = e->bwdCols - k1 + 1 < K ? e->bwdCols - k1 + 1 : K;
    for (int r = 0; r <= K; ++r) {
      const int k = k1 - 1 + (r <= kc ? r : kc);
      col[2 * r] = e->bm + k * w;
      col[2 * r + 1] = e->by + k * w;
      if (r < K) hb[r] = r < kc ? hap[N - k1 - r] : 'N';
      if (r < K) run[r] = start;
    }
    for (int st = 0; st < nbb + kc - 1; ++st) {
      unsigned active = 0;
      for (int r = 0; r < K; ++r) {
        const int b = st - r;
        const bool on = r < kc && b >= 0 && b < nbb;
        active |= on ? 1u << r : 0u;
        lanes[r] = on ? ones : T(0);
        i0s[r] = L - W * ((b < 0 ? 0 : b >= nbb ? nbb - 1 : b) + 1);
      }
      kern.backwardWave(col, hb, i0s, active, lanes, run);
    }
    for (int r = 0; r < kc; ++r) {
      const int k = k1 + r;
      kern.backwardTail(e->bm + (k - 1) * w, e->by + (k - 1) * w, e->bm + k * w, e->by + k * w,
                        hap[N - k], L - W * nbb - 1, run[r]);
    }
  }
  return e->finish(L, N, sp.g, sp.c, trace);
}

// Read-major: one read position at a time, haplotype columns in lanes.
template <class V>
double computeRH(EngineRH<typename V::T>* e, int L, const char* read, int N, const char* hap,
                 bool trace) {
  typedef typename V::T T;
  typedef typename V::vec vec;
  const int W = V::W;
  const PairHMM::Engine::Split sp = e->splitColumns(N, hap);
  FlushToZero ftz;
  if (L == 0) return e->finish(L, N, sp.g, sp.c, trace);
  const int w = e->stride();
  T* fx = e->fx;
  T* bx = e->bx;
  alignas(32) T part[V::W];

  for (int i = 1; i <= L; ++i) {
    const T* tr = e->transitions + 6 * (i - 1);
    const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3], md = tr[4], dd = tr[5];
    const vec vmm = V::set1(mm), vgm = V::set1(gm), vmi = V::set1(mi), vii = V::set1(ii);
    const T pms = e->priorMatch[i - 1], pxs = e->priorMismatch[i - 1];
    const vec vpm = V::set1(pms), vpx = V::set1(pxs);
    const char rb = read[i - 1];
    const T* mp = e->fm + (i - 1) * w;
    const T* yp = e->fy + (i - 1) * w;
    const T* xp = i == 1 ? e->fm : fx;
    T* mc = e->fm + i * w;
    T* yc = e->fy + i * w;
    _mm_prefetch(reinterpret_cast<const char*>(mc + sp.p), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(yc + sp.p), _MM_HINT_T0);
    T y = yc[sp.p];
    int j0 = sp.p + 1;
    for (; j0 + W - 1 <= sp.g; j0 += W) {
      const int q = j0 - 1;
      const vec pi = V::prior(vpm, vpx, hap + q, rb, false);
      const vec a = V::load(mp + q);
      const vec xv = V::load(xp + q);
      V::store(mc + j0, V::mul(pi, V::add(V::mul(a, vmm), V::mul(V::add(xv, V::load(yp + q)), vgm))));
      V::store(fx + q, V::add(V::mul(a, vmi), V::mul(xv, vii)));
      // The deletion chain runs through the lanes in haplotype order.
      V::store(part, V::mul(V::load(mc + q), V::set1(md)));
      for (int t = 0; t < W; ++t) {
        y = y * dd + part[t];
        yc[j0 + t] = y;
      }
    }
    for (int j = j0; j <= sp.g; ++j) {
      const T p = basesMatch(rb, hap[j - 1]) ? pms : pxs;
      const T a = mp[j - 1];
      const T x = xp[j - 1];
      mc[j] = p * (a * mm + (x + yp[j - 1]) * gm);
      fx[j - 1] = a * mi + x * ii;
      yc[j] = mc[j - 1] * md + yc[j - 1] * dd;
    }
  }

  const bool columnZero = sp.s == 0;
  const int kEnd = e->bwdCols;
  for (int t = 1; t <= L; ++t) {
    const int i = L - t;
    const T* tr = e->transitions + 6 * i;
    const T mm = tr[0], gm = tr[1], mi = tr[2], ii = tr[3];
    const T md = i >= 1 ? e->transitions[6 * (i - 1) + 4] : T(0);
    const T dd = i >= 1 ? e->transitions[6 * (i - 1) + 5] : T(0);
    const vec vmm = V::set1(mm), vgm = V::set1(gm), vmi = V::set1(mi), vii = V::set1(ii);
    const vec vmd = V::set1(md);
    const T pms = e->priorMatch[i], pxs = e->priorMismatch[i];
    const vec vpm = V::set1(pms), vpx = V::set1(pxs);
    const char rb = read[i];
    const T* bmp = e->bm + (t - 1) * w;
    const T* bxp = t == 1 ? e->bm : bx;
    T* bmc = e->bm + t * w;
    T* byc = e->by + t * w;
    _mm_prefetch(reinterpret_cast<const char*>(bmc + sp.s), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(byc + sp.s), _MM_HINT_T0);
    if (columnZero) {
      const T v = bxp[0];
      bmc[0] = v * mi;
      bx[0] = v * ii;
    }
    int k0 = sp.s + 1;
    T y = byc[sp.s];
    for (; k0 + W - 1 <= kEnd; k0 += W) {
      // Lane t is backward column k0 + t, haplotype base hap[N - k0 - t].
      const vec pi = V::prior(vpm, vpx, hap + (N - k0 - W + 1), rb, true);
      const vec d = V::mul(pi, V::load(bmp + k0 - 1));
      const vec dg = V::mul(d, vgm);
      const vec bxv = V::load(bxp + k0);
      if (i >= 1) {
        // The deletion chain runs towards the haplotype start.
        V::store(part, dg);
        for (int u = 0; u < W; ++u) {
          y = part[u] + y * dd;
          byc[k0 + u] = y;
        }
        const vec yn = V::load(byc + k0 - 1);
        V::store(bmc + k0, V::add(V::add(V::mul(d, vmm), V::mul(bxv, vmi)), V::mul(yn, vmd)));
      } else {
        V::store(byc + k0, dg);
        V::store(bmc + k0, V::add(V::mul(d, vmm), V::mul(bxv, vmi)));
      }
      V::store(bx + k0, V::add(dg, V::mul(bxv, vii)));
    }
    for (int k = k0; k <= kEnd; ++k) {
      const T p = basesMatch(rb, hap[N - k]) ? pms : pxs;
      const T d = p * bmp[k - 1];
      const T v = bxp[k];
      if (i >= 1) {
        const T yn = byc[k - 1];
        bmc[k] = (d * mm + v * mi) + yn * md;
        byc[k] = d * gm + yn * dd;
      } else {
        bmc[k] = d * mm + v * mi;
        byc[k] = d * gm;
      }
      bx[k] = d * gm + v * ii;
    }
  }
  return e->finish(L, N, sp.g, sp.c, trace);
}

}  // namespace

#endif
