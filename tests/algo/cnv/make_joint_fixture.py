"""Planted inputs of TNcnv's joint model, for a run without reads.

  make_joint_fixture.py DIR

writes DIR/ref.fa (chr1 of 600 kb, chr2 of 300 kb, with its .fai),
DIR/targets.bed (a 100-base target every 2 kb), DIR/tan.tsv (the tumor's
tangent-normalised log2 ratios: normal noise of sd 0.15 around 0, and
around 0.485 on chr1 from 300 kb on), DIR/tumor.seg (five rows: chr1 split
at 150 kb and 300 kb, chr2 at 150 kb; the gain called "+") and
DIR/tumor.het (a heterozygous site in every target, about 80 reads:
minor fraction 1/2.8 in the gain, 1/2 elsewhere). The gain is one extra
copy at 80 % purity: log2(2.8 / 2) = 0.485.
"""
import math
import os
import random
import sys

out = sys.argv[1]
rng = random.Random(154)
contigs = {"chr1": 600000, "chr2": 300000}
with open(os.path.join(out, "ref.fa"), "w") as f, open(os.path.join(out, "ref.fa.fai"), "w") as fai:
    offset = 0
    for c, n in contigs.items():
        f.write(">%s\n" % c)
        offset += len(c) + 2
        fai.write("%s\t%d\t%d\t60\t61\n" % (c, n, offset))
        line = "ACGT" * 15
        for i in range(0, n, 60):
            f.write(line[:min(60, n - i)] + "\n")
            offset += min(60, n - i) + 1

gain = ("chr1", 300000)
targets = [(c, s, s + 100) for c, n in contigs.items() for s in range(1000, n, 2000)]
with open(os.path.join(out, "targets.bed"), "w") as f:
    for c, s, e in targets:
        f.write("%s\t%d\t%d\n" % (c, s, e))


def in_gain(c, s):
    return c == gain[0] and s >= gain[1]


with open(os.path.join(out, "tan.tsv"), "w") as f:
    f.write("contig\tstart\tstop\tname\tTUMOR\n")
    for i, (c, s, e) in enumerate(targets):
        mean = math.log2(2.8 / 2) if in_gain(c, s) else 0.0
        f.write("%s\t%d\t%d\tt%d\t%.6f\n" % (c, s + 1, e, i, mean + rng.gauss(0, 0.15)))

rows = [("chr1", 0, 150000, "0"), ("chr1", 150000, 300000, "0"), ("chr1", 300000, 600000, "+"),
        ("chr2", 0, 150000, "0"), ("chr2", 150000, 300000, "0")]
with open(os.path.join(out, "tumor.seg"), "w") as f:
    f.write("Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n")
    for c, a, b, call in rows:
        inside = [t for t in targets if t[0] == c and a <= t[1] < b]
        f.write("TUMOR\t%s\t%d\t%d\t%d\t%.6f\t%s\n"
                % (c, inside[0][1] + 1, inside[-1][2], len(inside), 1.4 if call == "+" else 1.0, call))

with open(os.path.join(out, "tumor.het"), "w") as f:
    f.write("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n")
    for c, s, e in targets:
        minor = 1 / 2.8 if in_gain(c, s) else 0.5
        p = minor if rng.random() < 0.5 else 1 - minor
        n = rng.randint(60, 100)
        alt = sum(rng.random() < p for _ in range(n))
        f.write("%s\t%d\t%d\t%d\n" % (c, s + 51, n - alt, alt))
