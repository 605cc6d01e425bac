#!/usr/bin/python3
"""Writes the depth fixture of the coverage tests (fixed seed, pysam):

    make_depth_fixture.py DIR

DIR/ref.fa (+ .fai): chr1 12000 and chr2 6000 bases, no N. DIR/s1.bam and
DIR/s2.bam (+ .bai): one sample each (S1 with read groups a1 and a2 of one
library, S2 with b1), pairs of 100-base reads with inserts of 120 to 400
(so mates overlap, but never past each other), base qualities 2 to 40,
mapping qualities 0 to 60, indels, soft clips, duplicates,
QC-failed, secondary and supplementary records. Bases equal the reference
but for rare substitutions outside the mates' overlap, so overlapping
mates agree (samtools depth -s, the peer, treats a mate inside its partner's
reference skip as overlapping, so reads here skip no reference).
DIR/targets.bed: non-overlapping targets on both contigs.
"""
import os
import random
import subprocess
import sys

import pysam

SEED = 7031
CONTIGS = [("chr1", 12000), ("chr2", 6000)]


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    seqs = {n: "".join(rng.choice("ACGT") for _ in range(l)) for n, l in CONTIGS}
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for n, _ in CONTIGS:
            f.write(">%s\n" % n)
            for i in range(0, len(seqs[n]), 60):
                f.write(seqs[n][i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", os.path.join(out, "ref.fa")], check=True)
    with open(os.path.join(out, "targets.bed"), "w") as f:
        for n, l in CONTIGS:
            pos = 50
            while pos < l - 400:
                length = rng.randint(50, 300)
                f.write("%s\t%d\t%d\n" % (n, pos, pos + length))
                pos += length + rng.randint(100, 700)
    for sample, groups in (("S1", ["a1", "a2"]), ("S2", ["b1"])):
        header = {"HD": {"VN": "1.6", "SO": "coordinate"},
                  "SQ": [{"SN": n, "LN": l} for n, l in CONTIGS],
                  "RG": [{"ID": g, "SM": sample, "LB": "lib" + sample} for g in groups]}
        path = os.path.join(out, sample.lower() + ".bam")
        tmp = path + ".tmp.bam"
        with pysam.AlignmentFile(tmp, "wb", header=header) as bam:
            for i in range(1500):
                contig = "chr1" if rng.random() < 0.65 else "chr2"
                clen = dict(CONTIGS)[contig]
                insert = rng.randint(120, 400)
                start = rng.randint(0, clen - insert - 20)
                name = "%s_%d" % (sample, i)
                rg = rng.choice(groups)
                flags = 0x400 if rng.random() < 0.04 else 0
                flags |= 0x200 if rng.random() < 0.02 else 0
                mapq = rng.choice((60, 60, 60, 40, 25, 10, 0))
                p2 = start + insert - 100
                recs = []
                for k, (pos, rev) in enumerate(((start, False), (p2, True))):
                    a = pysam.AlignedSegment(bam.header)
                    a.query_name = name
                    a.flag = 0x1 | (0x40 if k == 0 else 0x80) | (0x10 if rev else 0x20) | flags
                    a.reference_id = bam.get_tid(contig)
                    a.reference_start = pos
                    a.mapping_quality = mapq if k == 0 else rng.choice((60, 30))
                    shape = rng.random()
                    ref = seqs[contig]
                    if shape < 0.1:
                        cig, bases = [(0, 40), (2, 3), (0, 60)], ref[pos:pos + 40] + ref[pos + 43:pos + 103]
                    elif shape < 0.18:
                        cig, bases = [(0, 50), (1, 2), (0, 48)], ref[pos:pos + 50] + "GA" + ref[pos + 50:pos + 98]
                    elif shape < 0.24:
                        cig, bases = [(4, 5), (0, 95)], "TTTTT" + ref[pos:pos + 95]
                    else:
                        cig, bases = [(0, 100)], ref[pos:pos + 100]
                    b = list(bases)
                    # Substitutions only near the outer ends, never where the
                    # mates can overlap.
                    for j in (range(0, 10) if k == 0 else range(90, 100)):
                        if rng.random() < 0.05:
                            b[j] = rng.choice("ACGT")
                    a.cigartuples = cig
                    a.query_sequence = "".join(b)
                    a.query_qualities = pysam.qualitystring_to_array(
                        "".join(chr(33 + rng.randint(2, 40)) for _ in range(100)))
                    a.next_reference_id = a.reference_id
                    a.next_reference_start = p2 if k == 0 else start
                    a.template_length = insert if k == 0 else -insert
                    a.set_tags([("RG", rg)])
                    recs.append(a)
                for a in recs:
                    bam.write(a)
                if rng.random() < 0.01:
                    s = pysam.AlignedSegment(bam.header)
                    s.query_name = name
                    s.flag = recs[0].flag | 0x100
                    s.reference_id = recs[0].reference_id
                    s.reference_start = rng.randint(0, clen - 200)
                    s.mapping_quality = 0
                    s.cigartuples = [(0, 100)]
                    s.query_sequence = seqs[contig][s.reference_start:s.reference_start + 100]
                    s.query_qualities = recs[0].query_qualities
                    s.set_tags([("RG", rg)])
                    bam.write(s)
        subprocess.run(["samtools", "sort", "--no-PG", "-o", path, tmp], check=True)
        subprocess.run(["samtools", "index", path], check=True)
        os.remove(tmp)


if __name__ == "__main__":
    main()
