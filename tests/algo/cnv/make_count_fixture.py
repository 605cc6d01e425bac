"""Reads on targets for the CNV read counting, and an independent model of
the counts.

  make_count_fixture.py DIR

writes DIR/ref.fa (two contigs), DIR/a.bam (sample "bravo" in two read
groups), DIR/b.bam (sample "Alpha"), their indexes, DIR/targets.bed (named
targets, two of them close enough to overlap once padded, one at each
contig's edge, one on a contig the reference lacks), DIR/shuffled.bed (the
same targets in another order) and DIR/model.tsv: the read-count table the
model expects with the default padding of 250 (DIR/model_wide.tsv with a
padding of a billion). The reads carry every flag kind, deletions, skipped
regions (N), soft clips, and some store no bases.

The model takes each contig's targets in start order, pads them (the start
stops at 0, the end at the contig's end), cuts each pair of neighbours that
then overlap at (unpadded end + next unpadded start + 1) / 2, drops empty
targets and those on contigs the reference lacks, and counts every read with
flag & 0x404 == 0 that stores bases and covers reference bases once for
every target its aligned span overlaps, in the column of its sample (names
in byte order).
"""
import os
import random
import sys

import pysam

out = sys.argv[1]
rng = random.Random(140)
contigs = {"chr1": 20000, "chr2": 15000}
targets = [("chr1", 1000, 2000, "t1"), ("chr1", 2300, 3000, "t2"), ("chr1", 5000, 5200, "t3"),
           ("chr1", 19900, 20000, "t4"), ("chr2", 0, 300, "u1"), ("chr2", 7000, 7400, "u2"),
           ("chr2", 7450, 7600, "u3"), ("chrX", 100, 200, "x1")]

with open(os.path.join(out, "ref.fa"), "w") as f:
    for c, n in contigs.items():
        f.write(">%s\n" % c)
        s = "".join(rng.choice("ACGT") for _ in range(n))
        for i in range(0, n, 60):
            f.write(s[i:i + 60] + "\n")
pysam.faidx(os.path.join(out, "ref.fa"))
with open(os.path.join(out, "targets.bed"), "w") as f:
    for c, s, e, name in targets:
        f.write("%s\t%d\t%d\t%s\n" % (c, s, e, name))

CIGARS = [[(0, 100)], [(4, 6), (0, 94)], [(0, 50), (1, 3), (0, 47)], [(0, 40), (2, 30), (0, 60)],
          [(0, 90), (4, 10)], [(0, 30), (3, 700), (0, 70)], [(0, 20), (3, 2000), (0, 80)]]
FLAGS = [0] * 10 + [0x400, 0x100, 0x800, 0x200, 0x4, 0x10, 0x1 | 0x40 | 0x20, 0x1 | 0x80, 0x404, 0x500]


def make_read(header, c, rg, n):
    cig = rng.choice(CIGARS)
    ref_len = sum(l for op, l in cig if op in (0, 2, 3))
    # Starts cluster around the targets so that most reads touch one.
    if rng.random() < 0.8:
        t = rng.choice([t for t in targets if t[0] == c])
        start = max(0, min(contigs[c] - ref_len, rng.randrange(t[1] - 400, t[2] + 300)))
    else:
        start = rng.randrange(0, contigs[c] - ref_len)
    r = pysam.AlignedSegment(header)
    r.query_name = "%s_%d" % (rg, n)
    r.reference_name = c
    r.reference_start = start
    r.cigartuples = cig
    qlen = sum(l for op, l in cig if op in (0, 1, 4))
    flag = rng.choice(FLAGS)
    # Secondary alignments, and a few others, store no bases.
    if not (flag & 0x100 and rng.random() < 0.7) and rng.random() > 0.03:
        r.query_sequence = "".join(rng.choice("ACGT") for _ in range(qlen))
        r.query_qualities = pysam.qualitystring_to_array("I" * qlen)
    r.mapping_quality = rng.choice([60, 60, 0, 255])
    r.flag = flag
    r.set_tag("RG", rg)
    return r


def write_bam(path, groups):
    header = {"HD": {"VN": "1.6", "SO": "coordinate"},
              "SQ": [{"SN": c, "LN": n} for c, n in contigs.items()],
              "RG": [{"ID": rg, "SM": sm} for rg, sm, _ in groups]}
    with pysam.AlignmentFile(path + ".unsorted", "wb", header=header) as bam:
        for rg, sm, count in groups:
            for c in contigs:
                for n in range(count):
                    bam.write(make_read(bam.header, c, rg, n))
    pysam.sort("-o", path, path + ".unsorted")
    os.remove(path + ".unsorted")
    pysam.index(path)


write_bam(os.path.join(out, "a.bam"), [("a1", "bravo", 700), ("a2", "bravo", 500)])
write_bam(os.path.join(out, "b.bam"), [("b1", "Alpha", 900)])

# The model.
def model_rows(padding):
    rows = []
    for c in contigs:
        # In start order, whatever the file's; padded without leaving the
        # contig; overlapping neighbours cut at the middle of the unpadded
        # targets' gap.
        ts = sorted((s, e, name) for tc, s, e, name in targets if tc == c)
        padded = [[max(0, s - padding), min(contigs[c], e + padding), name] for s, e, name in ts]
        for i in range(len(ts) - 1):
            if padded[i][1] > padded[i + 1][0]:
                cut = (ts[i][1] + ts[i + 1][0] + 1) // 2
                padded[i][1] = cut
                padded[i + 1][0] = cut
        rows += [(c, s, e, name) for s, e, name in padded if s < e]
    return rows


def write_model(path, padding):
    rows = model_rows(padding)
    samples = sorted(["bravo", "Alpha"])
    counts = {(r[3], s): 0 for r in rows for s in samples}
    groups = {"a1": "bravo", "a2": "bravo", "b1": "Alpha"}
    for bam in ("a.bam", "b.bam"):
        for read in pysam.AlignmentFile(os.path.join(out, bam)).fetch(until_eof=True):
            if read.flag & 0x404 or not read.query_sequence:
                continue
            rs, re = read.reference_start, read.reference_end
            if re is None or rs == re:
                continue
            for c, s, e, name in rows:
                if c == read.reference_name and rs < e and s < re:
                    counts[(name, groups[read.get_tag("RG")])] += 1
    with open(path, "w") as f:
        f.write("##fileFormat  = tsv\n##title= Read counts per target and sample\n")
        f.write("contig\tstart\tstop\tname\t" + "\t".join(samples) + "\n")
        for c, s, e, name in rows:
            f.write("%s\t%d\t%d\t%s\t%s\n" % (c, s, e, name, "\t".join(str(counts[(name, x)]) for x in samples)))


write_model(os.path.join(out, "model.tsv"), 250)
# Every target padded past both ends of its contig.
write_model(os.path.join(out, "model_wide.tsv"), 1000000000)
# The same targets in another order.
with open(os.path.join(out, "shuffled.bed"), "w") as f:
    for c, s, e, name in [targets[i] for i in (5, 2, 7, 0, 6, 3, 1, 4)]:
        f.write("%s\t%d\t%d\t%s\n" % (c, s, e, name))
