#!/usr/bin/python3
"""Checks a haplotype BAM written by Zozivezazo's --bam_output.

Usage: hapbam_check.py BAM REF.fa [INPUT.bam TRUTH.vcf.gz]

- Record order: contig, start, forward strand first, name bytes, flag,
  MAPQ, mate contig, mate start, template length.
- "HAPLOTYPE" records: flag 64, MAPQ 60, every quality 78, a ZH tag
  "A<start>_<stop>_H<h>" and no ZR; the CIGAR consumes the sequence and,
  placed on the reference, pairs mostly equal bases.
- Read records: ZR "A<start>_<stop>_H<h>_R<t>" whose prefix is ZH; the CIGAR
  consumes the sequence, starts with no D and has no I as its first or last
  operation; no (ZH, ZR) key twice.
- The file's index answers 1000 random regions like one rebuilt by
  samtools index.
- With INPUT and TRUTH: the summed NM (samtools calmd) plus soft-clipped
  bases of the realigned reads that overlap a truth indel falls against the
  same reads in the input (an indel that the input left as a soft clip
  counts on both sides).

Prints one summary line; exits 1 on the first failure.
"""
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

import pysam

ZH = re.compile(r"^A(\d+)_(\d+)_H(-?\d+)$")
ZR = re.compile(r"^(A\d+_\d+_H-?\d+)_R(\d+)$")


def fail(msg):
    print("FAIL " + msg)
    sys.exit(1)


def order_key(r):
    return (r.reference_id, r.reference_start, r.flag & 16, r.query_name.encode(), r.flag,
            r.mapping_quality, r.next_reference_id, r.next_reference_start, r.template_length)


def read_length(cigar):
    return sum(n for op, n in cigar if op in (0, 1, 4, 7, 8))


def check_records(bam_path, fasta):
    prev = None
    keys = set()
    haps = reads = realigned = 0
    with pysam.AlignmentFile(bam_path) as bam:
        for r in bam.fetch(until_eof=True):
            key = order_key(r)
            if prev is not None and key < prev:
                fail("order: %s at %d after %s" % (r.query_name, r.reference_start, prev[:4]))
            prev = key
            cigar = r.cigartuples or []
            if read_length(cigar) != r.query_length:
                fail("cigar %s does not consume %s" % (r.cigarstring, r.query_name))
            zh = r.get_tag("ZH")
            m = ZH.match(zh)
            if not m:
                fail("ZH %r" % zh)
            if r.query_name == "HAPLOTYPE":
                haps += 1
                if r.flag != 64 or r.mapping_quality != 60 or r.has_tag("ZR"):
                    fail("haplotype fields at %d" % r.reference_start)
                if any(q != 78 for q in r.query_qualities):
                    fail("haplotype qualities at %d" % r.reference_start)
                refseq = fasta.fetch(r.reference_name, r.reference_start, r.reference_end)
                seq = r.query_sequence
                pairs = r.get_aligned_pairs(matches_only=True)
                diff = sum(1 for q, p in pairs if seq[q] != refseq[p - r.reference_start])
                if diff * 10 > len(pairs):
                    fail("haplotype at %d differs from the reference at %d of %d bases"
                         % (r.reference_start, diff, len(pairs)))
                continue
            reads += 1
            zr = r.get_tag("ZR")
            m2 = ZR.match(zr)
            if not m2 or m2.group(1) != zh:
                fail("ZR %r with ZH %r" % (zr, zh))
            if (zh, zr) in keys:
                fail("key %s %s twice" % (zh, zr))
            keys.add((zh, zr))
            if int(m.group(3)) >= 0:
                realigned += 1
            if cigar and cigar[0][0] == 2:
                fail("leading D in %s %s" % (r.query_name, r.cigarstring))
            core = [op for op, n in cigar if op not in (4, 5)]
            if cigar and (cigar[0][0] == 1 or cigar[-1][0] == 1):
                fail("end insertion in %s %s" % (r.query_name, r.cigarstring))
            if not core:
                fail("no aligned base in %s" % r.query_name)
    return haps, reads, realigned


def check_index(bam_path):
    tmp = tempfile.mkdtemp()
    try:
        copy = os.path.join(tmp, "copy.bam")
        shutil.copyfile(bam_path, copy)
        subprocess.run(["samtools", "index", copy], check=True)
        rng = random.Random(7)
        with pysam.AlignmentFile(bam_path) as ours, pysam.AlignmentFile(copy) as theirs:
            contigs = list(zip(ours.references, ours.lengths))
            for _ in range(1000):
                name, length = rng.choice(contigs)
                a = rng.randrange(length)
                b = min(length, a + rng.randrange(1, 3000))
                x = [order_key(r) for r in ours.fetch(name, a, b)]
                y = [order_key(r) for r in theirs.fetch(name, a, b)]
                if x != y:
                    fail("index: %s:%d-%d gives %d records, rebuilt %d" % (name, a, b, len(x), len(y)))
    finally:
        shutil.rmtree(tmp)


def summed_nm(bam_path, ref_path, names, indels):
    out = subprocess.run(["samtools", "calmd", bam_path, ref_path], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    total = 0
    for line in out.split("\n"):
        if not line or line[0] == "@":
            continue
        f = line.split("\t")
        key = (f[0], int(f[1]) & 0xC0)
        if key not in names:
            continue
        nm = [t for t in f[11:] if t.startswith("NM:i:")]
        clipped = sum(int(n) for n in re.findall(r"(\d+)S", f[5]))
        total += (int(nm[0][5:]) if nm else 0) + clipped
    return total


def check_nm(bam_path, ref_path, input_path, truth_path):
    indels = []
    with pysam.VariantFile(truth_path) as vcf:
        for rec in vcf:
            if any(len(a) != len(rec.ref) for a in rec.alts or ()):
                indels.append((rec.chrom, rec.start, rec.start + len(rec.ref) + 1))
    names = set()
    with pysam.AlignmentFile(bam_path) as bam:
        for chrom, a, b in indels:
            for r in bam.fetch(chrom, a, b):
                if r.query_name != "HAPLOTYPE" and not r.get_tag("ZH").endswith("H-1"):
                    names.add((r.query_name, r.flag & 0xC0))
    if not names:
        fail("no realigned read over a truth indel")
    ours = summed_nm(bam_path, ref_path, names, indels)
    theirs = summed_nm(input_path, ref_path, names, indels)
    if ours >= theirs:
        fail("summed NM over truth indels %d, input %d" % (ours, theirs))
    return len(names), ours, theirs


def main():
    bam_path, ref_path = sys.argv[1], sys.argv[2]
    with pysam.FastaFile(ref_path) as fasta:
        haps, reads, realigned = check_records(bam_path, fasta)
    if haps == 0 or reads == 0:
        fail("no records")
    check_index(bam_path)
    line = "ok haplotypes %d reads %d realigned %d" % (haps, reads, realigned)
    if len(sys.argv) > 4:
        n, ours, theirs = check_nm(bam_path, ref_path, sys.argv[3], sys.argv[4])
        line += " nm-reads %d nm %d input-nm %d" % (n, ours, theirs)
    print(line)


if __name__ == "__main__":
    main()
