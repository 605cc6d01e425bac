"""Read-count tables for CNV's panel and call modes without reads.

  make_cnv_tables.py DIR

writes DIR/ref.fa (three contigs), DIR/targets.bed (400 named targets),
DIR/normals.tsv (ten normals of Poisson counts around per-target capture
efficiencies, one of them, NORMAL_DRIFT, with a coverage trend along chr1),
DIR/tumor.tsv (one sample, TUMOR, with a gain of log2 +0.485 on chr2's
targets 40-99 and a loss of log2 -1 on chr3's targets 20-59) and
DIR/truth.tsv (target name and its planted log2 ratio). Tables carry
the targets as a run with --target_padding 0 numbers them.
"""
import math
import os
import sys

import numpy as np

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cnvtablekit  # noqa: E402

out = sys.argv[1]
rng = np.random.default_rng(140)
contigs = cnvtablekit.CONTIGS
per = cnvtablekit.TARGETS_PER_CONTIG
cnvtablekit.write_reference(out)

targets = []
for c in contigs:
    for i in range(per[c]):
        targets.append((c, 1000 * i + 100, 1000 * i + 300, "%s_t%d" % (c, i), i))
with open(os.path.join(out, "targets.bed"), "w") as f:
    for c, s, e, name, _ in targets:
        f.write("%s\t%d\t%d\t%s\n" % (c, s, e, name))

efficiency = rng.lognormal(0, 0.35, len(targets))
depth = 400.0


def table(path, samples):
    with open(path, "w") as f:
        f.write("##fileFormat  = tsv\n##title= Read counts per target and sample\n")
        f.write("contig\tstart\tstop\tname\t" + "\t".join(n for n, _ in samples) + "\n")
        for k, (c, s, e, name, _) in enumerate(targets):
            f.write("%s\t%d\t%d\t%s\t%s\n" % (c, s, e, name, "\t".join(str(int(v[k])) for _, v in samples)))


normals = []
for j in range(9):
    scale = rng.uniform(0.7, 1.3)
    normals.append(("NORMAL_%d" % j, rng.poisson(depth * scale * efficiency)))
trend = np.array([2 ** (1.5 * (i / per["chr1"] - 0.5)) if c == "chr1" else 1.0 for c, s, e, n, i in targets])
normals.append(("NORMAL_DRIFT", rng.poisson(depth * efficiency * trend)))
table(os.path.join(out, "normals.tsv"), normals)

truth = []
for c, s, e, name, i in targets:
    level = 0.0
    if c == "chr2" and 40 <= i < 100:
        level = 0.485
    if c == "chr3" and 20 <= i < 60:
        level = -1.0
    truth.append(level)
tumor = rng.poisson(depth * 1.1 * efficiency * np.power(2.0, truth))
table(os.path.join(out, "tumor.tsv"), [("TUMOR", tumor)])
with open(os.path.join(out, "truth.tsv"), "w") as f:
    for (c, s, e, name, i), level in zip(targets, truth):
        f.write("%s\t%g\n" % (name, level))
