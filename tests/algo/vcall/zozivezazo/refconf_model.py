#!/usr/bin/python3
"""Fixtures and a model of the haplotype caller's gVCF reference confidence.

    refconf_model.py fixture OUT_DIR CASE
        writes OUT_DIR/ref.fa (+ .fai) and OUT_DIR/reads.bam (+ .bai) for CASE
    refconf_model.py blocks OUT_DIR CASE PIECES
        prints the expected reference blocks, one per line:
        POS END GQ MIN_DP DP PL (1-based, END inclusive, PL comma-separated)

PIECES is the caller's trace of the spans it computed (dbgloc='*'): lines
"@chrT:S-E chrT:WS-WE"; each span [S-1, E) is computed from the reads cut to
its window [WS-1, WE), with the reference usable up to WE. Reads are forward,
unpaired, M and D only, mapping quality 60; the caller runs with
`--gq_bands 1-100/1`, so every block holds one GQ value.

Cases: "depthD" (D identical 200-base Q30 reads at 1000), "quals" (20 reads,
quality 6 at offset 50 and 7 at offset 60), "deletion" (20 reads with 2 bases
deleted after 100 bases), "informative45" (45 reads: the indel cap counts 40), "noisy" (reads of the
reference every 7 bases with 0.1 % random Q30 errors).
"""
import math
import random
import re
import sys

import pysam

CONTIG_LENGTH = 3000
READ_START = 1000
PLOIDY = 2


def reference():
    rng = random.Random(7)
    return "".join(rng.choice("ACGT") for _ in range(CONTIG_LENGTH))


def reads_of(case):
    """(start, cigar ops [(op, length)], bases, quals) per read."""
    ref = reference()
    seq = ref[READ_START:READ_START + 200]
    quals = [30] * 200
    n, cigar = 20, [("M", 200)]
    if case.startswith("depth"):
        n = int(case[5:])
    elif case == "informative45":
        n = 45
    elif case == "quals":
        quals[50], quals[60] = 6, 7
    elif case == "noisy":
        # Reads every 7 bases (about 28x) with 0.1 % random Q30 errors.
        rng = random.Random(11)
        reads = []
        for start in range(0, CONTIG_LENGTH - 200, 7):
            bases = [b if rng.random() >= 0.001 else rng.choice([c for c in "ACGT" if c != b])
                     for b in ref[start:start + 200]]
            reads.append((start, [("M", 200)], "".join(bases), [30] * 200))
        return reads
    elif case == "deletion":
        seq = ref[READ_START:READ_START + 100] + ref[READ_START + 102:READ_START + 202]
        cigar = [("M", 100), ("D", 2), ("M", 100)]
    else:
        raise SystemExit("unknown case " + case)
    return [(READ_START, cigar, seq, quals) for _ in range(n)]


def write_fixture(out, case):
    ref = reference()
    with open(out + "/ref.fa", "w") as f:
        f.write(">chrT\n")
        for i in range(0, len(ref), 60):
            f.write(ref[i:i + 60] + "\n")
    pysam.faidx(out + "/ref.fa")
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": "chrT", "LN": CONTIG_LENGTH}],
              "RG": [{"ID": "rg1", "SM": "S1"}]}
    codes = {"M": 0, "D": 2}
    with pysam.AlignmentFile(out + "/reads.bam", "wb", header=header) as bam:
        for i, (start, cigar, seq, quals) in enumerate(reads_of(case)):
            a = pysam.AlignedSegment()
            a.query_name = "r%03d" % i
            a.reference_id = 0
            a.reference_start = start
            a.mapping_quality = 60
            a.cigartuples = [(codes[op], n) for op, n in cigar]
            a.query_sequence = seq
            a.query_qualities = pysam.qualitystring_to_array("".join(chr(q + 33) for q in quals))
            a.set_tag("RG", "rg1")
            bam.write(a)
    pysam.index(out + "/reads.bam")


def sum_log10(a, b):
    hi, lo = max(a, b), min(a, b)
    if hi - lo >= 8:
        return hi
    return hi + math.log10(1 + 10 ** (-round((hi - lo) * 10000) / 10000))


def row(q):
    e = 10 ** (-q / 10)
    r = [math.log10(1 - e)] + [0.0] * PLOIDY
    r[PLOIDY] = -q / 10 - math.log10(3)
    for k in range(1, PLOIDY):
        r[k] = sum_log10(math.log10(PLOIDY - k) + r[0], math.log10(k) + r[PLOIDY]) - math.log10(PLOIDY)
    return r


def indel_row():
    r = [-1.3733814532412263e-05] + [0.0] * PLOIDY
    r[PLOIDY] = -4.5
    for k in range(1, PLOIDY):
        r[k] = sum_log10(math.log10(PLOIDY - k) + r[0], math.log10(k) - 4.5) - math.log10(PLOIDY)
    return r


def suffix_sums(bases, quals, ro, re_, ref, fo, fe, n):
    a = max(0, min(re_ - ro, fe - fo))
    out, s = [0] * n, 0
    for i in range(a - 1, -1, -1):
        if bases[ro + i] != ref[fo + i]:
            s += quals[ro + i]
        if i < n:
            out[i] = s
    return out


def informative(bases, quals, ro, re_, ref, fo, fe, n):
    e = min(re_ - ro, fe - fo)
    if e <= 10:
        return [False] * n
    m = min(n, e - 10)
    flags = suffix_sums(bases, quals, ro, re_, ref, fo, fe, m)
    for s in range(1, 11):
        for shifted in (suffix_sums(bases, quals, ro + s, re_, ref, fo, fe, m),
                        suffix_sums(bases, quals, ro, re_, ref, fo + s, fe, m)):
            flags = [-1 if f >= x else f for f, x in zip(flags, shifted)]
    return [j < m and flags[j] >= 0 for j in range(n)]


def compute_span(ref, reads, start, end, wstart, wend):
    """Rows and depths of [start, end) from the reads cut to [wstart, wend)."""
    rows = {x: [0.0] * (PLOIDY + 1) for x in range(start, end)}
    depth = {x: 0 for x in range(start, end)}
    inf = {x: 0 for x in range(start, end)}
    for rstart, cigar, bases, quals in reads:
        # Blocks: (kind, ref start, ref end, read start).
        blocks, rp, qp = [], rstart, 0
        for op, n in cigar:
            blocks.append((op, rp, rp + n, qp))
            rp += n
            if op == "M":
                qp += n
        cs, ce = max(rstart, wstart), min(rp, wend)
        if ce - cs <= 0:
            continue
        # The clip's read end: the read offset at the window end.
        read_end = 0
        for op, bs, be, bq in blocks:
            if op == "M" and bs < ce:
                read_end = bq + min(be, ce) - bs
        read_begin = None
        for op, bs, be, bq in blocks:
            if op == "M" and be > cs:
                read_begin = bq + max(cs, bs) - bs
                break
        if read_end - read_begin < 10:
            continue
        lo, hi = max(start, cs), min(end, ce)
        for i, (op, bs, be, bq) in enumerate(blocks):
            s, e = max(bs, lo), min(be, hi)
            if s >= e:
                continue
            if op == "D":
                for x in range(s, e):
                    r = row(30)
                    rows[x] = [v + r[PLOIDY - k] for k, v in enumerate(rows[x])]
                    depth[x] += 1
                continue
            prev_indel = s == bs and i > 0 and not (bs == cs and bq == read_begin)
            next_indel = e == be and i + 1 < len(blocks) and not (be == ce and bq + be - bs == read_end)
            o = bq + s - bs
            flags = informative(bases, quals, o, read_end, ref, s, wend, e - s)
            for k, x in enumerate(range(s, e)):
                last = k == e - s - 1
                if flags[k] and not (last and next_indel):
                    inf[x] += 1
                q = quals[o + k]
                if q <= 6:
                    continue
                r = row(q)
                non_ref = bases[o + k] != ref[x] or (k == 0 and prev_indel) or (last and next_indel)
                rows[x] = [v + (r[PLOIDY - g] if non_ref else r[g]) for g, v in enumerate(rows[x])]
                depth[x] += 1
    ind = indel_row()
    for x in range(start, end):
        r = rows[x]
        if r[0] == 0.0:
            continue
        for k in range(1, PLOIDY + 1):
            r[k] = min(r[k], r[0])
        g = min(r[0] - r[k] for k in range(1, PLOIDY + 1))
        n = min(inf[x], 40)
        if g > n * (ind[0] - ind[1]):
            rows[x] = [n * v for v in ind]
    return rows, depth


def blocks(out, case, pieces_path):
    ref = reference()
    reads = reads_of(case)
    rows, depth = {}, {}
    for line in open(pieces_path):
        m = re.match(r"@chrT:(\d+)-(\d+) chrT:(\d+)-(\d+)$", line.strip())
        if not m:
            continue
        s, e, ws, we = int(m.group(1)) - 1, int(m.group(2)), int(m.group(3)) - 1, int(m.group(4))
        r, d = compute_span(ref, reads, s, e, ws, we)
        rows.update(r)
        depth.update(d)
    assert sorted(rows) == list(range(CONTIG_LENGTH)), "the pieces do not tile the contig"
    # Blocks as the gVCF writer forms them with one band per GQ value.
    cur = None
    for x in range(CONTIG_LENGTH):
        r = rows[x]
        best = max(r)
        second = sorted(r)[-2]
        gq = min(99, int(-10 * (second - best)))
        pl = [int(math.floor(-10 * (v - best) + 0.5)) for v in r]
        if cur and cur["gq"] == gq:
            cur["end"] = x
            cur["depths"].append(depth[x])
            cur["pl"] = [min(a, b) for a, b in zip(cur["pl"], pl)]
        else:
            if cur:
                emit(cur)
            cur = {"start": x, "end": x, "gq": gq, "depths": [depth[x]], "pl": pl}
    emit(cur)


def emit(b):
    d = sorted(b["depths"])
    p = sorted(b["pl"])
    gq = min(99, p[1] - p[0])
    print("%d\t%d\t%d\t%d\t%d\t%s" % (b["start"] + 1, b["end"] + 1, gq, d[0], d[len(d) // 2],
                                      ",".join(str(v) for v in b["pl"])))


if __name__ == "__main__":
    if sys.argv[1] == "fixture":
        write_fixture(sys.argv[2], sys.argv[3])
    else:
        blocks(sys.argv[2], sys.argv[3], sys.argv[4])
