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

#include "algo/pairhmm/pairhmmenginehr.h"
#include "algo/pairhmm/pairhmmenginerh.h"

namespace {

inline bool basesMatch(char a, char b) { return a == b || a == 'N' || b == 'N'; }

// Flush-to-zero for the kernel's work only: left on, it would change the
// results of whatever the thread runs next.
class FlushToZero {
 public:
  FlushToZero() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8000); }
  ~FlushToZero() { _mm_setcsr(saved_); }

 private:
  unsigned saved_;
};

// Haplotype-major: one haplotype column at a time, read positions in lanes.
template <class V>
double computeHR(EngineHR<typename V::T>* e, int L, const char* read, int N, const char* hap,
                 bool trace) {
  typedef typename V::T T;
  typedef typename V::vec vec;
  const int W = V::W;
  const PairHMM::Engine::Split sp = e->splitColumns(N, hap);
  FlushToZero ftz;
  if (L == 0) return e->finish(L, N, sp.g, sp.c, trace);
  const int w = e->stride();
  const T* mm = e->matchToMatch;
  const T* gm = e->indelToMatch;
  const T* mi = e->matchToInsertion;
  const T* ii = e->insertionToInsertion;
  const T* md = e->matchToDeletion;
  const T* dd = e->deletionToDeletion;
  const T* pm = e->priorMatch;
  const T* px = e->priorMismatch;
  alignas(32) T chain[V::W + 1];
  alignas(32) T part[V::W];

  for (int j = sp.p + 1; j <= sp.g; ++j) {
    const char hb = hap[j - 1];
    const T* mp = e->fm + (j - 1) * w;
    const T* yp = e->fy + (j - 1) * w;
    T* mc = e->fm + j * w;
    T* yc = e->fy + j * w;
    T x = 0;
    int i0 = 1;
    for (; i0 + W - 1 <= L; i0 += W) {
      const int q = i0 - 1;  // per-position arrays of read position i0
      const vec pi = V::prior(V::load(pm + q), V::load(px + q), read + q, hb, false);
      const vec a = V::load(mp + q);
      // The insertion chain runs through the lanes in read order.
      V::store(part, V::mul(a, V::load(mi + q)));
      chain[0] = x;
      for (int t = 0; t < W; ++t) {
        x = x * ii[q + t] + part[t];
        chain[t + 1] = x;
      }
      const vec xprev = V::load(chain);
      V::store(mc + i0,
               V::mul(pi, V::add(V::mul(a, V::load(mm + q)),
                                 V::mul(V::add(xprev, V::load(yp + q)), V::load(gm + q)))));
      V::store(yc + i0, V::add(V::mul(V::load(mp + i0), V::load(md + q)),
                               V::mul(V::load(yp + i0), V::load(dd + q))));
    }
    for (int i = i0; i <= L; ++i) {
      const T p = basesMatch(read[i - 1], hb) ? pm[i - 1] : px[i - 1];
      const T a = mp[i - 1];
      mc[i] = p * (a * mm[i - 1] + (x + yp[i - 1]) * gm[i - 1]);
      x = a * mi[i - 1] + x * ii[i - 1];
      yc[i] = mp[i] * md[i - 1] + yp[i] * dd[i - 1];
    }
    e->fx[j - 1] = x;
  }

  const T start = e->fy[0];
  if (sp.s == 0) {
    T y = start;
    for (int i = L - 1; i >= 0; --i) {
      e->bm[i] = y * mi[i];
      y = y * ii[i];
    }
  }
  for (int k = sp.s + 1; k <= e->bwdCols; ++k) {
    const char hb = hap[N - k];
    const T* bmp = e->bm + (k - 1) * w;
    const T* byp = e->by + (k - 1) * w;
    T* bmc = e->bm + k * w;
    T* byc = e->by + k * w;
    T y = start;
    int i0 = L - W;
    for (; i0 >= 1; i0 -= W) {
      const vec pi = V::prior(V::load(pm + i0), V::load(px + i0), read + i0, hb, false);
      const vec d = V::mul(pi, V::load(bmp + i0 + 1));
      const vec dg = V::mul(d, V::load(gm + i0));
      // The backward insertion chain runs from the top lane down.
      V::store(part, dg);
      chain[W] = y;
      for (int t = W - 1; t >= 0; --t) {
        y = y * ii[i0 + t] + part[t];
        chain[t] = y;
      }
      const vec bxn = V::load(chain + 1);
      const vec yn = V::load(byp + i0);
      V::store(bmc + i0, V::add(V::add(V::mul(d, V::load(mm + i0)), V::mul(bxn, V::load(mi + i0))),
                                V::mul(yn, V::load(md + i0 - 1))));
      V::store(byc + i0, V::add(dg, V::mul(yn, V::load(dd + i0 - 1))));
    }
    for (int i = i0 + W - 1; i >= 1; --i) {
      const T p = basesMatch(read[i], hb) ? pm[i] : px[i];
      const T d = p * bmp[i + 1];
      const T yn = byp[i];
      bmc[i] = (d * mm[i] + y * mi[i]) + yn * md[i - 1];
      byc[i] = d * gm[i] + yn * dd[i - 1];
      y = d * gm[i] + y * ii[i];
    }
    const T p = basesMatch(read[0], hb) ? pm[0] : px[0];
    const T d = p * bmp[1];
    bmc[0] = d * mm[0] + y * mi[0];
    byc[0] = d * gm[0];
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
