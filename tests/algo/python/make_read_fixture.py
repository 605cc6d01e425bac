#!/usr/bin/python3
# Writes the read fixture of the Python read tests into OUT_DIR: ref.fa (two
# contigs of 3000 bases) and reads.bam with its index. The reads cover every
# auxiliary type and array subtype (empty arrays too), mates on the other
# contig, a mate without position, negative template lengths, deletions,
# skips, insertions, clips and padding, missing
# qualities, and reads the default filter leaves out (unmapped, secondary,
# QC-failed, duplicate).
#   make_read_fixture.py OUT_DIR
import array
import os
import random
import subprocess
import sys

import pysam

out = sys.argv[1]
rng = random.Random(11)
contigs = {"c1": 3000, "c2": 3000}
seqs = {c: "".join(rng.choice("ACGT") for _ in range(n)) for c, n in contigs.items()}
with open(os.path.join(out, "ref.fa"), "w") as f:
    for c, s in seqs.items():
        f.write(">%s\n" % c)
        for i in range(0, len(s), 60):
            f.write(s[i:i + 60] + "\n")
subprocess.run(["samtools", "faidx", os.path.join(out, "ref.fa")], check=True)

header = {
    "HD": {"VN": "1.6", "SO": "coordinate"},
    "SQ": [{"SN": c, "LN": n} for c, n in contigs.items()],
    "RG": [{"ID": "r1", "SM": "s1", "LB": "l1"}, {"ID": "r2", "SM": "s1", "PL": "ILLUMINA"}],
}

CIGARS = ["50M", "10S40M", "20M5D30M", "15M3I32M", "20M200N30M", "5H45M5S", "25M2P25M", "10=1X39=", "50M"]

def make(f, name, contig, pos, cigar, flag=0, mate=None, rg="r1", quals=True):
    a = pysam.AlignedSegment(f.header)
    a.query_name = name
    a.flag = flag
    a.reference_id = f.header.get_tid(contig)
    a.reference_start = pos
    a.mapping_quality = rng.randrange(0, 61)
    a.cigarstring = cigar
    n = sum(length for op, length in a.cigartuples if op in (0, 1, 4, 7, 8))
    a.query_sequence = "".join(rng.choice("ACGTN") for _ in range(n))
    if quals:
        a.query_qualities = array.array("B", [rng.randrange(2, 41) for _ in range(n)])
    if mate is None:
        a.next_reference_id = -1
        a.next_reference_start = -1
    else:
        a.next_reference_id = f.header.get_tid(mate[0])
        a.next_reference_start = mate[1]
        a.template_length = mate[2]
    if rg:
        a.set_tag("RG", rg)
    return a

reads = []
with pysam.AlignmentFile(os.path.join(out, "unsorted.bam"), "wb", header=header) as f:
    every = make(f, "every_type", "c1", 100, "50M", flag=0x41, mate=("c1", 400, 350))
    for tag, value, kind in [("XA", "Q", "A"), ("Xc", -5, "c"), ("XC", 200, "C"), ("Xs", -300, "s"),
                             ("XS", 40000, "S"), ("Xi", -70000, "i"), ("XI", 3000000000, "I"),
                             ("Xf", 1.25, "f"), ("Xd", -2.5e-3, "d"), ("XZ", "some text", "Z"),
                             ("XH", "1AE301", "H")]:
        every.set_tag(tag, value, value_type=kind)
    codes = {"c": "b", "C": "B", "s": "h", "S": "H", "i": "i", "I": "I", "f": "f"}
    for tag, sub, values in [("Bc", "c", [-1, 2, -3]), ("BC", "C", [1, 255]), ("Bs", "s", [-300, 7]),
                             ("BS", "S", [65535]), ("Bi", "i", [-70000, 5]), ("BI", "I", [4000000000]),
                             ("Bf", "f", [0.5, -1.75]), ("BE", "c", [])]:
        every.set_tag(tag, array.array(codes[sub], values))
    reads.append(every)
    reads.append(make(f, "other_contig_mate", "c1", 120, "20M5D30M", flag=0x61, mate=("c2", 800, 0)))
    reads.append(make(f, "no_quals", "c1", 140, "50M", quals=False))
    reads.append(make(f, "negative_isize", "c1", 450, "50M", flag=0x91, mate=("c1", 100, -400)))
    for name, flag in [("unmapped_placed", 0x4), ("secondary", 0x100), ("qc_fail", 0x200), ("duplicate", 0x400)]:
        r = make(f, name, "c1", 160, "50M", flag=flag)
        reads.append(r)
    for i in range(400):
        contig = "c1" if i % 3 else "c2"
        cigar = CIGARS[i % len(CIGARS)]
        pos = rng.randrange(0, contigs[contig] - 300)
        reads.append(make(f, "r%03d" % i, contig, pos, cigar, rg="r1" if i % 2 else "r2"))
    reads.append(make(f, "at_the_end", "c2", 2980, "20M"))
    for r in reads:
        f.write(r)
subprocess.run(["samtools", "sort", "-o", os.path.join(out, "reads.bam"), os.path.join(out, "unsorted.bam")],
               check=True)
subprocess.run(["samtools", "index", os.path.join(out, "reads.bam")], check=True)
os.remove(os.path.join(out, "unsorted.bam"))
