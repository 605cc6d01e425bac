// The cells of the pair-HMM one at a time, in the operation order every
// engine keeps: the whole passes of the scalar engines, and the cells of the
// vectorised engines that fall outside a full vector block. Everything here
// has internal linkage, since the instruction-set units include it too and
// no copy compiled with their flags may stand in for the scalar engines'.
#ifndef ALGO_PAIRHMM_PAIRHMMCELLS_H
#define ALGO_PAIRHMM_PAIRHMMCELLS_H

#include "algo/pairhmm/pairhmmengine.h"

namespace {

// Haplotype-major storage: a row is a haplotype column, read positions lie
// side by side, and the per-position arrays are indexed by read position.
template <class T>
struct HRCells {
    const T *mm, *gm, *mi, *ii, *md, *dd, *pm, *px;
    const char* read;

    // Forward column j (rows mc, yc) from column j-1 (rows mp, yp), read
    // positions from..L; x carries X of column j-1 along the read.
    inline void forward(const T* mp, const T* yp, T* mc, T* yc, char hb, int from, int L, T& x) const
    {
        forwardCells(
            mp, yp, mc, yc, [&](int i) { return pairHMMBasesMatch(read[i], hb) ? pm[i] : px[i]; }, from, L, x);
    }
    // The same with the priors of the column's base along the read at hand
    // (the value the comparison above picks, without its branches).
    inline void forward(const T* mp, const T* yp, T* mc, T* yc, const T* prior, int from, int L, T& x) const
    {
        forwardCells(
            mp, yp, mc, yc, [prior](int i) { return prior[i]; }, from, L, x);
    }
    template <class Prior>
    inline void forwardCells(const T* mp, const T* yp, T* mc, T* yc, Prior priorAt, int from, int L, T& x) const
    {
        T xr = x;
        for (int i = from; i <= L; ++i) {
            const T p = priorAt(i - 1);
            const T a = mp[i - 1];
            mc[i] = p * (a * mm[i - 1] + (xr + yp[i - 1]) * gm[i - 1]);
            xr = a * mi[i - 1] + xr * ii[i - 1];
            yc[i] = mp[i] * md[i - 1] + yp[i] * dd[i - 1];
        }
        x = xr;
    }

    // Backward column k (rows bmc, byc) from column k-1 (rows bmp, byp), read
    // positions from down to 1, then position 0, which has no deletion chain:
    // the first deletion row is the start state. y carries BX along the read.
    inline void backward(const T* bmp, const T* byp, T* bmc, T* byc, char hb, int from, T& y) const
    {
        backwardCells(
            bmp, byp, bmc, byc, [&](int i) { return pairHMMBasesMatch(read[i], hb) ? pm[i] : px[i]; }, from, y);
    }
    inline void backward(const T* bmp, const T* byp, T* bmc, T* byc, const T* prior, int from, T& y) const
    {
        backwardCells(
            bmp, byp, bmc, byc, [prior](int i) { return prior[i]; }, from, y);
    }
    template <class Prior>
    inline void backwardCells(const T* bmp, const T* byp, T* bmc, T* byc, Prior priorAt, int from, T& y) const
    {
        T yr = y;
        for (int i = from; i >= 1; --i) {
            const T p = priorAt(i);
            const T d = p * bmp[i + 1];
            const T yn = byp[i];
            bmc[i] = (d * mm[i] + yr * mi[i]) + yn * md[i - 1];
            byc[i] = d * gm[i] + yn * dd[i - 1];
            yr = d * gm[i] + yr * ii[i];
        }
        const T p = priorAt(0);
        const T d = p * bmp[1];
        bmc[0] = d * mm[0] + yr * mi[0];
        byc[0] = d * gm[0];
        y = yr;
    }
};

// Read-major storage: a row is a read position, and its probabilities are
// the same for every column of the row.
template <class T>
struct RHRow {
    T mm, gm, mi, ii, md, dd, pm, px;
    char rb;

    // Forward row i: transitions and priors of position i-1.
    static RHRow forwardAt(const T* transitions, const T* pm, const T* px, const char* read, int i)
    {
        const T* tr = transitions + 6 * (i - 1);
        return RHRow{tr[0], tr[1], tr[2], tr[3], tr[4], tr[5], pm[i - 1], px[i - 1], read[i - 1]};
    }
    // Backward row of read position i: transitions and priors of position i,
    // deletion terms of position i-1 (none at i = 0).
    static RHRow backwardAt(const T* transitions, const T* pm, const T* px, const char* read, int i)
    {
        const T* tr = transitions + 6 * i;
        const T md = i >= 1 ? tr[-2] : T(0), dd = i >= 1 ? tr[-1] : T(0);
        return RHRow{tr[0], tr[1], tr[2], tr[3], md, dd, pm[i], px[i], read[i]};
    }

    // Forward row from the previous row (mp, yp, insertion values xp) for
    // columns from..to; the insertion row fx is rewritten in place.
    inline void forward(const char* hap, const T* mp, const T* yp, const T* xp, T* mc, T* yc, T* fx, int from,
                        int to) const
    {
        for (int j = from; j <= to; ++j) {
            const T p = pairHMMBasesMatch(rb, hap[j - 1]) ? pm : px;
            const T a = mp[j - 1];
            const T x = xp[j - 1];
            mc[j] = p * (a * mm + (x + yp[j - 1]) * gm);
            fx[j - 1] = a * mi + x * ii;
            yc[j] = mc[j - 1] * md + yc[j - 1] * dd;
        }
    }

    // Backward row from the previous row (bmp, insertion values bxp) for
    // backward columns from..to; First: read position 0, without deletion
    // chain. The insertion row bx is rewritten in place.
    template <bool First>
    inline void backward(const char* hap, int N, const T* bmp, const T* bxp, T* bmc, T* byc, T* bx, int from,
                         int to) const
    {
        for (int k = from; k <= to; ++k) {
            const T p = pairHMMBasesMatch(rb, hap[N - k]) ? pm : px;
            const T d = p * bmp[k - 1];
            const T v = bxp[k];
            if (!First) {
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
    inline void backward(const char* hap, int N, const T* bmp, const T* bxp, T* bmc, T* byc, T* bx, int from, int to,
                         bool first) const
    {
        if (first)
            backward<true>(hap, N, bmp, bxp, bmc, byc, bx, from, to);
        else
            backward<false>(hap, N, bmp, bxp, bmc, byc, bx, from, to);
    }
};

}  // namespace

#endif
