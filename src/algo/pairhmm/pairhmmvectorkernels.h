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

#include <cstdint>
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

// All-ones lanes then zero lanes: loaded at an offset, the first n lanes set.
alignas(64) const uint64_t kLaneMaskBits[16] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull,
                                                ~0ull, ~0ull, 0, 0, 0, 0, 0, 0, 0, 0};

// A lane mask with lane r set, or no lane for r < 0, without a store to
// load back.
template <class V>
inline typename V::vec laneMask(int r) {
  typedef typename V::T T;
  const T* zeros = reinterpret_cast<const T*>(kLaneMaskBits) + 64 / sizeof(T);
  if (r < 0) return V::load(zeros);
  return V::select(V::load(zeros - r), V::set1(T(0)), V::load(zeros - r - 1));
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

  // The rows in the lanes of a wave: row r's previous and current storage
  // rows, its haplotype base and the first read position of its block.
  // Rows whose bit in active is clear read valid memory but store nothing.
  struct Wave {
    const T* prevM[W];
    const T* prevY[W];
    T* curM[W];
    T* curY[W];
    char hb[W];
    int i0[W];
    unsigned active;
  };

  // One block of each row of the wave at once. Their chains run side by
  // side in the lanes of one vector: the chain inputs are transposed so that
  // lane r holds row r's value at each step, and the chain values transposed
  // back to the rows' lanes. run[r] is row r's running value; the lanes of
  // fresh start their chain from init.
  inline void forwardWave(const Wave& wv, vec fresh, T init, T* run) const {
    vec pi[W], a[W], pt[W], iv[W], xin[W];
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
      const int q = wv.i0[r] - 1;
      pi[r] = V::prior(V::load(pm + q), V::load(px + q), read + q, wv.hb[r], false);
      a[r] = V::load(wv.prevM[r] + q);
      pt[r] = V::mul(a[r], V::load(mi + q));
      iv[r] = V::load(ii + q);
    }
    V::transpose(pt);
    V::transpose(iv);
    vec x = V::select(fresh, V::set1(init), V::load(run));
#pragma GCC unroll 8
    for (int t = 0; t < W; ++t) {
      xin[t] = x;
      x = V::add(V::mul(x, iv[t]), pt[t]);
    }
    V::store(run, x);
    V::transpose(xin);
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
      if (!(wv.active & (1u << r))) continue;
      const int i0 = wv.i0[r];
      const int q = i0 - 1;
      const T* mp = wv.prevM[r];
      const T* yp = wv.prevY[r];
      V::store(wv.curM[r] + i0,
               V::mul(pi[r], V::add(V::mul(a[r], V::load(mm + q)),
                                    V::mul(V::add(xin[r], V::load(yp + q)), V::load(gm + q)))));
      V::store(wv.curY[r] + i0, V::add(V::mul(V::load(mp + i0), V::load(md + q)),
                                       V::mul(V::load(yp + i0), V::load(dd + q))));
    }
  }

  inline void backwardWave(const Wave& wv, vec fresh, T init, T* run) const {
    vec d[W], dg[W], pt[W], iv[W], bxin[W];
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
      const int i0 = wv.i0[r];
      const vec pi = V::prior(V::load(pm + i0), V::load(px + i0), read + i0, wv.hb[r], false);
      d[r] = V::mul(pi, V::load(wv.prevM[r] + i0 + 1));
      dg[r] = V::mul(d[r], V::load(gm + i0));
      pt[r] = dg[r];
      iv[r] = V::load(ii + i0);
    }
    V::transpose(pt);
    V::transpose(iv);
    vec y = V::select(fresh, V::set1(init), V::load(run));
#pragma GCC unroll 8
    for (int t = W - 1; t >= 0; --t) {
      bxin[t] = y;
      y = V::add(V::mul(y, iv[t]), pt[t]);
    }
    V::store(run, y);
    V::transpose(bxin);
#pragma GCC unroll 8
    for (int r = 0; r < W; ++r) {
      if (!(wv.active & (1u << r))) continue;
      const int i = wv.i0[r];
      const vec yn = V::load(wv.prevY[r] + i);
      V::store(wv.curM[r] + i,
               V::add(V::add(V::mul(d[r], V::load(mm + i)), V::mul(bxin[r], V::load(mi + i))),
                      V::mul(yn, V::load(md + i - 1))));
      V::store(wv.curY[r] + i, V::add(dg[r], V::mul(yn, V::load(dd + i - 1))));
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

// The new columns c = 0..ncols-1 of a pass run through the W lanes of the
// waves as a pipeline: column c = qW + r takes lane r from step
// q * max(nb, W) + r on, one block a step. A column's block b thus comes at
// least a step after the previous column's, and a lane takes its next column
// as soon as it is free, so that the lanes stay busy from one group of W
// columns to the next. begin(c, r) puts column c into lane r before its
// first step, step(fresh) runs one wave (fresh: the lane just begun, or -1),
// and end(c, r) finishes column c after its last one.
template <int W, class Begin, class Step, class End>
inline void pipelineColumns(int ncols, int nb, Begin begin, Step step, End end) {
  const int period = nb > W ? nb : W;
  auto startOf = [period](int c) { return (c / W) * period + c % W; };
  int next = 0, done = 0;
  for (int st = 0; done < ncols; ++st) {
    int fresh = -1;
    if (next < ncols && startOf(next) == st) {
      fresh = next % W;
      begin(next, fresh);
      ++next;
    }
    step(fresh);
    if (startOf(done) + nb - 1 == st) {
      end(done, done % W);
      ++done;
    }
  }
}

template <class V>
double computeHR(EngineHR<typename V::T>* e, int L, const char* read, int N, const char* hap,
                 bool trace) {
  typedef typename V::T T;
  const int W = V::W;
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
  typename HRKernel<V>::Wave wv;
  // Lanes that hold no column point at rows they may read.
  auto park = [&](T* m, T* y, int i0) {
    for (int r = 0; r < W; ++r) {
      wv.prevM[r] = wv.curM[r] = m;
      wv.prevY[r] = wv.curY[r] = y;
      wv.hb[r] = 'N';
      wv.i0[r] = i0;
      run[r] = 0;
    }
    wv.active = 0;
  };

  // Forward: column j's block b needs column j-1's blocks b-1 and b.
  const int nb = L / W;
  const int fwdNew = sp.g - sp.p;
  if (nb == 0) {
    for (int j = sp.p + 1; j <= sp.g; ++j) {
      T x = 0;
      kern.forwardTail(e->fm + (j - 1) * w, e->fy + (j - 1) * w, e->fm + j * w, e->fy + j * w,
                       hap[j - 1], 1, L, x);
      e->fx[j - 1] = x;
    }
  } else if (fwdNew > 0) {
    park(e->fm + sp.p * w, e->fy + sp.p * w, 1);
    pipelineColumns<V::W>(
        fwdNew, nb,
        [&](int c, int r) {
          const int j = sp.p + 1 + c;
          wv.prevM[r] = e->fm + (j - 1) * w;
          wv.prevY[r] = e->fy + (j - 1) * w;
          wv.curM[r] = e->fm + j * w;
          wv.curY[r] = e->fy + j * w;
          wv.hb[r] = hap[j - 1];
          wv.i0[r] = 1;
          wv.active |= 1u << r;
        },
        [&](int fresh) {
          kern.forwardWave(wv, laneMask<V>(fresh), T(0), run);
          for (int r = 0; r < W; ++r)
            if (wv.active & (1u << r)) wv.i0[r] += W;
        },
        [&](int c, int r) {
          const int j = sp.p + 1 + c;
          T x = run[r];
          kern.forwardTail(wv.prevM[r], wv.prevY[r], wv.curM[r], wv.curY[r], hap[j - 1],
                           1 + nb * W, L, x);
          e->fx[j - 1] = x;
          wv.active &= ~(1u << r);
          wv.i0[r] = 1;
        });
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
  const int bwdNew = e->bwdCols - sp.s;
  if (nbb == 0) {
    for (int k = sp.s + 1; k <= e->bwdCols; ++k) {
      T y = start;
      kern.backwardTail(e->bm + (k - 1) * w, e->by + (k - 1) * w, e->bm + k * w, e->by + k * w,
                        hap[N - k], L - 1, y);
    }
  } else if (bwdNew > 0) {
    park(e->bm + sp.s * w, e->by + sp.s * w, L - W);
    pipelineColumns<V::W>(
        bwdNew, nbb,
        [&](int c, int r) {
          const int k = sp.s + 1 + c;
          wv.prevM[r] = e->bm + (k - 1) * w;
          wv.prevY[r] = e->by + (k - 1) * w;
          wv.curM[r] = e->bm + k * w;
          wv.curY[r] = e->by + k * w;
          wv.hb[r] = hap[N - k];
          wv.i0[r] = L - W;
          wv.active |= 1u << r;
        },
        [&](int fresh) {
          kern.backwardWave(wv, laneMask<V>(fresh), start, run);
          for (int r = 0; r < W; ++r)
            if (wv.active & (1u << r)) wv.i0[r] -= W;
        },
        [&](int c, int r) {
          const int k = sp.s + 1 + c;
          T y = run[r];
          kern.backwardTail(wv.prevM[r], wv.prevY[r], wv.curM[r], wv.curY[r], hap[N - k],
                            L - W * nbb - 1, y);
          wv.active &= ~(1u << r);
          wv.i0[r] = L - W;
        });
  }
  return e->finish(L, N, sp.g, sp.c, trace);
}

// Read-major: read positions are the storage rows, haplotype columns (or
// backward columns) the lanes. W rows run as a wavefront as in the
// haplotype-major kernels; their deletion chains run as one vector.
template <class V>
double computeRH(EngineRH<typename V::T>* e, int L, const char* read, int N, const char* hap,
                 bool trace) {
  typedef typename V::T T;
  typedef typename V::vec vec;
  const int W = V::W;
  const int K = V::W;
  const PairHMM::Engine::Split sp = e->splitColumns(N, hap);
  FlushToZero ftz;
  if (L == 0) return e->finish(L, N, sp.g, sp.c, trace);
  const int w = e->stride();
  T* fx = e->fx;
  T* bx = e->bx;
  const T ones = allOnes<T>();
  alignas(32) T run[V::W];
  alignas(32) T lanes[V::W];
  alignas(32) T chainFactor[V::W];
  vec vmm[V::W], vgm[V::W], vmi[V::W], vii[V::W], vmd[V::W], vpm[V::W], vpx[V::W];
  T smm[V::W], sgm[V::W], smi[V::W], sii[V::W], smd[V::W], sdd[V::W], spm[V::W], spx[V::W];
  const T* prevM[V::W];
  const T* prevY[V::W];
  const T* prevX[V::W];
  T* curM[V::W];
  T* curY[V::W];
  char rb[V::W];
  int j0s[V::W];
  vec pt[V::W], yin[V::W], yout[V::W], d[V::W], dg[V::W], bxv[V::W];

  // Forward: row i's block b needs row i-1's blocks b-1 and b.
  const int nbf = (sp.g - sp.p) / W;
  for (int i1 = 1; i1 <= L; i1 += K) {
    const int kc = L - i1 + 1 < K ? L - i1 + 1 : K;
    for (int r = 0; r < K; ++r) {
      // Rows past the read stand in with the last real row, which they only read.
      const int i = i1 + (r < kc ? r : kc - 1);
      const T* tr = e->transitions + 6 * (i - 1);
      smm[r] = tr[0], sgm[r] = tr[1], smi[r] = tr[2], sii[r] = tr[3], smd[r] = tr[4];
      sdd[r] = tr[5];
      spm[r] = e->priorMatch[i - 1];
      spx[r] = e->priorMismatch[i - 1];
      vmm[r] = V::set1(smm[r]), vgm[r] = V::set1(sgm[r]), vmi[r] = V::set1(smi[r]);
      vii[r] = V::set1(sii[r]), vmd[r] = V::set1(smd[r]);
      vpm[r] = V::set1(spm[r]), vpx[r] = V::set1(spx[r]);
      chainFactor[r] = sdd[r];
      rb[r] = read[i - 1];
      prevM[r] = e->fm + (i - 1) * w;
      prevY[r] = e->fy + (i - 1) * w;
      prevX[r] = i == 1 ? e->fm : fx;
      curM[r] = e->fm + i * w;
      curY[r] = e->fy + i * w;
      run[r] = curY[r][sp.p];
      _mm_prefetch(reinterpret_cast<const char*>(curM[r] + sp.p), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(curY[r] + sp.p), _MM_HINT_T0);
    }
    const vec factor = V::load(chainFactor);
    for (int st = 0; st < (nbf > 0 ? nbf + kc - 1 : 0); ++st) {
      unsigned active = 0;
      for (int r = 0; r < K; ++r) {
        const int b = st - r;
        const bool on = r < kc && b >= 0 && b < nbf;
        active |= on ? 1u << r : 0u;
        lanes[r] = on ? ones : T(0);
        j0s[r] = sp.p + 1 + (b < 0 ? 0 : b >= nbf ? nbf - 1 : b) * W;
      }
#pragma GCC unroll 8
      for (int r = 0; r < K; ++r) {
        const int q = j0s[r] - 1;
        const vec pi = V::prior(vpm[r], vpx[r], hap + q, rb[r], false);
        const vec a = V::load(prevM[r] + q);
        const vec xv = V::load(prevX[r] + q);
        if (active & (1u << r)) {
          V::store(curM[r] + q + 1,
                   V::mul(pi, V::add(V::mul(a, vmm[r]),
                                     V::mul(V::add(xv, V::load(prevY[r] + q)), vgm[r]))));
          V::store(fx + q, V::add(V::mul(a, vmi[r]), V::mul(xv, vii[r])));
        }
        pt[r] = V::mul(V::load(curM[r] + q), vmd[r]);
      }
      V::transpose(pt);
      const vec y0 = V::load(run);
      vec y = y0;
#pragma GCC unroll 8
      for (int t = 0; t < W; ++t) {
        y = V::add(V::mul(y, factor), pt[t]);
        yout[t] = y;
      }
      V::store(run, V::select(V::load(lanes), y, y0));
      V::transpose(yout);
#pragma GCC unroll 8
      for (int r = 0; r < K; ++r)
        if (active & (1u << r)) V::store(curY[r] + j0s[r], yout[r]);
    }
    for (int r = 0; r < kc; ++r) {
      const T* mp = prevM[r];
      const T* yp = prevY[r];
      const T* xp = prevX[r];
      T* mc = curM[r];
      T* yc = curY[r];
      for (int j = sp.p + 1 + nbf * W; j <= sp.g; ++j) {
        const T p = basesMatch(rb[r], hap[j - 1]) ? spm[r] : spx[r];
        const T a = mp[j - 1];
        const T x = xp[j - 1];
        mc[j] = p * (a * smm[r] + (x + yp[j - 1]) * sgm[r]);
        fx[j - 1] = a * smi[r] + x * sii[r];
        yc[j] = mc[j - 1] * smd[r] + yc[j - 1] * sdd[r];
      }
    }
  }

  // Backward: row t (read position L - t) block b needs row t-1's blocks b-1
  // and b. Read position 0 has no deletion terms; its factors are 0, which
  // leaves every value as the base forms it.
  const int kEnd = e->bwdCols;
  const int nbb = (kEnd - sp.s) / W;
  for (int t1 = 1; t1 <= L; t1 += K) {
    const int kc = L - t1 + 1 < K ? L - t1 + 1 : K;
    for (int r = 0; r < K; ++r) {
      const int t = t1 + (r < kc ? r : kc - 1);
      const int i = L - t;
      const T* tr = e->transitions + 6 * i;
      smm[r] = tr[0], sgm[r] = tr[1], smi[r] = tr[2], sii[r] = tr[3];
      smd[r] = i >= 1 ? e->transitions[6 * (i - 1) + 4] : T(0);
      sdd[r] = i >= 1 ? e->transitions[6 * (i - 1) + 5] : T(0);
      spm[r] = e->priorMatch[i];
      spx[r] = e->priorMismatch[i];
      vmm[r] = V::set1(smm[r]), vgm[r] = V::set1(sgm[r]), vmi[r] = V::set1(smi[r]);
      vii[r] = V::set1(sii[r]), vmd[r] = V::set1(smd[r]);
      vpm[r] = V::set1(spm[r]), vpx[r] = V::set1(spx[r]);
      chainFactor[r] = sdd[r];
      rb[r] = read[i];
      prevM[r] = e->bm + (t - 1) * w;
      prevX[r] = t == 1 ? e->bm : bx;
      curM[r] = e->bm + t * w;
      curY[r] = e->by + t * w;
      _mm_prefetch(reinterpret_cast<const char*>(curM[r] + sp.s), _MM_HINT_T0);
      _mm_prefetch(reinterpret_cast<const char*>(curY[r] + sp.s), _MM_HINT_T0);
    }
    if (sp.s == 0) {
      for (int r = 0; r < kc; ++r) {
        const T v = prevX[r][0];
        curM[r][0] = v * smi[r];
        bx[0] = v * sii[r];
      }
    }
    for (int r = 0; r < K; ++r) run[r] = curY[r][sp.s];
    const vec factor = V::load(chainFactor);
    for (int st = 0; st < (nbb > 0 ? nbb + kc - 1 : 0); ++st) {
      unsigned active = 0;
      for (int r = 0; r < K; ++r) {
        const int b = st - r;
        const bool on = r < kc && b >= 0 && b < nbb;
        active |= on ? 1u << r : 0u;
        lanes[r] = on ? ones : T(0);
        j0s[r] = sp.s + 1 + (b < 0 ? 0 : b >= nbb ? nbb - 1 : b) * W;
      }
#pragma GCC unroll 8
      for (int r = 0; r < K; ++r) {
        const int k0 = j0s[r];
        // Lane u is backward column k0 + u, haplotype base hap[N - k0 - u].
        const vec pi = V::prior(vpm[r], vpx[r], hap + (N - k0 - W + 1), rb[r], true);
        d[r] = V::mul(pi, V::load(prevM[r] + k0 - 1));
        dg[r] = V::mul(d[r], vgm[r]);
        bxv[r] = V::load(prevX[r] + k0);
        pt[r] = dg[r];
      }
      V::transpose(pt);
      const vec y0 = V::load(run);
      vec y = y0;
#pragma GCC unroll 8
      for (int u = 0; u < W; ++u) {
        yin[u] = y;
        y = V::add(pt[u], V::mul(y, factor));
        yout[u] = y;
      }
      V::store(run, V::select(V::load(lanes), y, y0));
      V::transpose(yin);
      V::transpose(yout);
#pragma GCC unroll 8
      for (int r = 0; r < K; ++r) {
        if (!(active & (1u << r))) continue;
        const int k0 = j0s[r];
        V::store(curY[r] + k0, yout[r]);
        V::store(curM[r] + k0, V::add(V::add(V::mul(d[r], vmm[r]), V::mul(bxv[r], vmi[r])),
                                      V::mul(yin[r], vmd[r])));
        V::store(bx + k0, V::add(dg[r], V::mul(bxv[r], vii[r])));
      }
    }
    for (int r = 0; r < kc; ++r) {
      const bool first = L - (t1 + r) == 0;
      const T* bmp = prevM[r];
      const T* bxp = prevX[r];
      T* bmc = curM[r];
      T* byc = curY[r];
      for (int k = sp.s + 1 + nbb * W; k <= kEnd; ++k) {
        const T p = basesMatch(rb[r], hap[N - k]) ? spm[r] : spx[r];
        const T dv = p * bmp[k - 1];
        const T v = bxp[k];
        if (!first) {
          const T yn = byc[k - 1];
          bmc[k] = (dv * smm[r] + v * smi[r]) + yn * smd[r];
          byc[k] = dv * sgm[r] + yn * sdd[r];
        } else {
          bmc[k] = dv * smm[r] + v * smi[r];
          byc[k] = dv * sgm[r];
        }
        bx[k] = dv * sgm[r] + v * sii[r];
      }
    }
  }
  return e->finish(L, N, sp.g, sp.c, trace);
}

}  // namespace

#endif
