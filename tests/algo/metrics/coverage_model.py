#!/usr/bin/python3
"""An independent model of the CoverageMetrics summary tables (numpy), drawn
from our per-locus table:

    coverage_model.py DEPTH BED PREFIX --groups N[,N...] [--thresholds T,...]
                      [--bins log|linear,LOW,HIGH,COUNT]

DEPTH is the per-locus table (one partition per --groups entry, in column
order), BED the traversed intervals in genome order. Writes, for every
partition named in the header, PREFIX.NAME_interval_summary, _summary,
_statistics, _cumulative_coverage_counts, _cumulative_coverage_proportions
and _interval_statistics by the rules of the summary tables.
"""
import argparse
import math

import numpy as np

NUDGE = 1e-12


def build_bins(scale, low, high, count):
    if scale == "log":
        edges = [0]
        low = max(low, 1)
        edges.append(low)
        step = math.log10(high - low) / count
        prev = low
        for i in range(1, count):
            v = max(low + int(math.trunc(10 ** ((i - 1) * step))), prev + 1)
            edges.append(v)
            prev = v
        edges.append(high)
    else:
        width = (high - low) / count
        if width < 1.0:
            count, width = high - low, 1.0
        edges = ([0] if low > 0 else []) + [low + int(round(i * width)) for i in range(count + 1)]
    return np.array(edges), high


def bin_of(depths, edges, high):
    d = np.asarray(depths)
    b = np.searchsorted(edges, d, side="right") - 1
    b = np.where(d >= high, len(edges) - 1, b)
    return np.where(d < 0, 0, b)


def hist(depths, edges, high):
    return np.bincount(bin_of(depths, edges, high), minlength=len(edges)).astype(np.int64)


def quantile(c, n, q, edges, high):
    target = n * q
    r, s = 0, 0.0
    while r < len(c) and s < target:
        s += c[r]
        r += 1
    r = max(r, 1)
    return str(edges[r]) if r < len(c) else ">%d" % high


def pct(c, n, t, edges, high):
    if n == 0:
        return NUDGE
    b = int(bin_of([t], edges, high)[0])
    return c[b:].sum() * 100 / n + NUDGE


def mean(total, count):
    return 0.0 if total == 0 else total / count + NUDGE


def cells(depths, count, thresholds, edges, high):
    c = hist(depths, edges, high)
    n = len(depths)
    out = "\t%d\t%.2f\t%s\t%s\t%s" % (depths.sum(), mean(int(depths.sum()), count), quantile(c, n, 0.25, edges, high),
                                      quantile(c, n, 0.5, edges, high), quantile(c, n, 0.75, edges, high))
    for t in thresholds:
        out += "\t%.1f" % pct(c, n, t, edges, high)
    return out


def columns(labels, thresholds):
    out = ""
    for l in labels:
        out += "\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3" % ((l,) * 5)
        for t in thresholds:
            out += "\t%s_%%_above_%d" % (l, t)
    return out


def cumulative(c):
    return np.cumsum(c[::-1])[::-1]


def median_edge(c, n, edges):
    target = n * 0.5
    k = 0
    if target > 0:
        s = 0
        for k in range(len(c)):
            s += c[k]
            if s >= target:
                break
    return edges[k]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("depth")
    ap.add_argument("bed")
    ap.add_argument("prefix")
    ap.add_argument("--groups", required=True)
    ap.add_argument("--thresholds", default="15")
    ap.add_argument("--bins", default="log,1,500,499")
    a = ap.parse_args()
    scale, low, high, count = a.bins.split(",")
    edges, high = build_bins(scale, int(low), int(high), int(count))
    thresholds = [int(t) for t in a.thresholds.split(",")]
    sizes = [int(g) for g in a.groups.split(",")]

    lines = open(a.depth).read().rstrip("\n").split("\n")
    header = lines[0].split("\t")
    names = [h[:-len("_Average_Depth")] for h in header if h.endswith("_Average_Depth")]
    depth_cols = [i for i, h in enumerate(header) if h.endswith("_Depth") and not h.endswith("_Average_Depth")
                  and i > 1]
    rows = [l.split("\t") for l in lines[1:]]
    contig = np.array([r[0].rsplit(":", 1)[0] for r in rows])
    pos = np.array([int(r[0].rsplit(":", 1)[1]) - 1 for r in rows])
    total = np.array([int(r[1]) for r in rows], dtype=np.int64)
    groups = np.array([[int(r[i]) for i in depth_cols] for r in rows], dtype=np.int64).reshape(len(rows), -1)
    intervals = [(f.split()[0], int(f.split()[1]), int(f.split()[2])) for f in open(a.bed) if f.strip()]

    first = 0
    for name, size in zip(names, sizes):
        labels = [header[i][:-len("_Depth")] for i in depth_cols[first:first + size]]
        g = groups[:, first:first + size]
        first += size
        base = "%s.%s_" % (a.prefix, name)
        loci = len(rows)
        # Interval summary and statistics.
        summary = "Target\ttotal_coverage\taverage_coverage" + columns(labels, thresholds) + "\n"
        ranks = np.zeros((size, len(edges)), dtype=np.int64)
        for c, s, e in intervals:
            sel = (contig == c) & (pos >= s) & (pos < e)
            n = int(sel.sum())
            if n == 0:
                continue
            summary += "%s:%d-%d\t%d\t%.2f" % (c, s + 1, e, total[sel].sum(), mean(int(total[sel].sum()), n))
            medians = []
            for k in range(size):
                summary += cells(g[sel, k], n, thresholds, edges, high)
                medians.append(median_edge(hist(g[sel, k], edges, high), n, edges))
            summary += "\n"
            for j, m in enumerate(sorted(medians, reverse=True)):
                ranks[j, bin_of([m], edges, high)[0]] += 1
        open(base + "interval_summary", "w").write(summary)
        text = "".join("\tdepth>=%d" % x for x in edges) + "\n"
        for i in range(size):
            text += "At_least_%d_samples" % (i + 1) + "".join("\t%d" % x for x in cumulative(ranks[i])) + "\n"
        open(base + "interval_statistics", "w").write(text)
        # Sample summary and statistics.
        text = "sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3"
        text += "".join("\t%%_bases_above_%d" % t for t in thresholds) + "\n"
        for k in range(size):
            text += labels[k] + cells(g[:, k], loci, thresholds, edges, high) + "\n"
        text += "Total\t%d\t%.2f\tN/A\tN/A\tN/A\n" % (total.sum(), mean(int(total.sum()), loci))
        open(base + "summary", "w").write(text)
        text = "Source_of_reads" + "".join("\tfrom_%d_to_%d)" % (edges[j - 1], edges[j])
                                           for j in range(1, len(edges)))
        text += "\tfrom_%d_to_inf\n" % edges[-1]
        for k in range(size):
            text += "sample_" + labels[k] + "".join("\t%d" % x for x in hist(g[:, k], edges, high)) + "\n"
        open(base + "statistics", "w").write(text)
        # Cumulative coverage.
        ranked = -np.sort(-g, axis=1)
        text = "".join("\tgte_%d" % x for x in edges) + "\n"
        for i in range(size):
            text += "NSamples_%d" % (i + 1) + "".join(
                "\t%d" % x for x in cumulative(hist(ranked[:, i], edges, high))) + "\n"
        open(base + "cumulative_coverage_counts", "w").write(text)
        text = "".join("\tgte_%d" % x for x in edges) + "\n"
        for k in range(size):
            s = cumulative(hist(g[:, k], edges, high))
            text += labels[k] + "".join("\t%.2f" % (x / s[0]) for x in s) + "\n"
        open(base + "cumulative_coverage_proportions", "w").write(text)


if __name__ == "__main__":
    main()
