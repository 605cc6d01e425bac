#!/usr/bin/python3
"""An independent model of RAzizazuvizu's genotyping of one locus: the tumor
allele counts and fractions, the tumor and normal likelihood sums, TLOD and
NLOD, the candidate ALTs and the call, the record's AF, GT, TLOD and NLOD,
the strand-artifact values and the germline_risk, triallelic_site and
strand_artifact filters, from the engine's per-locus dumps.

    genotype_model.py DUMP

DUMP holds blocks "L CONTIG POS0 NALLELE" followed by one line per clip,
"C STATUS TUMOR MAPQ MATE REVERSE V0 V1 ..." (the clip x allele row as hex
floats). Output: one line per call, "CONTIG POS AF TLOD NLOD TUMOR_GT
NORMAL_GT NORMAL_AF TLOD_FWD TLOD_REV POWER_FWD POWER_REV FILTERS" as the
VCF prints them ("." where absent, FILTERS sorted and comma-joined, "."
for none of the three). No dbSNP, so the normal threshold is min_normal_lod.
"""
import math
import sys

import numpy as np

sys.path.insert(0, __import__("os").path.dirname(__file__))
from power_model import lod_threshold, power_from_threshold  # noqa: E402

PASS_BASE = 0x1
PASS_OVERLAP = 0x40
F32 = lambda x: float(np.float32(x))  # noqa: E731
MIN_INIT_TUMOR_LOD = F32(4.0)
MIN_INIT_NORMAL_LOD = 0.5
MIN_NORMAL_LOD = F32(2.2)
MIN_SB_LOD = F32(2.0)
MIN_SB_POWER = F32(0.9)
POWER_ERROR = F32(0.001)
LOG10_TWO = 0.3010299956639812


def sum_log10(a, b):
    """log10(10^a + 10^b) by the 1e-4-step table of the engine."""
    if math.isnan(a) or math.isnan(b):
        return math.nan
    lo, hi = min(a, b), max(a, b)
    if lo == -math.inf or hi == -math.inf or hi - lo >= 8:
        return hi
    i = int(math.floor((hi - lo) * 10000 + 0.5))
    return hi + math.log10(1.0 + math.pow(10.0, -i * 0.0001))


def log10(x):
    return -math.inf if x == 0 else math.log10(x)


def confident(row):
    """The allele a read supports by more than 0.2 over any other, or -1."""
    best = second = -1
    for k, v in enumerate(row):
        if best < 0:
            best = k
        elif v - row[best] > 1e-6:
            second, best = best, k
        elif second < 0 or v - row[second] > 1e-6:
            second = k
    if best < 0 or second < 0 or not (row[best] - row[second] > 0.2):
        return -1
    return best


def strand_power(depth, x):
    k, frac = lod_threshold(depth, POWER_ERROR, 0.0, MIN_SB_LOD)
    return 0.0 if k < 0 else float(power_from_threshold(depth, k, POWER_ERROR, x, frac, 0.0))


def call(contig, pos, clips, n_allele):
    n_alt = n_allele - 1
    count = [0] * n_allele
    for st, tumor, mapq, _, _, row in clips:
        if st & PASS_OVERLAP and tumor and mapq != 0:
            a = confident(row)
            if a >= 0:
                count[a] += 1
    f = [count[k + 1] / (count[0] + count[k + 1]) if count[0] + count[k + 1] else 0.0 for k in range(n_alt)]
    tgl = [0.0] * n_allele
    ngl = [0.0] * n_allele
    for r, (st, tumor, mapq, mate, _, row) in enumerate(clips):
        if not st & PASS_OVERLAP:
            continue
        if tumor:
            tgl[0] += row[0]
            for k in range(n_alt):
                tgl[k + 1] += sum_log10(log10(f[k]) + row[k + 1], log10(1 - f[k]) + row[0])
            continue
        if mate > r and clips[mate][0] & PASS_BASE:
            mapq = clips[mate][2]
        if mapq == 0:
            continue
        ngl[0] += row[0]
        for k in range(n_alt):
            ngl[k + 1] += sum_log10(row[k + 1], row[0]) - LOG10_TWO
    tlod = [tgl[k + 1] - tgl[0] for k in range(n_alt)]
    nlod = [ngl[0] - ngl[k + 1] for k in range(n_alt)]
    passing = [k for k in range(n_alt) if tlod[k] >= MIN_INIT_TUMOR_LOD and nlod[k] >= MIN_INIT_NORMAL_LOD]
    if not passing:
        return None
    s = passing[0]
    for k in passing:
        if tlod[k] > tlod[s]:
            s = k
    filters = set()
    if nlod[s] < MIN_NORMAL_LOD:
        filters.add("germline_risk")
    if len(passing) != 1:
        filters.add("triallelic_site")
    ref = alt = 0
    for st, tumor, _, _, _, row in clips:
        if st & PASS_OVERLAP and not tumor:
            a = confident(row)
            ref += a == 0
            alt += a == s + 1
    normal_af = "%0.3f" % (alt / (ref + alt)) if ref + alt >= 1 else "."
    strand = [".", ".", ".", "."]
    if len(passing) == 1:
        depth, refs, alts = [0, 0], [0, 0], [0, 0]
        for st, tumor, mapq, _, rev, row in clips:
            if st & PASS_OVERLAP and tumor and mapq != 0:
                depth[rev] += 1
                a = confident(row)
                refs[rev] += a == 0
                alts[rev] += a == s + 1
        af = [alts[d] / (refs[d] + alts[d]) if refs[d] + alts[d] else 0.0 for d in (0, 1)]
        lod = [0.0, 0.0]
        for st, tumor, _, _, rev, row in clips:
            if st & PASS_OVERLAP and tumor:
                lod[rev] += sum_log10(log10(af[rev]) + row[s + 1], log10(1 - af[rev]) + row[0]) - row[0]
        power = [strand_power(depth[d], f[s]) for d in (0, 1)]
        if any(power[d] > MIN_SB_POWER and lod[d] < MIN_SB_LOD for d in (0, 1)):
            filters.add("strand_artifact")
        strand = ["%.2f" % lod[0], "%.2f" % lod[1], "%.3f" % power[0], "%.3f" % power[1]]
    return "\t".join([contig, str(pos + 1), "%0.3f" % f[s], "%.2f" % tlod[s], "%.2f" % nlod[s], "0/1", "0/0",
                      normal_af] + strand + [",".join(sorted(filters)) or "."])


def main():
    out = set()
    block = None
    with open(sys.argv[1]) as dump:
        for line in dump:
            w = line.split()
            if w[0] == "L":
                if block:
                    out.add(call(*block))
                block = (w[1], int(w[2]), [], int(w[3]))
            else:
                st, tumor, mapq, mate, rev = (int(x) for x in w[1:6])
                block[2].append((st, tumor, mapq, mate, rev, [float.fromhex(v) for v in w[6:]]))
    if block:
        out.add(call(*block))
    out.discard(None)
    for line in sorted(out):
        print(line)


if __name__ == "__main__":
    main()
