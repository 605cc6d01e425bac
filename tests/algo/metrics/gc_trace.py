#!/usr/bin/python3
"""Checks our GCBias tables against Picard's, from Picard's own counts under
our rules where the two differ:
  - reads whose window starts within a contig's last 100 bases (no window
    is computed there) count for no GC value; Picard credits them to GC 0,
    in rows without windows, which also raises its mean coverage M;
  - GC 50 adds to both dropouts; Picard's GC_DROPOUT leaves it out;
  - a read group's key is its PU, else its ID; Picard says "unknown"
    (--alias VALUE=OURS renames Picard's READ_GROUP cells).

    gc_trace.py PICARD_DETAIL PICARD_SUMMARY OUR_DETAIL OUR_SUMMARY [--alias unknown=rg2]

WINDOWS, READ_STARTS, MEAN_BASE_QUALITY, TOTAL_CLUSTERS and ALIGNED_READS
must be equal; the derived doubles within 1e-6 of the values recomputed from
Picard's counts.
"""
import argparse
import math
import sys


def table(path, picard):
    lines = open(path).read().split("\n")
    if picard:
        i = next(k for k, l in enumerate(lines) if l.startswith("## METRICS CLASS"))
        lines = lines[i + 1:]
    header = lines[0].rstrip("\t").split("\t")
    rows = []
    for l in lines[1:]:
        if not l.strip():
            break
        rows.append(dict(zip(header, l.rstrip("\n").split("\t"))))
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pd")
    ap.add_argument("ps")
    ap.add_argument("od")
    ap.add_argument("os")
    ap.add_argument("--alias", action="append", default=[])
    a = ap.parse_args()
    alias = dict(x.split("=", 1) for x in a.alias)

    def key(r):
        return (r["ACCUMULATION_LEVEL"], r["READS_USED"], r.get("SAMPLE", ""), r.get("LIBRARY", ""),
                alias.get(r.get("READ_GROUP", ""), r.get("READ_GROUP", "")))

    problems = []
    groups = {}
    for r in table(a.pd, True):
        if int(r["WINDOWS"]) > 0:
            groups.setdefault(key(r), []).append(r)
    ours = {}
    for r in table(a.od, False):
        ours.setdefault(key(r), {})[int(r["GC"])] = r
    if set(groups) != set(ours):
        problems.append("groups: picard %s, ours %s" % (sorted(groups), sorted(ours)))
    derived = {}
    for k, rows in groups.items():
        W = sum(int(r["WINDOWS"]) for r in rows)
        R = sum(int(r["READ_STARTS"]) for r in rows)
        M = R / W
        at = gc = 0.0
        for r in rows:
            g, w, s = int(r["GC"]), int(r["WINDOWS"]), int(r["READ_STARTS"])
            o = ours.get(k, {}).get(g)
            if o is None:
                problems.append("%s GC %d missing in ours" % (k, g))
                continue
            for c in ("WINDOWS", "READ_STARTS", "MEAN_BASE_QUALITY"):
                if int(o[c]) != int(r[c]):
                    problems.append("%s GC %d %s: picard %s, ours %s" % (k, g, c, r[c], o[c]))
            for c, v in (("NORMALIZED_COVERAGE", s / w / M), ("ERROR_BAR_WIDTH", math.sqrt(s) / w / M)):
                if abs(float(o[c]) - v) > 1e-6:
                    problems.append("%s GC %d %s: expected %.7f, ours %s" % (k, g, c, v, o[c]))
            d = (w / W - s / R) * 100
            if d > 0:
                if g <= 50:
                    at += d
                if g >= 50:
                    gc += d
        nc = []
        for lo, hi in ((0, 19), (20, 39), (40, 59), (60, 79), (80, 100)):
            sel = [r for r in rows if lo <= int(r["GC"]) <= hi]
            ws = sum(int(r["WINDOWS"]) for r in sel)
            nc.append(sum(int(r["READ_STARTS"]) for r in sel) / (ws * M) if ws else 0.0)
        derived[k] = [at, gc] + nc
    columns = ["AT_DROPOUT", "GC_DROPOUT", "GC_NC_0_19", "GC_NC_20_39", "GC_NC_40_59", "GC_NC_60_79", "GC_NC_80_100"]
    psum = {key(r): r for r in table(a.ps, True)}
    osum = {key(r): r for r in table(a.os, False)}
    for k, values in derived.items():
        o, p = osum.get(k), psum.get(k)
        if o is None or p is None:
            problems.append("%s: summary missing (picard %s, ours %s)" % (k, p is not None, o is not None))
            continue
        for c in ("TOTAL_CLUSTERS", "ALIGNED_READS"):
            if int(o[c]) != int(p[c]):
                problems.append("%s %s: picard %s, ours %s" % (k, c, p[c], o[c]))
        for c, v in zip(columns, values):
            if abs(float(o[c]) - v) > 1e-6:
                problems.append("%s %s: expected %.7f, ours %s" % (k, c, v, o[c]))
    for p in problems[:40]:
        print(p)
    if problems:
        print("%d differences" % len(problems))
        sys.exit(1)
    print("ok: %d groups" % len(derived))


if __name__ == "__main__":
    main()
