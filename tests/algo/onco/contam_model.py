#!/usr/bin/python3
"""An independent model of ContaminationAssessment's table (pysam, numpy,
scipy), written from the rules rather than from our code:

  contam_model.py BAM POP_VCF GT_VCF TYPE [TRIM_FRAC TRIM_THRESH] [+ TYPE [TRIM_FRAC TRIM_THRESH]]...

Sites: population SNVs with a frequency for CEU where the genotype VCF's
first sample is "1/1". Pileups: reads without flags 0x704, every aligned
(M/=/X) base at a site, counted when its quality and the read's mapping
quality reach 20, after the adapter clipping of short fragments. Per site
and group: natural-log likelihoods on the grid f_l = 1 - l/N (N = 1001),
p = 1 - betainc(mis + 1, match + 1, 0.5); per group a stable sort by p,
trimming, sums, weights e^(S - S_m) and the interval walk. Prints the table
text. Several tables of one BAM come from one start (the pileups made once)
when their settings are joined by "+" words: each table then follows a line
"== " and its settings."""
import sys

import numpy as np
import pysam
from scipy.special import betainc

N = 1001
MIN_BQ = 20
MIN_MQ = 20
MIN_BASECOUNT = 500


def population_sites(pop_path, gt_path):
    freqs = {}
    for line in pysam.BGZFile(pop_path):
        line = line.decode()
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        if len(f[3]) != 1 or len(f[4]) != 1:
            continue
        for entry in f[7].split(";"):
            if entry.startswith("CEU={"):
                body = entry[5:-1]
                a, b = body.split(",")
                v = float(a.split("=")[1])
                first, second = a[0], b[0]
                major, minor, q = (first, second, 1 - v) if v > 0.5 else (second, first, v)
                freqs[(f[0], int(f[1]) - 1)] = (major, minor, q)
    sites = []
    for line in pysam.BGZFile(gt_path):
        line = line.decode()
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        key = (f[0], int(f[1]) - 1)
        if len(f[3]) != 1 or len(f[4]) != 1 or key not in freqs:
            continue
        fmt = f[8].split(":")
        if "GT" not in fmt or f[9].split(":")[fmt.index("GT")] != "1/1":
            continue
        sites.append((key[0], key[1], f[4][0]) + freqs[key])
    return sorted(sites, key=lambda s: (s[0], s[1]))


def clip_window(read):
    """The reference window of the read's bases that count."""
    lo, hi = read.reference_start, read.reference_end
    t = read.template_length
    if t != 0 and t <= 100 and (read.flag & 0xD) == 0x1 and (read.is_reverse != read.mate_is_reverse):
        if read.is_reverse and read.reference_end > read.next_reference_start + 1:
            lo = max(lo, read.next_reference_start)
        if not read.is_reverse and read.reference_start <= read.next_reference_start + t:
            hi = min(hi, read.reference_start + abs(t))
    return lo, hi


def groups_of(bam, kind):
    rgs = bam.header.to_dict().get("RG", [])
    if kind == "READGROUP":
        names = [rg["ID"] for rg in rgs]
        return names, {rg["ID"]: k for k, rg in enumerate(rgs)}
    if kind == "SAMPLE":
        names = []
        for rg in rgs:
            if rg["SM"] not in names:
                names.append(rg["SM"])
        return names, {rg["ID"]: names.index(rg["SM"]) for rg in rgs}
    return ["META"], None


def site_entries(bam, sites):
    """Per usable site: its population fields and the (read group, base,
    quality, counted) of each read aligned there."""
    out = []
    for contig, pos, gt_allele, major, minor, q in sites:
        entries = []
        for read in bam.fetch(contig, pos, pos + 1):
            if read.flag & 0x704:
                continue
            lo, hi = clip_window(read)
            if not lo <= pos < hi:
                continue
            for qpos, rpos in read.get_aligned_pairs(matches_only=True):
                if rpos == pos:
                    good = read.query_qualities[qpos] >= MIN_BQ and read.mapping_quality >= MIN_MQ
                    rg = read.get_tag("RG") if read.has_tag("RG") else None
                    entries.append((rg, read.query_sequence[qpos], read.query_qualities[qpos], good))
                    break
        if not entries or minor != gt_allele:
            continue
        out.append((major, minor, q, entries))
    return out


def site_records(bam, pileups, kind):
    names, group_of = groups_of(bam, kind)
    records = [[] for _ in names]
    grid = 1 - np.arange(N) / N
    for major, minor, q, entries in pileups:
        for g in range(len(names)):
            counted = [(b, qual) for rg, b, qual, good in entries
                       if good and (0 if group_of is None else group_of[rg]) == g and b in "ACGT"]
            ll = np.zeros(N)
            for b, qual in counted:
                e = 10 ** (-qual / 10)
                if b == minor:
                    ll += np.log((1 - grid) * (1 - e) + grid * ((1 - e) * q + (1 - q) * e / 3))
                elif b == major:
                    ll += np.log((1 - grid) * e / 3 + grid * ((e / 3) * q + (1 - q) * (1 - e)))
            match = sum(1 for b, _ in counted if b == minor)
            mis = sum(1 for b, _ in counted if b == major)
            p = 1 - betainc(mis + 1, match + 1, 0.5)
            records[g].append((p, match, mis, ll))
    return names, records


def estimate(recs, trim_frac, trim_thresh):
    n = len(recs)
    if n == 0 or sum(r[1] + r[2] for r in recs) < MIN_BASECOUNT:
        return None
    order = sorted(recs, key=lambda r: -r[0])
    k = int(n * trim_frac)
    t = 0
    while t < k and order[t][0] >= trim_thresh:
        t += 1
    s = np.sum([r[3] for r in order[t:]], axis=0)
    m = int(np.argmax(s))
    w = np.exp(s - s[m])
    w /= w.sum()
    lo = hi = m
    mass = w[m]
    if mass >= 0.95:
        lo, hi = (m - 1, m) if m > 0 else (0, 1)
    while mass < 0.95:
        if lo == 0:
            hi += 1
            mass += w[hi]
        elif hi == N - 1:
            lo -= 1
            mass += w[lo]
        elif w[lo] >= w[hi]:
            lo -= 1
            mass += w[lo]
        else:
            hi += 1
            mass += w[hi]
    return (100 * (N - m) / N, 100 * (hi - lo) / N, 100 * (N - hi) / N, 100 * (N - lo) / N, n - t)


def table(bam, pileups, kind, trim_frac, trim_thresh):
    names, records = site_records(bam, pileups, kind)
    out = ("name\tpopulation\tpopulation_fit\tcontamination\tconfidence_interval_95_width\t"
           "confidence_interval_95_low\tconfidence_interval_95_high\tsites\n")
    for name, recs in zip(names, records):
        row = estimate(recs, trim_frac, trim_thresh)
        if row:
            out += "%s\tCEU\tn/a\t%3.3f\t%3.3f\t%3.3f\t%3.3f\t%d\n" % ((name,) + row)
    return out


def main():
    bam_path, pop, gt = sys.argv[1:4]
    checks = [[]]
    for word in sys.argv[4:]:
        if word == "+":
            checks.append([])
        else:
            checks[-1].append(word)
    bam = pysam.AlignmentFile(bam_path)
    pileups = site_entries(bam, population_sites(pop, gt))
    for check in checks:
        kind = check[0]
        trim_frac = float(check[1]) if len(check) > 1 else 0.01
        trim_thresh = float(check[2]) if len(check) > 2 else 0.95
        if len(checks) > 1:
            sys.stdout.write("== " + " ".join(check) + "\n")
        sys.stdout.write(table(bam, pileups, kind, trim_frac, trim_thresh))


if __name__ == "__main__":
    main()
