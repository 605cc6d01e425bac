// Kernels of the vectorised pair-HMM engines, written once over a lane type
// V and included by each instruction-set unit, which supplies V. Everything
// here has internal linkage so that no copy compiled for one instruction set
// can stand in for another's.
//
// V provides: T (element), vec, W (lanes), load/store (unaligned), set1, add,
// mul, select(mask, a, b) (a where the mask is set), transpose (of W vectors),
// shiftIn(first, v) (first, then the lanes of v but its last), and
// prior(pm, px, bases, rowBase, reversed): per lane the match prior where the
// lane's base and the row's base agree or either is 'N', taking the W lane
// bases from bases[0..W) in order, or in reverse order.
#ifndef ALGO_PAIRHMM_PAIRHMMVECTORKERNELS_H
#define ALGO_PAIRHMM_PAIRHMMVECTORKERNELS_H

#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "algo/pairhmm/pairhmmcells.h"
#include "algo/pairhmm/pairhmmenginehr.h"
#include "algo/pairhmm/pairhmmenginerh.h"

namespace {

// All-ones bytes where a lane's base equals the row's base or either is 'N'.
inline __m128i byteMatch(__m128i lanes, char row)
{
    if (row == 'N')
        return _mm_set1_epi32(-1);
    return _mm_or_si128(_mm_cmpeq_epi8(lanes, _mm_set1_epi8(row)), _mm_cmpeq_epi8(lanes, _mm_set1_epi8('N')));
}

// All-ones lanes then zero lanes: loaded at an offset, the first n lanes set.
alignas(64) const uint64_t kLaneMaskBits[16] = {~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull, ~0ull,
                                                0,     0,     0,     0,     0,     0,     0,     0};

// Per byte its row of prior tables in the haplotype-major kernels: 0 to 3
// for A, C, G and T, 4 for 'N', 5 for any other byte.
struct PriorRowCodes {
    uint8_t code[256];
    constexpr PriorRowCodes() : code()
    {
        for (int c = 0; c < 256; ++c)
            code[c] = 5;
        code['A'] = 0;
        code['C'] = 1;
        code['G'] = 2;
        code['T'] = 3;
        code['N'] = 4;
    }
};
constexpr PriorRowCodes kPriorRowCodes;
constexpr const uint8_t* kPriorRowCode = kPriorRowCodes.code;

// A lane mask with lane r set, or no lane for r < 0, without a store to
// load back.
template <class V>
inline typename V::vec laneMask(int r)
{
    typedef typename V::T T;
    const T* zeros = reinterpret_cast<const T*>(kLaneMaskBits) + 64 / sizeof(T);
    if (r < 0)
        return V::load(zeros);
    return V::select(V::load(zeros - r), V::set1(T(0)), V::load(zeros - r - 1));
}

// The serial chains of the W rows of a wave, side by side: at step t lane r
// holds row r's t-th value, and v = v * f[t] + p[t] steps from t = 0 up (or
// from W-1 down); before[t] and after[t] take the value before and after
// step t. Rows' inputs and outputs go through transposes around it. F is a
// vector of factors per step, or one factor for every step.
template <class V>
inline typename V::vec chainFactor(const typename V::vec* f, int t)
{
    return f[t];
}
template <class V>
inline typename V::vec chainFactor(typename V::vec f, int)
{
    return f;
}
template <class V, bool Down, class F>
inline typename V::vec chainLanes(typename V::vec v, F f, const typename V::vec* p, typename V::vec* before,
                                  typename V::vec* after)
{
#pragma GCC unroll 8
    for (int s = 0; s < V::W; ++s) {
        const int t = Down ? V::W - 1 - s : s;
        before[t] = v;
        v = V::add(V::mul(v, chainFactor<V>(f, t)), p[t]);
        after[t] = v;
    }
    return v;
}

// The priors of every read position against each of the bases A, C, G and
// T, kept per thread for the read an engine last computed: the
// haplotype-major waves load them as whole vectors instead of comparing
// bases lane by lane. Also whether the insertion continuation is the same
// at every position (one gap continuation quality for the read), which
// spares the waves its transpose. A new read (reuse state cleared), another
// engine or another read rebuilds them; the storage only grows.
template <class T>
struct ReadPriors {
    const void* engine = nullptr;
    const char* read = nullptr;
    int readLen = -1;
    std::vector<T> values;
    bool uniformII = false;

    // V: the lane type whose prior() picks W values at a time (each the
    // match or the mismatch prior itself, as the loop after it picks them).
    template <class V>
    const ReadPriors& forRead(const void* e, bool newRead, const char* r, int L, const T* pm, const T* px, const T* ii)
    {
        if (newRead || e != engine || r != read || L != readLen) {
            values.resize(4 * static_cast<std::size_t>(L));
            for (int b = 0; b < 4; ++b) {
                T* out = values.data() + static_cast<std::size_t>(b) * L;
                const char base = "ACGT"[b];
                int i = 0;
                for (; i + V::W <= L; i += V::W)
                    V::store(out + i, V::prior(V::load(pm + i), V::load(px + i), r + i, base, false));
                for (; i < L; ++i)
                    out[i] = pairHMMBasesMatch(r[i], base) ? pm[i] : px[i];
            }
            uniformII = true;
            for (int i = 1; i < L; ++i)
                uniformII = uniformII && std::memcmp(&ii[i], &ii[0], sizeof(T)) == 0;
            engine = e;
            read = r;
            readLen = L;
        }
        return *this;
    }
};

template <class T>
ReadPriors<T>& threadReadPriors()
{
    thread_local ReadPriors<T> priors;
    return priors;
}

// Lane masks of a haplotype against each of the bases A, C, G and T, per
// thread: forward (entry j-1 for haplotype column j) and backward (entry k-1
// for backward column k), then all ones for a read base 'N'. The read-major
// waves load them as whole vectors instead of comparing bases lane by lane.
// Rebuilt for every haplotype; the storage only grows.
template <class T>
struct HapMasks {
    std::vector<T> values;

    const T* forHap(const char* hap, int N)
    {
        values.resize(9 * static_cast<std::size_t>(N));
        T ones, zero;
        std::memset(&ones, 0xff, sizeof ones);
        std::memset(&zero, 0, sizeof zero);
        T* out = values.data();
        for (int b = 0; b < 4; ++b) {
            T* fwd = out + static_cast<std::size_t>(b) * N;
            T* bwd = out + static_cast<std::size_t>(4 + b) * N;
            for (int j = 0; j < N; ++j) {
                const T m = pairHMMBasesMatch("ACGT"[b], hap[j]) ? ones : zero;
                fwd[j] = m;
                bwd[N - 1 - j] = m;
            }
        }
        for (int j = 0; j < N; ++j)
            out[8 * static_cast<std::size_t>(N) + j] = ones;
        return out;
    }
};

template <class T>
HapMasks<T>& threadHapMasks()
{
    thread_local HapMasks<T> masks;
    return masks;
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
struct HRKernel : HRCells<typename V::T> {
    typedef typename V::T T;
    typedef typename V::vec vec;
    enum {
        W = V::W
    };
    using HRCells<T>::mm;
    using HRCells<T>::gm;
    using HRCells<T>::mi;
    using HRCells<T>::ii;
    using HRCells<T>::md;
    using HRCells<T>::dd;
    using HRCells<T>::pm;
    using HRCells<T>::px;
    using HRCells<T>::read;

    // The rows in the lanes of a wave: row r's previous and current storage
    // rows, its haplotype base and the first read position of its block.
    // Rows whose bit in active is clear read valid memory but store nothing.
    struct Wave {
        const T* prevM[W];
        const T* prevY[W];
        T* curM[W];
        T* curY[W];
        char hb[W];
        // The priors of the row's haplotype base along the read, or null where
        // the lanes compare bases themselves.
        const T* prior[W];
        int i0[W];
        // W for a row in the wave, 0 for a parked lane: what a step moves i0
        // by, kept beside the bits so that the step is one vector add.
        alignas(16) int advance[W];
        unsigned active;
    };

    // The priors of a row whose haplotype base is hb: kept per read for the
    // four bases, the match priors for 'N', null for any other byte. One
    // table lookup per row instead of a switch.
    const T* priorRow(char hb) const { return rowOf[kPriorRowCode[static_cast<unsigned char>(hb)]]; }
    // The rows of codes 0 to 5: the read's tables for A, C, G and T, pm,
    // null.
    void setPriorRows(const T* tables)
    {
        for (int b = 0; b < 4; ++b)
            rowOf[b] = tables + b * readLen;
        rowOf[4] = pm;
        rowOf[5] = nullptr;
    }
    int readLen;
    const T* tables;
    bool uniformII;
    const T* rowOf[6];

    // Tabled: every row of the wave has its priors (no haplotype byte other
    // than A, C, G, T or N has entered the pass), which spares a test per row.
    template <bool Tabled>
    inline vec priorAt(const Wave& wv, int r, int at) const
    {
        if (Tabled || wv.prior[r])
            return V::load(wv.prior[r] + at);
        return V::prior(V::load(pm + at), V::load(px + at), read + at, wv.hb[r], false);
    }

    // One block of each row of the wave at once. Their chains run side by
    // side in the lanes of one vector: the chain inputs are transposed so that
    // lane r holds row r's value at each step, and the chain values transposed
    // back to the rows' lanes. run[r] is row r's running value; the lanes of
    // fresh start their chain from init.
    template <bool Tabled>
    inline void forwardWave(const Wave& wv, vec fresh, T init, T* run) const
    {
        vec pi[W], a[W], pt[W], iv[W], xin[W];
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            const int q = wv.i0[r] - 1;
            pi[r] = priorAt<Tabled>(wv, r, q);
            a[r] = V::load(wv.prevM[r] + q);
            pt[r] = V::mul(a[r], V::load(mi + q));
        }
        V::transpose(pt);
        // One gap continuation quality for the read spares the factors' transpose.
        const vec x0 = V::select(fresh, V::set1(init), V::load(run));
        vec xout[W];
        if (uniformII) {
            V::store(run, chainLanes<V, false>(x0, V::set1(ii[0]), pt, xin, xout));
        } else {
#pragma GCC unroll 8
            for (int r = 0; r < W; ++r)
                iv[r] = V::load(ii + wv.i0[r] - 1);
            V::transpose(iv);
            V::store(run, chainLanes<V, false>(x0, static_cast<const vec*>(iv), pt, xin, xout));
        }
        V::transpose(xin);
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            if (!(wv.active & (1u << r)))
                continue;
            const int i0 = wv.i0[r];
            const int q = i0 - 1;
            const T* mp = wv.prevM[r];
            const T* yp = wv.prevY[r];
            V::store(wv.curM[r] + i0, V::mul(pi[r], V::add(V::mul(a[r], V::load(mm + q)),
                                                           V::mul(V::add(xin[r], V::load(yp + q)), V::load(gm + q)))));
            V::store(wv.curY[r] + i0,
                     V::add(V::mul(V::load(mp + i0), V::load(md + q)), V::mul(V::load(yp + i0), V::load(dd + q))));
        }
    }

    template <bool Tabled>
    inline void backwardWave(const Wave& wv, vec fresh, T init, T* run) const
    {
        vec d[W], dg[W], pt[W], iv[W], bxin[W];
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            const int i0 = wv.i0[r];
            const vec pi = priorAt<Tabled>(wv, r, i0);
            d[r] = V::mul(pi, V::load(wv.prevM[r] + i0 + 1));
            dg[r] = V::mul(d[r], V::load(gm + i0));
            pt[r] = dg[r];
        }
        V::transpose(pt);
        const vec y0 = V::select(fresh, V::set1(init), V::load(run));
        vec bxout[W];
        if (uniformII) {
            V::store(run, chainLanes<V, true>(y0, V::set1(ii[0]), pt, bxin, bxout));
        } else {
#pragma GCC unroll 8
            for (int r = 0; r < W; ++r)
                iv[r] = V::load(ii + wv.i0[r]);
            V::transpose(iv);
            V::store(run, chainLanes<V, true>(y0, static_cast<const vec*>(iv), pt, bxin, bxout));
        }
        V::transpose(bxin);
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            if (!(wv.active & (1u << r)))
                continue;
            const int i = wv.i0[r];
            const vec yn = V::load(wv.prevY[r] + i);
            V::store(wv.curM[r] + i, V::add(V::add(V::mul(d[r], V::load(mm + i)), V::mul(bxin[r], V::load(mi + i))),
                                            V::mul(yn, V::load(md + i - 1))));
            V::store(wv.curY[r] + i, V::add(dg[r], V::mul(yn, V::load(dd + i - 1))));
        }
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
inline void pipelineColumns(int ncols, int nb, Begin begin, Step step, End end)
{
    const int period = nb > W ? nb : W;
    // Column numbers are never negative: unsigned quotients and remainders
    // by W are a shift and a mask.
    auto startOf = [period](int c) {
        const unsigned u = static_cast<unsigned>(c);
        return static_cast<int>(u / W) * period + static_cast<int>(u % W);
    };
    int next = 0, done = 0;
    for (int st = 0; done < ncols; ++st) {
        int fresh = -1;
        if (next < ncols && startOf(next) == st) {
            fresh = static_cast<int>(static_cast<unsigned>(next) % W);
            begin(next, fresh);
            ++next;
        }
        step(fresh);
        if (startOf(done) + nb - 1 == st) {
            end(done, static_cast<int>(static_cast<unsigned>(done) % W));
            ++done;
        }
    }
}

template <class V>
double computeHR(EngineHR<typename V::T>* e, int L, const char* read, int N, const char* hap, bool trace)
{
    typedef typename V::T T;
    const int W = V::W;
    const bool newRead = e->prevHap == nullptr;
    const PairHMM::Engine::Split sp = e->splitColumns(N, hap);
    FlushToZero ftz;
    if (L == 0)
        return e->finish(L, N, sp, trace);
    HRKernel<V> kern;
    static_cast<HRCells<T>&>(kern) = {e->matchToMatch,         e->indelToMatch,    e->matchToInsertion,
                                      e->insertionToInsertion, e->matchToDeletion, e->deletionToDeletion,
                                      e->priorMatch,           e->priorMismatch,   read};
    const int w = e->stride();
    alignas(32) T run[V::W];
    typename HRKernel<V>::Wave wv;
    // Lanes that hold no column point at rows they may read.
    auto park = [&](T* m, T* y, int i0) {
        for (int r = 0; r < W; ++r) {
            wv.prevM[r] = wv.curM[r] = m;
            wv.prevY[r] = wv.curY[r] = y;
            wv.hb[r] = 'N';
            wv.prior[r] = e->priorMatch;
            wv.i0[r] = i0;
            wv.advance[r] = 0;
            run[r] = 0;
        }
        wv.active = 0;
    };

    kern.readLen = L;
    kern.tables = nullptr;
    kern.uniformII = false;
    if (L >= W) {
        const ReadPriors<T>& priors = threadReadPriors<T>().template forRead<V>(
            e, newRead, read, L, e->priorMatch, e->priorMismatch, e->insertionToInsertion);
        kern.tables = priors.values.data();
        kern.uniformII = priors.uniformII;
        kern.setPriorRows(kern.tables);
    }

    // Forward: column j's block b needs column j-1's blocks b-1 and b.
    const int nb = L / W;
    const int fwdNew = sp.g - sp.p;
    if (nb == 0) {
        for (int j = sp.p + 1; j <= sp.g; ++j) {
            T x = 0;
            kern.forward(e->fm + (j - 1) * w, e->fy + (j - 1) * w, e->fm + j * w, e->fy + j * w, hap[j - 1], 1, L, x);
            e->fx[j - 1] = x;
        }
    } else if (fwdNew > 0) {
        park(e->fm + sp.p * w, e->fy + sp.p * w, 1);
        // Cleared for the rest of the pass by the first column without priors.
        bool tabled = true;
        pipelineColumns<V::W>(
            fwdNew, nb,
            [&](int c, int r) {
                const int j = sp.p + 1 + c;
                wv.prevM[r] = e->fm + (j - 1) * w;
                wv.prevY[r] = e->fy + (j - 1) * w;
                wv.curM[r] = e->fm + j * w;
                wv.curY[r] = e->fy + j * w;
                wv.hb[r] = hap[j - 1];
                wv.prior[r] = kern.priorRow(wv.hb[r]);
                tabled = tabled && wv.prior[r];
                wv.i0[r] = 1;
                wv.advance[r] = W;
                wv.active |= 1u << r;
            },
            [&](int fresh) {
                if (tabled)
                    kern.template forwardWave<true>(wv, laneMask<V>(fresh), T(0), run);
                else
                    kern.template forwardWave<false>(wv, laneMask<V>(fresh), T(0), run);
                for (int r = 0; r < W; ++r)
                    wv.i0[r] += wv.advance[r];
            },
            [&](int c, int r) {
                const int j = sp.p + 1 + c;
                T x = run[r];
                if (wv.prior[r])
                    kern.forward(wv.prevM[r], wv.prevY[r], wv.curM[r], wv.curY[r], wv.prior[r], 1 + nb * W, L, x);
                else
                    kern.forward(wv.prevM[r], wv.prevY[r], wv.curM[r], wv.curY[r], hap[j - 1], 1 + nb * W, L, x);
                e->fx[j - 1] = x;
                wv.active &= ~(1u << r);
                wv.advance[r] = 0;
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
            kern.backward(e->bm + (k - 1) * w, e->by + (k - 1) * w, e->bm + k * w, e->by + k * w, hap[N - k], L - 1, y);
        }
    } else if (bwdNew > 0) {
        park(e->bm + sp.s * w, e->by + sp.s * w, L - W);
        bool tabled = true;
        pipelineColumns<V::W>(
            bwdNew, nbb,
            [&](int c, int r) {
                const int k = sp.s + 1 + c;
                wv.prevM[r] = e->bm + (k - 1) * w;
                wv.prevY[r] = e->by + (k - 1) * w;
                wv.curM[r] = e->bm + k * w;
                wv.curY[r] = e->by + k * w;
                wv.hb[r] = hap[N - k];
                wv.prior[r] = kern.priorRow(wv.hb[r]);
                tabled = tabled && wv.prior[r];
                wv.i0[r] = L - W;
                wv.advance[r] = W;
                wv.active |= 1u << r;
            },
            [&](int fresh) {
                if (tabled)
                    kern.template backwardWave<true>(wv, laneMask<V>(fresh), start, run);
                else
                    kern.template backwardWave<false>(wv, laneMask<V>(fresh), start, run);
                for (int r = 0; r < W; ++r)
                    wv.i0[r] -= wv.advance[r];
            },
            [&](int c, int r) {
                const int k = sp.s + 1 + c;
                T y = run[r];
                if (wv.prior[r])
                    kern.backward(wv.prevM[r], wv.prevY[r], wv.curM[r], wv.curY[r], wv.prior[r], L - W * nbb - 1, y);
                else
                    kern.backward(wv.prevM[r], wv.prevY[r], wv.curM[r], wv.curY[r], hap[N - k], L - W * nbb - 1, y);
                wv.active &= ~(1u << r);
                wv.advance[r] = 0;
                wv.i0[r] = L - W;
            });
    }
    return e->finish(L, N, sp, trace);
}

// Read-major: read positions are the storage rows, haplotype columns (or
// backward columns) the lanes. W rows run as a wave as in the
// haplotype-major kernels, fed by the same pipeline; their deletion chains
// run as one vector. A row's probabilities are broadcast once, when it takes
// its lane.
template <class V>
struct RHKernel {
    typedef typename V::T T;
    typedef typename V::vec vec;
    enum {
        W = V::W
    };

    struct Wave {
        RHRow<T> row[W];
        vec mm[W], gm[W], mi[W], ii[W], md[W], pm[W], px[W];
        vec factor;  // lane r: the deletion chain factor of row r
        const T* prevM[W];
        const T* prevY[W];
        const T* prevX[W];
        T* curM[W];
        T* curY[W];
        int j0[W];
        alignas(16) int advance[W];  // as in the haplotype-major wave
        // The match mask of the row's read base along the pass's columns, or
        // null where the lanes compare bases themselves.
        const T* mask[W];
        unsigned active;

        void take(int r, const RHRow<T>& rw)
        {
            row[r] = rw;
            mm[r] = V::set1(rw.mm), gm[r] = V::set1(rw.gm), mi[r] = V::set1(rw.mi);
            ii[r] = V::set1(rw.ii), md[r] = V::set1(rw.md);
            pm[r] = V::set1(rw.pm), px[r] = V::set1(rw.px);
            factor = V::select(laneMask<V>(r), V::set1(rw.dd), factor);
            advance[r] = W;
            active |= 1u << r;
        }
    };

    const char* hap;
    int N;
    const T* masks;  // from HapMasks
    T* fx;

    // The mask row of read base rb for the forward or backward pass.
    const T* maskRow(char rb, bool backward) const
    {
        if (!masks)
            return nullptr;
        const int off = backward ? 4 : 0;
        switch (rb) {
        case 'A':
            return masks + static_cast<std::size_t>(off) * N;
        case 'C':
            return masks + static_cast<std::size_t>(off + 1) * N;
        case 'G':
            return masks + static_cast<std::size_t>(off + 2) * N;
        case 'T':
            return masks + static_cast<std::size_t>(off + 3) * N;
        case 'N':
            return masks + static_cast<std::size_t>(8) * N;
        default:
            return nullptr;
        }
    }
    T* bx;

    // Forward block j0..j0+W-1 of every row of the wave: M and the insertion
    // row as whole vectors, then the deletion chains side by side.
    inline void forwardWave(const Wave& wv, vec fresh, T init, T* run) const
    {
        vec pt[W], yin[W], yout[W];
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            const int q = wv.j0[r] - 1;
            const vec pi = wv.mask[r] ? V::select(V::load(wv.mask[r] + q), wv.pm[r], wv.px[r])
                                      : V::prior(wv.pm[r], wv.px[r], hap + q, wv.row[r].rb, false);
            const vec a = V::load(wv.prevM[r] + q);
            const vec xv = V::load(wv.prevX[r] + q);
            const vec m =
                V::mul(pi, V::add(V::mul(a, wv.mm[r]), V::mul(V::add(xv, V::load(wv.prevY[r] + q)), wv.gm[r])));
            // M(i, j0-1 .. j0+W-2) from the register rather than loaded back from
            // the store just made, which the store buffer cannot forward.
            pt[r] = V::mul(V::shiftIn(wv.curM[r][q], m), wv.md[r]);
            if (wv.active & (1u << r)) {
                V::store(wv.curM[r] + q + 1, m);
                V::store(fx + q, V::add(V::mul(a, wv.mi[r]), V::mul(xv, wv.ii[r])));
            }
        }
        V::transpose(pt);
        V::store(run, chainLanes<V, false>(V::select(fresh, V::set1(init), V::load(run)), wv.factor, pt, yin, yout));
        V::transpose(yout);
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r)
            if (wv.active & (1u << r))
                V::store(wv.curY[r] + wv.j0[r], yout[r]);
    }

    // Backward block of backward columns k0..k0+W-1 of every row of the wave.
    // Read position 0 has no deletion terms; its factors are 0, which leaves
    // every value as the base forms it.
    inline void backwardWave(const Wave& wv, vec fresh, T init, T* run) const
    {
        vec d[W], dg[W], pt[W], bxv[W], yin[W], yout[W];
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            const int k0 = wv.j0[r];
            // Lane u is backward column k0 + u, haplotype base hap[N - k0 - u].
            const vec pi = wv.mask[r] ? V::select(V::load(wv.mask[r] + k0 - 1), wv.pm[r], wv.px[r])
                                      : V::prior(wv.pm[r], wv.px[r], hap + (N - k0 - W + 1), wv.row[r].rb, true);
            d[r] = V::mul(pi, V::load(wv.prevM[r] + k0 - 1));
            dg[r] = V::mul(d[r], wv.gm[r]);
            bxv[r] = V::load(wv.prevX[r] + k0);
            pt[r] = dg[r];
        }
        V::transpose(pt);
        V::store(run, chainLanes<V, false>(V::select(fresh, V::set1(init), V::load(run)), wv.factor, pt, yin, yout));
        V::transpose(yin);
        V::transpose(yout);
#pragma GCC unroll 8
        for (int r = 0; r < W; ++r) {
            if (!(wv.active & (1u << r)))
                continue;
            const int k0 = wv.j0[r];
            V::store(wv.curY[r] + k0, yout[r]);
            V::store(wv.curM[r] + k0,
                     V::add(V::add(V::mul(d[r], wv.mm[r]), V::mul(bxv[r], wv.mi[r])), V::mul(yin[r], wv.md[r])));
            V::store(bx + k0, V::add(dg[r], V::mul(bxv[r], wv.ii[r])));
        }
    }
};

template <class V>
double computeRH(EngineRH<typename V::T>* e, int L, const char* read, int N, const char* hap, bool trace)
{
    typedef typename V::T T;
    const int W = V::W;
    const PairHMM::Engine::Split sp = e->splitColumns(N, hap);
    FlushToZero ftz;
    if (L == 0)
        return e->finish(L, N, sp, trace);
    const int w = e->stride();
    T* fx = e->fx;
    T* bx = e->bx;
    const T* tr = e->transitions;
    const T* pm = e->priorMatch;
    const T* px = e->priorMismatch;
    RHKernel<V> kern;
    kern.hap = hap;
    kern.masks = nullptr;
    kern.N = N;
    kern.fx = fx;
    kern.bx = bx;
    alignas(32) T run[V::W];
    typename RHKernel<V>::Wave wv;
    auto park = [&](T* m, T* y, int j0) {
        for (int r = 0; r < W; ++r) {
            wv.prevM[r] = wv.prevY[r] = wv.prevX[r] = wv.curM[r] = m;
            wv.curY[r] = y;
            wv.j0[r] = j0;
            wv.advance[r] = 0;
            run[r] = 0;
        }
        wv.active = 0;
        wv.factor = V::set1(T(0));
        for (int r = 0; r < W; ++r) {
            wv.take(r, RHRow<T>::forwardAt(tr, pm, px, read, 1));
            wv.mask[r] = nullptr;
            wv.advance[r] = 0;
        }
        wv.active = 0;
    };

    // Forward: row i's block b needs row i-1's blocks b-1 and b.
    const int nbf = (sp.g - sp.p) / W;
    if (nbf > 0 || (e->bwdCols - sp.s) / W > 0)
        kern.masks = threadHapMasks<T>().forHap(hap, N);
    const int fwdTail = sp.p + 1 + nbf * W;
    auto fwdRow = [&](int i, int r) {
        wv.prevM[r] = e->fm + (i - 1) * w;
        wv.prevY[r] = e->fy + (i - 1) * w;
        wv.prevX[r] = i == 1 ? e->fm : fx;
        wv.curM[r] = e->fm + i * w;
        wv.curY[r] = e->fy + i * w;
        _mm_prefetch(reinterpret_cast<const char*>(wv.curM[r] + sp.p), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(wv.curY[r] + sp.p), _MM_HINT_T0);
    };
    if (nbf == 0) {
        for (int i = 1; i <= L; ++i) {
            fwdRow(i, 0);
            RHRow<T>::forwardAt(tr, pm, px, read, i)
                .forward(hap, wv.prevM[0], wv.prevY[0], wv.prevX[0], wv.curM[0], wv.curY[0], fx, sp.p + 1, sp.g);
        }
    } else {
        park(e->fm, e->fy, sp.p + 1);
        T init = 0;
        pipelineColumns<V::W>(
            L, nbf,
            [&](int c, int r) {
                fwdRow(c + 1, r);
                wv.take(r, RHRow<T>::forwardAt(tr, pm, px, read, c + 1));
                wv.mask[r] = kern.maskRow(wv.row[r].rb, false);
                wv.j0[r] = sp.p + 1;
                init = wv.curY[r][sp.p];
            },
            [&](int fresh) {
                kern.forwardWave(wv, laneMask<V>(fresh), init, run);
                for (int r = 0; r < W; ++r)
                    wv.j0[r] += wv.advance[r];
            },
            [&](int, int r) {
                wv.row[r].forward(hap, wv.prevM[r], wv.prevY[r], wv.prevX[r], wv.curM[r], wv.curY[r], fx, fwdTail,
                                  sp.g);
                wv.active &= ~(1u << r);
                wv.advance[r] = 0;
                wv.j0[r] = sp.p + 1;
            });
    }

    // Backward: row t (read position L - t) block b needs row t-1's blocks b-1
    // and b. Backward column 0 goes first in every row when it is new.
    const int kEnd = e->bwdCols;
    const int nbb = (kEnd - sp.s) / W;
    const int bwdTail = sp.s + 1 + nbb * W;
    auto bwdRow = [&](int t, int r, const RHRow<T>& rw) {
        wv.prevM[r] = e->bm + (t - 1) * w;
        wv.prevX[r] = t == 1 ? e->bm : bx;
        wv.curM[r] = e->bm + t * w;
        wv.curY[r] = e->by + t * w;
        _mm_prefetch(reinterpret_cast<const char*>(wv.curM[r] + sp.s), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(wv.curY[r] + sp.s), _MM_HINT_T0);
        if (sp.s == 0) {
            const T v = wv.prevX[r][0];
            wv.curM[r][0] = v * rw.mi;
            bx[0] = v * rw.ii;
        }
    };
    if (nbb == 0) {
        for (int t = 1; t <= L; ++t) {
            const RHRow<T> rw = RHRow<T>::backwardAt(tr, pm, px, read, L - t);
            bwdRow(t, 0, rw);
            rw.backward(hap, N, wv.prevM[0], wv.prevX[0], wv.curM[0], wv.curY[0], bx, sp.s + 1, kEnd, t == L);
        }
    } else {
        park(e->bm, e->by, sp.s + 1);
        T init = 0;
        pipelineColumns<V::W>(
            L, nbb,
            [&](int c, int r) {
                const RHRow<T> rw = RHRow<T>::backwardAt(tr, pm, px, read, L - 1 - c);
                bwdRow(c + 1, r, rw);
                wv.take(r, rw);
                wv.mask[r] = kern.maskRow(rw.rb, true);
                wv.j0[r] = sp.s + 1;
                init = wv.curY[r][sp.s];
            },
            [&](int fresh) {
                kern.backwardWave(wv, laneMask<V>(fresh), init, run);
                for (int r = 0; r < W; ++r)
                    wv.j0[r] += wv.advance[r];
            },
            [&](int c, int r) {
                wv.row[r].backward(hap, N, wv.prevM[r], wv.prevX[r], wv.curM[r], wv.curY[r], bx, bwdTail, kEnd,
                                   c == L - 1);
                wv.active &= ~(1u << r);
                wv.advance[r] = 0;
                wv.j0[r] = sp.s + 1;
            });
    }
    return e->finish(L, N, sp, trace);
}

}  // namespace

// The compute() of one instruction set's four engines (read-by-haplotype and
// haplotype-by-read, float and double), from its float and double lane types.
// Each instruction-set unit states it once, after its lane types.
#define PAIRHMM_DEFINE_KERNEL(ENGINE, T, KERNEL, LANES)                                                                \
    template <>                                                                                                        \
    double ENGINE<T>::compute(int L, const char* read, int N, const char* hap, bool trace)                             \
    {                                                                                                                  \
        return KERNEL<LANES>(this, L, read, N, hap, trace);                                                            \
    }
#define PAIRHMM_DEFINE_KERNELS(RH, HR, FLOAT_LANES, DOUBLE_LANES)                                                      \
    PAIRHMM_DEFINE_KERNEL(RH, float, computeRH, FLOAT_LANES)                                                           \
    PAIRHMM_DEFINE_KERNEL(RH, double, computeRH, DOUBLE_LANES)                                                         \
    PAIRHMM_DEFINE_KERNEL(HR, float, computeHR, FLOAT_LANES)                                                           \
    PAIRHMM_DEFINE_KERNEL(HR, double, computeHR, DOUBLE_LANES)

#endif
