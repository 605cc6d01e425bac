#!/usr/bin/python3
"""An independent model of the training rows, for the TNModelTrain test.

make OUTDIR SEED PAIRS: writes PAIRS truth/input VCF pairs over the test
reference's contigs (chr1 and chr2 of 12000 bases, chr3 of 8000): SNPs,
multi-allelic sites, insertions and deletions (some over a hundred bases, so
they cross step seams), truth records equal to an input record, with another
ALT, shifted but overlapping with the same texts, and alone. bgzips and
indexes them with pysam.

labels OUTDIR PAIRS SHARE: reads the pairs back with pysam and labels every
input record as the collector does: per contig (the truth slot starts empty
on each), the records of a pair sorted by (position, end, truth before
input), one slot holding the last truth record; an input record is labelled 1
when it overlaps the slot with identical REF and ALT texts. The class: SNP
when REF and the whole ALT text are one base each (ALT "." is INDEL). Then,
for one pair only (rows in genome order), shuffles and splits each class's
rows with the C library's srand(1024)/rand() through ctypes, as training
does, and prints the tuning log lines that follow from it: the imbalance
warning (the positive share), REBALANCE and the dimensions. With several
pairs the row order depends on the steps, so REBALANCE is left out.
"""

import ctypes
import math
import random
import sys

import numpy as np
import pysam

CONTIGS = [("chr1", 12000), ("chr2", 12000), ("chr3", 8000)]
HEADER = """##fileformat=VCFv4.2
##contig=<ID=chr1,length=12000>
##contig=<ID=chr2,length=12000>
##contig=<ID=chr3,length=8000>
##INFO=<ID=DP,Number=1,Type=Integer,Description="depth">
##FORMAT=<ID=GT,Number=1,Type=String,Description="genotype">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="allele depths">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL
"""


def bases(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def make(outdir, seed, pairs):
    rng = random.Random(seed)
    for p in range(pairs):
        truth, calls = [], []
        for contig, length in CONTIGS:
            pos = 1 + rng.randrange(30)
            while pos < length - 400:
                shape = rng.randrange(10)
                ref, alt = bases(rng, 1), bases(rng, 1)
                if shape == 6:
                    alt += "," + bases(rng, 2)
                elif shape == 7:
                    alt = ref + bases(rng, 1 + rng.randrange(4))
                elif shape == 8:
                    ref += bases(rng, 120 + rng.randrange(100) if rng.randrange(4) == 0 else 1 + rng.randrange(5))
                elif shape == 9:
                    alt = "." if rng.randrange(3) == 0 else bases(rng, 2)
                dp = 10 + rng.randrange(80)
                alt_reads = rng.randrange(dp)
                calls.append((contig, pos, ref, alt, "DP=%d" % dp, "0/1:%d,%d" % (dp - alt_reads, alt_reads)))
                fate = rng.randrange(12)
                if fate == 0:
                    truth.append((contig, pos, ref, alt))
                elif fate == 1:
                    truth.append((contig, pos, ref, "T" if alt != "T" else "G"))
                elif fate == 2 and len(ref) > 3:
                    truth.append((contig, pos + 1, ref, alt))
                elif fate == 3:
                    truth.append((contig, pos + 3, "A", "C"))
                pos += 8 + rng.randrange(50)
        write(outdir + "/input%d.vcf" % p, [
            "%s\t%d\t.\t%s\t%s\t50\tPASS\t%s\tGT:AD\t%s\t0/0:30,0" % c for c in calls])
        write(outdir + "/truth%d.vcf" % p, [
            "%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT:AD\t0/1:1,1\t0/0:1,0" % t for t in sorted(
                truth, key=lambda t: ([c for c, _ in CONTIGS].index(t[0]), t[1]))])


def write(path, lines):
    with open(path, "w") as f:
        f.write(HEADER.replace("\\t", "\t"))
        for line in lines:
            f.write(line + "\n")
    pysam.tabix_index(path, preset="vcf", force=True)


def training_class(ref, alt):
    return 0 if len(ref) == 1 and len(alt) == 1 and alt != "." else 1


def rows_of_pair(outdir, p):
    """(class, label) per input record, in genome order."""
    rows = []
    truth = pysam.VariantFile(outdir + "/truth%d.vcf.gz" % p)
    calls = pysam.VariantFile(outdir + "/input%d.vcf.gz" % p)
    for contig, _ in CONTIGS:
        events = []
        for tag, source in ((0, truth), (1, calls)):
            for r in source.fetch(contig):
                alt = ",".join(r.alts) if r.alts else "."
                events.append((r.start, r.stop, tag, r.ref, alt))
        events.sort(key=lambda e: (e[0], e[1], e[2]))
        slot = None
        for start, stop, tag, ref, alt in events:
            if tag == 0:
                slot = (start, stop, ref, alt)
                continue
            label = int(slot is not None and start < slot[1] and slot[0] < stop and ref == slot[2] and alt == slot[3])
            rows.append((training_class(ref, alt), label))
    return rows


def split_log(labels, share, libc, exact):
    n = len(labels)
    order = list(range(n))

    def shuffle(items):
        for i in range(1, len(items)):
            j = libc.rand() % (i + 1)
            items[i], items[j] = items[j], items[i]

    shuffle(order)
    if share == 1.0:
        t = int(math.ceil(n * 0.8))
    else:
        t = int(np.ceil(np.float32(n) * np.float32(share)))
    train = order[:t]
    positives = sum(labels)
    r = np.float32(positives / n)
    out = []
    if float(r) < 0.2 or float(r) > 0.8:
        out.append("WARNING: The input data are highly imbalanced. Positive cases percentage is: %s This might "
                   "lead to prediction failure. The software will rebalance the training sample." % ("%g" % r))
        pos = [i for i in train if labels[i] == 1]
        neg = [i for i in train if labels[i] == 0]
        if len(neg) > len(pos):
            m = min(len(neg), 2 * len(pos))
            shuffle(neg)
            train = neg[:m] + pos
        else:
            m = min(len(pos), 2 * len(neg))
            shuffle(pos)
            train = pos[:m] + neg
        if exact:
            out.append("REBALANCE: positive cases-%d | negative cases-%d | total-%d" % (
                sum(labels[i] for i in train), sum(1 - labels[i] for i in train), len(train)))
    return out


def labels(outdir, pairs, share, width):
    rows = []
    for p in range(pairs):
        rows += rows_of_pair(outdir, p)
    libc = ctypes.CDLL("libc.so.6")
    libc.srand(1024)
    for c in (0, 1):
        cls = [label for k, label in rows if k == c]
        for line in split_log(cls, share, libc, pairs == 1):
            print(line)
        print("Dimension of X %d,%d" % (len(cls), width))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        labels(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]))
