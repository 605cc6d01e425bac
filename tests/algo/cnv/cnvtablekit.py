"""The reference both read-count table makers share: three contigs of
random bases (the same for every caller) with their .fai index."""
import os
import random

CONTIGS = {"chr1": 200000, "chr2": 150000, "chr3": 100000}
TARGETS_PER_CONTIG = {"chr1": 160, "chr2": 140, "chr3": 100}


def write_reference(out):
    """Writes out/ref.fa and out/ref.fa.fai."""
    with open(os.path.join(out, "ref.fa"), "w") as f:
        r = random.Random(3)
        for c, n in CONTIGS.items():
            f.write(">%s\n" % c)
            s = "".join(r.choice("ACGT") for _ in range(n))
            for i in range(0, n, 60):
                f.write(s[i:i + 60] + "\n")
    with open(os.path.join(out, "ref.fa.fai"), "w") as f:
        offset = 0
        for c, n in CONTIGS.items():
            offset += len(c) + 2
            f.write("%s\t%d\t%d\t60\t61\n" % (c, n, offset))
            offset += n + (n + 59) // 60
