#!/usr/bin/env python3
"""Writes a two-contig reference and paired reads of a diploid sample.
Haplotype B joins chr1 (up to JOIN, exclusive) to chr2 (from JOIN) and
carries a SNP at SNP_B; haplotype A is the reference with a SNP at JOIN - 1
on chr1 (the last aligned base before B's join), a 3-base deletion after
chr2's JOIN (the first aligned base after B's join) and a 120-base deletion
after LONG_DEL on chr2. Reads are aligned to
the stretch holding most of their bases, soft-clipped beyond it, so pairs
across the join are split across contigs.

usage: junction_fixture.py OUTDIR
Writes OUTDIR/ref.fa(.fai) and OUTDIR/reads.bam(.bai); prints "join JOIN",
"snp POS", "deletion POS", "long_deletion POS" (0-based) and "chimeric N": the reads on chr1
whose mate lies on chr2 and that overlap SNP_B.
"""
import os
import random
import sys

import pysam

LEN = 3000
JOIN = 1500
SNP_B = 1440
DEL = 3
LONG_DEL = 2300  # a deletion of LONG_DEL_LEN bases after it on chr2
LONG_DEL_LEN = 120
READ = 100
FRAG = 300
STEP = 12


def other(base):
    return "ACGT"[("ACGT".index(base) + 1) % 4]


def main():
    out = sys.argv[1]
    rng = random.Random(58)
    refs = [[rng.choice("ACGT") for _ in range(LEN)] for _ in range(2)]
    # No shared base across the join, so the aligned parts end exactly at
    # it, and a deletion that cannot move left.
    if refs[1][JOIN] == refs[0][JOIN]:
        refs[1][JOIN] = other(refs[0][JOIN])
    if refs[1][JOIN - 1] == refs[0][JOIN - 1]:
        refs[1][JOIN - 1] = other(refs[0][JOIN - 1])
    if refs[1][JOIN + DEL] == refs[1][JOIN]:
        refs[1][JOIN + DEL] = other(refs[1][JOIN])
    refs = ["".join(r) for r in refs]
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for name, seq in zip(("chr1", "chr2"), refs):
            f.write(">%s\n" % name)
            for i in range(0, len(seq), 60):
                f.write(seq[i:i + 60] + "\n")
    pysam.faidx(os.path.join(out, "ref.fa"))

    # A haplotype: its bases and, per base, its (contig, position).
    def stretch(tid, start, end, edits=None):
        bases, where = [], []
        for p in range(start, end):
            bases.append((edits or {}).get(p, refs[tid][p]))
            where.append((tid, p))
        return bases, where

    def join(*parts):
        bases, where = [], []
        for b, w in parts:
            bases += b
            where += w
        return "".join(bases), where

    hap_a1 = join(stretch(0, 0, LEN, {JOIN - 1: other(refs[0][JOIN - 1])}))
    hap_a2 = join(stretch(1, 0, JOIN + 1), stretch(1, JOIN + 1 + DEL, LONG_DEL),
                  stretch(1, LONG_DEL + LONG_DEL_LEN, LEN))
    hap_b = join(stretch(0, 0, JOIN, {SNP_B: other(refs[0][SNP_B])}), stretch(1, JOIN, LEN))

    def place(where, s):
        """Contig, position and CIGAR of the read at offsets [s, s + READ)."""
        runs = []  # runs of bases on one contig without a jump of 10 or more
        for k in range(s, s + READ):
            tid, p = where[k]
            if runs and runs[-1][0] == tid and 0 < p - runs[-1][2] <= 10:
                runs[-1][2] = p
                runs[-1][4] = k
            else:
                runs.append([tid, p, p, k, k])
        best = max(runs, key=lambda r: r[4] - r[3])
        tid, first, _, k0, k1 = best
        cigar = []
        if k0 > s:
            cigar.append((4, k0 - s))
        prev = None
        for k in range(k0, k1 + 1):
            p = where[k][1]
            if prev is not None and p - prev > 1:
                cigar.append((2, p - prev - 1))
            if cigar and cigar[-1][0] == 0:
                cigar[-1] = (0, cigar[-1][1] + 1)
            else:
                cigar.append((0, 1))
            prev = p
        if k1 + 1 < s + READ:
            cigar.append((4, s + READ - k1 - 1))
        return tid, first, cigar

    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": "chr1", "LN": LEN}, {"SN": "chr2", "LN": LEN}],
              "RG": [{"ID": "rg", "SM": "sample"}]}
    records = []
    count = [0]

    def pair(hap, fstart):
        seq, where = hap
        count[0] += 1
        ends = [(fstart, False), (fstart + FRAG - READ, True)]
        placed = [place(where, s) for s, _ in ends]
        for k, ((s, rev), (tid, pos, cigar)) in enumerate(zip(ends, placed)):
            mtid, mpos, _ = placed[1 - k]
            a = pysam.AlignedSegment()
            a.query_name = "p%d" % count[0]
            a.query_sequence = seq[s:s + READ]
            a.flag = 1 | (64 if k == 0 else 128) | (16 if rev else 32)
            if tid == mtid:
                a.flag |= 2
            a.reference_id = tid
            a.reference_start = pos
            a.mapping_quality = 60
            a.cigartuples = cigar
            a.next_reference_id = mtid
            a.next_reference_start = mpos
            if tid == mtid:
                span = max(pos, mpos) + READ - min(pos, mpos)
                a.template_length = span if pos <= mpos else -span
            a.query_qualities = pysam.qualitystring_to_array("?" * READ)
            a.set_tag("RG", "rg")
            records.append(a)

    for hap in (hap_a1, hap_a2):
        for s in range(0, len(hap[0]) - FRAG + 1, STEP):
            pair(hap, s)
    for s in range(3, len(hap_b[0]) - FRAG + 1, STEP):
        pair(hap_b, s)

    chimeric = sum(1 for a in records
                   if a.reference_id == 0 and a.next_reference_id == 1
                   and a.reference_start <= SNP_B < a.reference_end)
    records.sort(key=lambda a: (a.reference_id, a.reference_start))
    path = os.path.join(out, "reads.bam")
    with pysam.AlignmentFile(path, "wb", header=header) as f:
        for a in records:
            f.write(a)
    pysam.index(path)
    print("join %d" % JOIN)
    print("snp %d" % SNP_B)
    print("deletion %d" % JOIN)
    print("long_deletion %d" % LONG_DEL)
    print("chimeric %d" % chimeric)


main()
