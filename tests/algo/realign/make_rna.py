#!/usr/bin/python3
"""Spliced alignments over a generated reference and exon model (fixed seed).

    make_rna.py OUT_DIR

OUT_DIR/ref.fa (+ .fai): chr1 of 60,000 and chr2 of 30,000 random bases.
OUT_DIR/rna.bam (+ .bai): about 3,000 reads of 60 to 120 bases drawn from
transcripts of an exon model (genes of 2 to 5 exons, introns 80 to 2,000
bases), so 0 to 3 N operations each, with soft clips, small indels and
substitutions; some reads run a few bases past an exon end into the intron
(their bases taken from the next exon: mismatches against the intron, or
from the intron itself: none); MAPQ 255 for most, 0 to 60 for others;
duplicates, secondary alignments, mates unmapped beside their read and
pairs without coordinates. N operations only ever lie between two aligned
blocks, so no piece is without bases.
"""
import os
import random
import subprocess
import sys

import pysam

SEED = 66201


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    contigs = [("chr1", 60000), ("chr2", 30000)]
    seqs = {c: "".join(rng.choice("ACGT") for _ in range(n)) for c, n in contigs}
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for c, _ in contigs:
            f.write(">%s\n" % c)
            s = seqs[c]
            for k in range(0, len(s), 60):
                f.write(s[k:k + 60] + "\n")
    pysam.faidx(os.path.join(out, "ref.fa"))
    genes = []
    for c, n in contigs:
        pos = 300
        while pos < n - 8000:
            exons = []
            p = pos
            for _ in range(rng.randint(2, 5)):
                length = rng.randint(40, 200)
                exons.append((p, p + length))
                p += length + rng.randint(80, 2000)
            genes.append((c, exons))
            pos = p + rng.randint(200, 1500)
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": c, "LN": n} for c, n in contigs],
              "RG": [{"ID": "rg1", "SM": "S1", "LB": "L1"}]}
    tid = {c: i for i, (c, _) in enumerate(contigs)}
    records = []

    def quals(n):
        return [rng.randint(2, 40) for _ in range(n)]

    serial = 0
    for _ in range(3000):
        c, exons = rng.choice(genes)
        seq = seqs[c]
        # Transcript coordinates: concatenated exons.
        tx = [(s, e) for s, e in exons]
        total = sum(e - s for s, e in tx)
        length = min(rng.randint(60, 120), total)
        t0 = rng.randint(0, total - length)
        blocks, t, need = [], 0, length
        for s, e in tx:
            if t + (e - s) <= t0:
                t += e - s
                continue
            a = s + max(0, t0 - t)
            b = min(e, a + need)
            blocks.append((a, b))
            need -= b - a
            t += e - s
            if need == 0:
                break
        bases = "".join(seq[a:b] for a, b in blocks)
        cigar = []
        for i, (a, b) in enumerate(blocks):
            if i:
                cigar.append((3, a - blocks[i - 1][1]))
            cigar.append((0, b - a))
        r = rng.random()
        if r < 0.1 and len(blocks) > 1 and blocks[0][1] - blocks[0][0] > 10:
            # The first block's last bases run into the intron instead.
            k = rng.randint(1, 6)
            a, b = blocks[0]
            into = seq[b:b + k] if rng.random() < 0.5 else bases[b - a:b - a + k]
            bases = bases[:b - a] + into + bases[b - a + k:]
            cigar[0] = (0, b - a + k)
            cigar[1] = (3, cigar[1][1] - k)
            cigar[2] = (0, cigar[2][1] - k)
            if cigar[2][1] <= 0 or cigar[1][1] <= 0:
                continue
        elif r < 0.2:
            # Substitutions, a soft clip, a small insertion.
            bl = list(bases)
            for _ in range(rng.randint(1, 3)):
                i = rng.randrange(len(bl))
                bl[i] = rng.choice("ACGT")
            bases = "".join(bl)
            if cigar[0][1] > 8:
                cigar = [(4, 3), (0, cigar[0][1] - 3)] + cigar[1:]
            if cigar[-1][0] == 0 and cigar[-1][1] > 10:
                m = cigar[-1][1]
                cigar = cigar[:-1] + [(0, m - 6), (1, 2), (0, 4)]
        start = blocks[0][0]
        if cigar[0][0] == 4:
            start += 3
        serial += 1
        a = pysam.AlignedSegment()
        a.query_name = "q%d" % serial
        a.reference_id = tid[c]
        a.reference_start = start
        a.cigartuples = cigar
        a.query_sequence = bases
        a.query_qualities = quals(len(bases))
        a.mapping_quality = 255 if rng.random() < 0.7 else rng.randint(0, 60)
        a.flag = rng.choice([0, 0, 0, 16, 16, 1024, 256])
        a.set_tag("RG", "rg1")
        a.set_tag("NM", rng.randint(0, 3))
        records.append(a)
        if rng.random() < 0.05:
            # Paired, the mate unmapped beside it.
            a.flag = 0x1 | 0x8 | 0x40 | (a.flag & 0x10)
            a.next_reference_id, a.next_reference_start = a.reference_id, a.reference_start
            m = pysam.AlignedSegment()
            m.query_name = a.query_name
            m.flag = 0x1 | 0x4 | 0x80
            m.reference_id, m.reference_start = a.reference_id, a.reference_start
            m.next_reference_id, m.next_reference_start = a.reference_id, a.reference_start
            m.query_sequence = "".join(rng.choice("ACGT") for _ in range(50))
            m.query_qualities = quals(50)
            m.set_tag("RG", "rg1")
            records.append(m)
    for k in range(20):
        for first in (True, False):
            u = pysam.AlignedSegment()
            u.query_name = "u%d" % k
            u.flag = 0x1 | 0x4 | 0x8 | (0x40 if first else 0x80)
            u.reference_id = -1
            u.reference_start = -1
            u.next_reference_id = -1
            u.next_reference_start = -1
            u.query_sequence = "".join(rng.choice("ACGT") for _ in range(40))
            u.query_qualities = quals(40)
            u.mapping_quality = 0
            u.set_tag("RG", "rg1")
            records.append(u)
    unsorted = os.path.join(out, "unsorted.bam")
    with pysam.AlignmentFile(unsorted, "wb", header=header) as f:
        for a in records:
            f.write(a)
    bam = os.path.join(out, "rna.bam")
    subprocess.run(["samtools", "sort", "--no-PG", "-o", bam, unsorted], check=True)
    subprocess.run(["samtools", "index", bam], check=True)
    os.remove(unsorted)


if __name__ == "__main__":
    main()
