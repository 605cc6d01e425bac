#!/usr/bin/python3
"""The qualities a recalibration table gives each read, computed straight
from the table's rows, compared with a recalibrated BAM.

  apply_model.py TABLE INPUT.bam OUTPUT.bam REGION [min_qual [prior]]

For every read of INPUT in REGION the expected base qualities and BI/BD
texts (reads without them read as all 'N') are compared with the record of
the same name and flag in OUTPUT. Prints "reads N differing M".
"""
import functools
import math
import os
import sys

import pysam

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from recal_model import estimate as estimate_uncached  # noqa: E402

estimate = functools.lru_cache(maxsize=None)(estimate_uncached)

MAXQ = 93
CODE = {"A": 0, "C": 1, "G": 2, "T": 3}
COMPLEMENT = {0: 3, 1: 2, 2: 1, 3: 0}


def quant(x):
    r = int(math.floor(abs(x) + 0.5)) * (1 if x >= 0 else -1)
    return min(max(r, 1), MAXQ)


def load(path):
    tables, args = {}, {}
    name = None
    for line in open(path):
        line = line.rstrip("\n")
        if line.startswith("#:"):
            parts = line.split(":")
            if len(parts) >= 3 and not parts[2][:1].isdigit():
                name = parts[2]
            continue
        if not line or line.startswith(("Argument\t", "QualityScore\t", "ReadGroup\t")):
            continue
        f = line.split("\t")
        if name == "Arguments":
            args[f[0]] = f[1]
        elif name == "RecalTable0":
            tables.setdefault(f[0], {}).setdefault("rg", {})[f[1]] = (int(f[4]), float(f[5]), float(f[3]))
        elif name == "RecalTable1":
            off = 0 if f[2] == "M" else 33
            tables[f[0]].setdefault("q", {})[(f[2], int(f[1]) + off)] = (int(f[4]), float(f[5]))
        elif name == "RecalTable2":
            off = 0 if f[4] == "M" else 33
            kind = "ctx" if f[3] == "Context" else "cyc"
            tables[f[0]].setdefault(kind, {})[(f[4], int(f[1]) + off, f[2])] = (int(f[6]), float(f[7]))
    return tables, args


def contexts(bases, n, first, last, reverse, k):
    out = [None] * n
    for j in range(first, last + 1):
        lo, hi = (j, j + k - 1) if reverse else (j - k + 1, j)
        if lo < first or hi > last:
            continue
        window = bases[lo:hi + 1]
        if any(b not in CODE for b in window):
            continue
        digits = [COMPLEMENT[CODE[b]] for b in reversed(window)] if reverse else [CODE[b] for b in window]
        out[j] = "".join("ACGT"[d] for d in digits)
    return out


def expected(table, event, values, bases, quals, read, args, min_qual, prior):
    off = 0 if event == "M" else 33
    k = int(args["mismatches_context_size" if event == "M" else "indels_context_size"])
    n = len(bases)
    rgu = table["rg"].get(event)
    if rgu is None:
        return values
    keys = [q for (e, q) in table.get("q", {}) if e == event]
    keys += [q for (e, q, _) in table.get("ctx", {}) if e == event]
    keys += [q for (e, q, _) in table.get("cyc", {}) if e == event]
    qmin, qmax = (min(keys), max(keys)) if keys else (255, 0)
    p0 = prior if event == "M" and prior > 0 else rgu[2]
    e0 = estimate(rgu[0], rgu[1], p0)
    good = [j for j in range(n) if quals[j] > 2]
    ctx = contexts(bases, n, good[0], good[-1], read.is_reverse, k) if good else [None] * n
    second = read.is_paired and read.is_read2
    out = []
    for j, v in enumerate(values):
        if v < min_qual:
            out.append(v)
            continue
        if not (qmin <= v <= qmax):
            out.append(quant(e0) + off)
            continue
        value = quant(e0)
        unit = table.get("q", {}).get((event, v))
        p = e0
        if unit:
            p = estimate(unit[0], unit[1], e0)
            value = quant(p)
        dx = None
        if ctx[j] is not None and (event, v, ctx[j]) in table.get("ctx", {}):
            c = table["ctx"][(event, v, ctx[j])]
            dx = estimate(c[0], c[1], p) - p
            value = quant(p + dx)
        cycle = n - j if read.is_reverse else j + 1
        if second:
            cycle = -cycle
        indel_edge = event != "M" and (n <= 8 or j < 4 or j >= n - 4)
        if not indel_edge and (event, v, str(cycle)) in table.get("cyc", {}):
            c = table["cyc"][(event, v, str(cycle))]
            dy = estimate(c[0], c[1], p) - p
            value = quant(p + dx + dy) if dx is not None else quant(p + dy)
        out.append(value + off)
    return out


def main():
    tables, args = load(sys.argv[1])
    min_qual = int(sys.argv[5]) if len(sys.argv) > 5 else 6
    prior = float(sys.argv[6]) if len(sys.argv) > 6 else -1.0
    contig, span = sys.argv[4].split(":")
    start, end = (int(x) for x in span.split("-"))
    out = {}
    for r in pysam.AlignmentFile(sys.argv[3]).fetch(contig, start - 1, end):
        out[(r.query_name, r.flag)] = r
    reads = differing = 0
    for r in pysam.AlignmentFile(sys.argv[2]).fetch(contig, start - 1, end):
        if r.flag & 0x900:
            continue
        rg = r.get_tag("RG")
        if rg not in tables:
            continue
        got = out[(r.query_name, r.flag)]
        bases = r.query_sequence.upper()
        quals = list(r.query_qualities)
        n = len(bases)
        want_q = expected(tables[rg], "M", quals, bases, quals, r, args, min_qual, prior)
        want_i = expected(tables[rg], "I", [78] * n, bases, quals, r, args, min_qual, prior)
        want_d = expected(tables[rg], "D", [78] * n, bases, quals, r, args, min_qual, prior)
        reads += 1
        if (list(got.query_qualities) != want_q or got.get_tag("BI") != "".join(map(chr, want_i))
                or got.get_tag("BD") != "".join(map(chr, want_d))):
            differing += 1
            if differing <= 3:
                print("differs", r.query_name, r.flag, list(got.query_qualities)[:20], want_q[:20],
                      got.get_tag("BI")[:20], "".join(map(chr, want_i))[:20])
    print("reads", reads, "differing", differing)


if __name__ == "__main__":
    main()
