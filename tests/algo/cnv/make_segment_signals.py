#!/usr/bin/python3
"""Writes the committed signals of the segmentation golden test.

Usage: make_segment_signals.py DIR
Each signal NAME gets DIR/NAME.cnr (the peer's bin table: chromosome, start,
end, gene, depth, log2, weight) and DIR/NAME.planted (one absolute target
index per line where a planted step of at least 1.5 noise SDs begins).
Gaussian noise around planted steps, on several contigs, with single
outliers on flat stretches. Fixed seeds: rerunning gives the same files.
"""
import os
import random
import sys

SIGNALS = {
    "steps": (7, 0.2, [
        ("chr1", [(80, 0), (60, 0.485), (80, 0)]),
        ("chr2", [(150, 0)]),
        ("chr3", [(100, 0), (50, -1), (70, 0)]),
        ("chr4", [(60, 0), (60, 0.3), (60, -0.2), (60, 0.6)]),
    ]),
    "long": (11, 0.25, [
        ("chr1", [(300, 0), (40, 1.0), (300, 0), (120, -0.5), (240, 0)]),
        ("chr2", [(250, 0), (250, 0.6)]),
        ("chr10", [(400, 0)]),
    ]),
    "short": (23, 0.15, [
        ("chrA", [(30, 0), (15, 0.6), (30, 0)]),
        ("chrB", [(12, 0), (12, -0.6), (40, 0.25), (20, 0)]),
    ]),
}


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (seed, sd, layout) in SIGNALS.items():
        rng = random.Random(seed)
        planted = []
        index = 0
        with open(os.path.join(out, name + ".cnr"), "w") as f:
            f.write("chromosome\tstart\tend\tgene\tdepth\tlog2\tweight\n")
            for contig, stretches in layout:
                pos = 0
                for k, (count, level) in enumerate(stretches):
                    if k > 0 and abs(level - stretches[k - 1][1]) >= 1.5 * sd:
                        planted.append(index)
                    for i in range(count):
                        v = level + rng.gauss(0, sd)
                        if rng.random() < 0.01:
                            v += 6 * sd
                        f.write("%s\t%d\t%d\t-\t100\t%.5f\t1\n" % (contig, pos, pos + 200, v))
                        pos += 1000
                        index += 1
        with open(os.path.join(out, name + ".planted"), "w") as f:
            f.write("".join("%d\n" % p for p in planted))


main()
