#!/usr/bin/env python3
"""synth_sites.py CALLS.vcf.gz FAI N OUT.vcf

N sites spread at random (seed 5) over the contigs of FAI, each a copy of
one of CALLS' first 20,000 lines after POS (its REF, ALT, INFO and samples),
under CALLS' header: a call set the size of a whole genome's, where the
collection's own cost shows beyond start-up."""

import gzip
import random
import sys


def main(calls, fai, n, out):
    rng = random.Random(5)
    head, lines = [], []
    with gzip.open(calls, "rt") as f:
        for line in f:
            if line.startswith("#"):
                head.append(line)
                continue
            lines.append(line.split("\t", 2)[2])
            if len(lines) >= 20000:
                break
    contigs = [(l.split("\t")[0], int(l.split("\t")[1])) for l in open(fai)]
    total = sum(length for _, length in contigs)
    with open(out, "w") as o:
        o.write("".join(head))
        for name, length in contigs:
            k = min(round(n * length / total), max(0, length - 2000))
            buf = []
            for pos in sorted(rng.sample(range(1000, length - 1000), k)):
                buf.append("%s\t%d\t%s" % (name, pos, lines[rng.randrange(len(lines))]))
                if len(buf) >= 50000:
                    o.write("".join(buf))
                    buf = []
            o.write("".join(buf))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4])
