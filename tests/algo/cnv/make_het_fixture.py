"""A small tumor/normal pair for the heterozygous-site pileups.

  make_het_fixture.py DIR

writes DIR/ref.fa (two contigs, with a short run of N), DIR/normal.bam (the
normal sample and a third sample's reads), DIR/tumor.bam, their indexes,
DIR/targets.bed (two overlapping targets among them), DIR/tan.tsv (a
tangent-normalised table with the tumor's column) and DIR/tumor.seg. Heterozygous
SNPs are planted in the targets; the reads carry every flag kind, low
mapping and base qualities, N bases, insertions, deletions and soft clips.
"""
import os
import random
import sys

import pysam

out = sys.argv[1]
rng = random.Random(150)
contigs = {"chr1": 3000, "chr2": 2000}
ref = {c: [rng.choice("ACGT") for _ in range(n)] for c, n in contigs.items()}
for i in range(1500, 1510):
    ref["chr1"][i] = "N"
targets = [("chr1", 100, 400), ("chr1", 380, 600), ("chr1", 1000, 1600), ("chr2", 200, 500), ("chr2", 1990, 2000)]
snps = {}
for c, s, e in targets:
    for p in range(s + 7, e, 23):
        if ref[c][p] != "N":
            snps[(c, p)] = rng.choice([b for b in "ACGT" if b != ref[c][p]])

with open(os.path.join(out, "ref.fa"), "w") as f:
    for c in contigs:
        f.write(">%s\n" % c)
        s = "".join(ref[c])
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
pysam.faidx(os.path.join(out, "ref.fa"))
with open(os.path.join(out, "targets.bed"), "w") as f:
    for c, s, e in targets:
        f.write("%s\t%d\t%d\n" % (c, s, e))
with open(os.path.join(out, "tan.tsv"), "w") as f:
    f.write("contig\tstart\tstop\tname\tTUMOR\n")
    for i, (c, s, e) in enumerate(targets):
        f.write("%s\t%d\t%d\tt%d\t0.1\n" % (c, s + 1, e, i))
with open(os.path.join(out, "tumor.seg"), "w") as f:
    f.write("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
            "TUMOR\tchr1\t101\t1600\t3\t0.100000\t-\nTUMOR\tchr2\t201\t2000\t2\t0.100000\t-\n")

CIGARS = [[(0, 100)], [(4, 6), (0, 94)], [(0, 50), (1, 3), (0, 47)], [(0, 40), (2, 4), (0, 60)],
          [(0, 90), (4, 10)], [(0, 30), (3, 20), (0, 70)]]
FLAGS = [0] * 12 + [0x400, 0x100, 0x800, 0x200, 0x4, 0x10, 0x10]


def make_read(header, c, rg, fraction, n):
    cig = rng.choice(CIGARS)
    ref_len = sum(l for op, l in cig if op in (0, 2, 3))
    start = rng.randrange(0, contigs[c] - ref_len)
    seq = []
    p = start
    for op, l in cig:
        if op == 0:
            for k in range(l):
                b = ref[c][p + k]
                if (c, p + k) in snps and rng.random() < fraction:
                    b = snps[(c, p + k)]
                if b == "N" or rng.random() < 0.02:
                    b = rng.choice("ACGTN")
                seq.append(b)
            p += l
        elif op in (2, 3):
            p += l
        else:
            seq.extend(rng.choice("ACGT") for _ in range(l))
    r = pysam.AlignedSegment(header)
    r.query_name = "%s_%d" % (rg, n)
    r.reference_name = c
    r.reference_start = start
    r.cigartuples = cig
    r.query_sequence = "".join(seq)
    r.query_qualities = pysam.qualitystring_to_array(
        "".join(chr(33 + (rng.randrange(2, 19) if rng.random() < 0.1 else rng.randrange(20, 40))) for _ in seq))
    r.mapping_quality = rng.choice([60] * 8 + [29, 30, 0])
    r.flag = rng.choice(FLAGS)
    r.set_tag("RG", rg)
    return r


def write_bam(path, groups):
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": c, "LN": n} for c, n in contigs.items()],
              "RG": [{"ID": rg, "SM": sm} for rg, sm, _, _ in groups]}
    with pysam.AlignmentFile(path + ".unsorted", "wb", header=header) as bam:
        for rg, sm, fraction, per_contig in groups:
            for c in contigs:
                for n in range(per_contig * contigs[c] // 3000):
                    bam.write(make_read(bam.header, c, rg, fraction, n))
    pysam.sort("-o", path, path + ".unsorted")
    os.remove(path + ".unsorted")
    pysam.index(path)


write_bam(os.path.join(out, "normal.bam"), [("n1", "NORMAL", 0.5, 900), ("o1", "OTHER", 0.9, 300)])
write_bam(os.path.join(out, "tumor.bam"), [("t1", "TUMOR", 0.7, 700)])
