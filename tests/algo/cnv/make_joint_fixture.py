"""Planted inputs of TNcnv's joint model, for a run without reads: the
fixture of its tests, or the same layout scaled to any number of
heterozygous sites for the benchmark (bench/cnv/tncnvsites.sh; an exome has
about 50,000).

  make_joint_fixture.py DIR [SITES]

writes DIR/ref.fa (with its .fai), DIR/targets.bed (a 100-base target every
STEP bases), DIR/tan.tsv (the tumor's tangent-normalised log2 ratios:
normal noise of sd 0.15 around 0, and around 0.485 on chr1's second half),
DIR/tumor.seg (five rows: chr1 split at a quarter and at a half, chr2 at a
half; the gain called "+") and DIR/tumor.het (a heterozygous site in every
target, 60 to 100 reads: minor fraction 1/2.8 in the gain, 1/2 elsewhere).
The gain is one extra copy at 80 % purity: log2(2.8 / 2) = 0.485.

Without SITES (the tests' fixture): chr1 of 600 kb, chr2 of 300 kb and
STEP 2 kb, 450 sites. With SITES: STEP 200 bases, two thirds of the sites
on chr1 and the rest on chr2, each contig 1,000 bases longer than its
targets.
"""
import math
import os
import random
import sys

out = sys.argv[1]
rng = random.Random(154)
if len(sys.argv) > 2:
    sites = int(sys.argv[2])
    step = 200
    first = sites * 2 // 3
    contigs = {"chr1": first * step + 1000, "chr2": (sites - first) * step + 1000}
else:
    step = 2000
    contigs = {"chr1": 600000, "chr2": 300000}
with open(os.path.join(out, "ref.fa"), "w") as f, open(os.path.join(out, "ref.fa.fai"), "w") as fai:
    offset = 0
    for c, n in contigs.items():
        f.write(">%s\n" % c)
        offset += len(c) + 2
        fai.write("%s\t%d\t%d\t60\t61\n" % (c, n, offset))
        line = "ACGT" * 15 + "\n"
        full, rest = divmod(n, 60)
        f.write(line * full)
        if rest:
            f.write(line[:rest] + "\n")
        offset += n + full + (1 if rest else 0)

targets = [(c, s, s + 100) for c, n in contigs.items() for s in range(1000, n - 100, step)]
gain = ("chr1", contigs["chr1"] // 2)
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

n1, n2 = contigs["chr1"], contigs["chr2"]
rows = [("chr1", 0, n1 // 4, "0"), ("chr1", n1 // 4, n1 // 2, "0"), ("chr1", n1 // 2, n1, "+"),
        ("chr2", 0, n2 // 2, "0"), ("chr2", n2 // 2, n2, "0")]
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
