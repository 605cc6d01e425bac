"""Read-count tables of many normals for the QC round of CNV's panel mode.

  make_drift_tables.py DIR

writes DIR/ref.fa (three contigs), DIR/targets.bed (400 named targets),
DIR/normals.tsv (forty normals of Poisson counts around per-target capture
efficiencies with a little per-sample noise; the last, NORMAL_DRIFT, has
its coverage raised by log2 +0.5 over the last quarter of chr1's targets)
and DIR/zeros.tsv (the same normals without the drift, each with one zero
count on a well-covered target of its own). Tables carry the targets as a run with
--target_padding 0 numbers them.
"""
import os
import sys

import numpy as np

sys.dont_write_bytecode = True  # no cache files in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cnvtablekit  # noqa: E402

out = sys.argv[1]
rng = np.random.default_rng(7)
contigs = cnvtablekit.CONTIGS
per = cnvtablekit.TARGETS_PER_CONTIG
cnvtablekit.write_reference(out)

targets = [(c, 1000 * i + 100, 1000 * i + 300, "%s_t%d" % (c, i), i) for c in contigs for i in range(per[c])]
with open(os.path.join(out, "targets.bed"), "w") as f:
    for c, s, e, name, _ in targets:
        f.write("%s\t%d\t%d\t%s\n" % (c, s, e, name))

efficiency = rng.lognormal(0, 0.35, len(targets))


def normal(scale, shape):
    return rng.poisson(400 * scale * efficiency * shape * rng.lognormal(0, 0.1, len(targets)))


def table(path, samples):
    with open(path, "w") as f:
        f.write("contig\tstart\tstop\tname\t" + "\t".join(n for n, _ in samples) + "\n")
        for k, (c, s, e, name, _) in enumerate(targets):
            f.write("%s\t%d\t%d\t%s\t%s\n" % (c, s, e, name, "\t".join(str(int(v[k])) for _, v in samples)))


flat = np.ones(len(targets))
normals = [("NORMAL_%02d" % j, normal(rng.uniform(0.7, 1.3), flat)) for j in range(39)]
drift = np.array([2 ** 0.5 if c == "chr1" and i >= 120 else 1.0 for c, s, e, n, i in targets])
table(os.path.join(out, "normals.tsv"), normals + [("NORMAL_DRIFT", normal(1.0, drift))])
# Each zero on a well-covered target of its own: the target medians stay.
best = np.argsort(-efficiency)
zeros = []
for j, (name, counts) in enumerate(normals):
    counts = counts.copy()
    counts[best[j]] = 0
    zeros.append((name, counts))
table(os.path.join(out, "zeros.tsv"), zeros)
