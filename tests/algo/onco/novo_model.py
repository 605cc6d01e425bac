#!/usr/bin/env python3
"""Somalux's per-locus statistics recomputed from the test hook's dump: for
each locus the clip x allele matrix, and per clip its sample, mapping
quality and status word; then the TNInfo of mask 0x40 and of mask 0x10 (in
that order: a syn level may rewrite the REF column) and the high-confidence
counts of every ALT under both masks, as the engine computed them. Prints
"ok LOCI CLIPS" or the first difference beyond 1e-9, and exits 1 on one."""
import math
import sys

import numpy as np

LOG2 = math.log10(2.0)


def sum_log10(a, b):
    """The table-based log10(10^a + 10^b): the difference rounded to 1e-4."""
    if math.isnan(a) or math.isnan(b):
        return math.nan
    lo, hi = min(a, b), max(a, b)
    if lo == -math.inf or hi == -math.inf or hi - lo >= 8:
        return hi
    i = math.floor((hi - lo) * 10000 + 0.5)
    return hi + math.log10(1.0 + 10.0 ** (-i * 0.0001))


def tn_info(M, tumor, mapq, status, mask, syn, min_tf, min_nf):
    R, A = M.shape
    n_alt = A - 1
    has = [(s & mask) == mask for s in status]
    G = np.zeros((A, A))
    for r in range(R):
        if has[r] and not tumor[r]:
            for i in range(A):
                for j in range(i, A):
                    G[i, j] += sum_log10(M[r, i] - LOG2, M[r, j] - LOG2)
    gi, gj, best = 0, 0, G[0, 0]
    for i in range(A):
        for j in range(i, A):
            if G[i, j] > best:
                gi, gj, best = i, j, G[i, j]
    ref = M[:, 0].copy()
    if 1 <= syn <= 4 and (gi, gj) != (0, 0):
        for r in range(R):
            if has[r]:
                ref[r] = M[r, gi] if gi == gj else sum_log10(M[r, gi] - LOG2, M[r, gj] - LOG2)
                M[r, 0] = ref[r]
    refc, altc = [0] * n_alt, [0] * n_alt
    for r in range(R):
        if not (has[r] and tumor[r]):
            continue
        for k in range(n_alt):
            d = ref[r] - M[r, k + 1]
            if abs(d) >= 0.1:
                if ref[r] > M[r, k + 1]:
                    refc[k] += 1
                else:
                    altc[k] += 1
    af = [altc[k] / (altc[k] + refc[k]) if altc[k] + refc[k] > 0 else 0.0 for k in range(n_alt)]
    tgl, ngl, nglf = [0.0] * A, [0.0] * A, [0.0] * A

    def lg(x):
        return math.log10(x) if x > 0 else -math.inf

    for r in range(R):
        if not has[r]:
            continue
        if tumor[r]:
            tgl[0] += ref[r]
            for k in range(n_alt):
                f = max(af[k], min_tf)
                tgl[k + 1] += sum_log10(lg(f) + M[r, k + 1], lg(1 - f) + ref[r])
        else:
            nglf[0] += ref[r]
            if mapq[r] > 0:
                ngl[0] += ref[r]
            for k in range(n_alt):
                f = max(af[k], min_nf)
                if mapq[r] > 0:
                    ngl[k + 1] += sum_log10(M[r, k + 1], ref[r]) - LOG2
                nglf[k + 1] += sum_log10(lg(f) + M[r, k + 1], lg(1 - f) + ref[r])
    return [gi, gj] + af + refc + altc + tgl + ngl + nglf


def alt_ref(M, tumor, status, mask, a, has_normal, factor):
    R = M.shape[0]
    ds = [M[r, a + 1] - M[r, 0] for r in range(R) if tumor[r]]
    ds = [d for d in ds if d >= 0.1]
    mean = sum(ds) / len(ds) if ds else 0.0
    T = max(mean * factor, 0.1)
    c = [0] * 6
    for r in range(R):
        if tumor[r]:
            x, m = M[r, a + 1], M[r, 0]
            if abs(x - m) >= T:
                c[0 if x > m else 1] += 1
    if has_normal:
        for r in range(R):
            if tumor[r] or (status[r] & mask) != mask:
                continue
            m, t = M[r, 0], M[r, a + 1]
            if abs(m - t) >= 0.1:
                c[3 if m > t else 2] += 1
                if abs(t - m) >= T:
                    c[4 if t > m else 5] += 1
    return c


def close(a, b):
    if math.isnan(a) and math.isnan(b):
        return True
    if math.isinf(a) or math.isinf(b):
        return a == b
    return abs(a - b) <= 1e-9


def main(path):
    loci = clips = 0
    with open(path) as f:
        blocks = f.read().split("\nL ")
    for block in blocks:
        lines = block.strip().split("\n")
        if not lines or not lines[0]:
            continue
        head = lines[0].split()
        if head[0] == "L":
            head = head[1:]
        locus, A, R, syn, has_normal = (int(x) for x in head[:5])
        min_tf, min_nf, factor = (float.fromhex(x) for x in head[5:8])
        rows = [l.split() for l in lines[1:1 + R]]
        tumor = [int(w[1]) for w in rows]
        mapq = [int(w[2]) for w in rows]
        status = [int(w[3]) for w in rows]
        M = np.array([[float.fromhex(x) for x in w[4:]] for w in rows]).reshape(R, A)
        for line in lines[1 + R:]:
            w = line.split()
            if w[0] == "T":
                mask = int(w[1])
                got = [float.fromhex(x) for x in w[2:]]
                want = tn_info(M, tumor, mapq, status, mask, syn, min_tf, min_nf)
            else:
                mask, a = int(w[1]), int(w[2])
                got = [int(x) for x in w[3:]]
                want = alt_ref(M, tumor, status, mask, a, has_normal, factor)
            if len(got) != len(want) or not all(close(x, y) for x, y in zip(got, want)):
                print("locus %d %s: got %s, want %s" % (locus, line[:40], got, want))
                return 1
        loci += 1
        clips += R
    print("ok %d %d" % (loci, clips))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
