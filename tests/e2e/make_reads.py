#!/usr/bin/python3
"""Writes a reference and coordinate-sorted, indexed BAMs for the driver's
end-to-end runs (python3 standard library and samtools only).

    make_reads.py DIR

DIR/ref.fa (+ .fai): chrA 20000, chrB 15000, chrC 8000, chrD 6000 bases.
DIR/one.bam: all four contigs. DIR/a.bam: chrA, chrB, chrC; DIR/b.bam:
chrB and chrD only, so chrB is contig 1 in a.bam but 0 in b.bam, and b.bam
has mates on chrD. Every template gets a unique name. The reads cover what
the writer must keep apart: starts on and next to the 1000-base shard
cuts, long reference skips spanning several shards, reads at contig ends,
secondary, supplementary, QC-failed and duplicate reads, mapping qualities
around 20, placed unmapped mates, mates on other contigs, pairs without
coordinates (some marked duplicate), two read groups and PG:Z fields.
"""
import os
import random
import subprocess
import sys

CONTIGS = [("chrA", 20000), ("chrB", 15000), ("chrC", 8000), ("chrD", 6000)]
LENGTHS = dict(CONTIGS)
BASES = "ACGT"


def cigar_for(rng, length):
    shape = rng.random()
    if shape < 0.55:
        return "%dM" % length, length
    if shape < 0.65:
        s = rng.randint(1, 30)
        return "%dS%dM" % (s, length - s), length - s
    if shape < 0.72:
        s = rng.randint(1, 30)
        return "%dM%dS" % (length - s, s), length - s
    if shape < 0.80:
        a = rng.randint(10, length - 10)
        i = rng.randint(1, 5)
        return "%dM%dI%dM" % (a, i, length - a - i), length - i
    if shape < 0.88:
        a = rng.randint(10, length - 10)
        d = rng.randint(1, 20)
        return "%dM%dD%dM" % (a, d, length - a), length + d
    if shape < 0.94:
        a = rng.randint(10, length - 10)
        n = rng.randint(1500, 3500)  # spans one or more shard cuts
        return "%dM%dN%dM" % (a, n, length - a), length + n
    h = rng.randint(1, 20)
    return "%dH%dM" % (h, length), length


class Writer:
    def __init__(self, seed):
        self.rng = random.Random(seed)
        self.count = 0
        self.lines = []

    def start(self, contig, span):
        """A start on `contig` leaving room for `span` reference bases."""
        rng = self.rng
        limit = LENGTHS[contig] - span
        pick = rng.random()
        if pick < 0.25:
            # On a shard cut or one base either side of it.
            cut = rng.randint(1, LENGTHS[contig] // 1000) * 1000
            pos = cut + rng.choice((-1, 0, 1))
        elif pick < 0.30:
            pos = rng.choice((0, limit))
        else:
            pos = rng.randint(0, limit)
        return max(0, min(pos, limit))

    def record(self, name, flag, contig, pos, mapq, cigar, mate_contig, mate_pos, tlen, seq, qual, tags):
        rname = contig if contig else "*"
        if mate_contig is None:
            rnext = "*"
        elif mate_contig == contig:
            rnext = "="
        else:
            rnext = mate_contig
        fields = [name, str(flag), rname, str(pos + 1 if contig else 0), str(mapq), cigar, rnext,
                  str(mate_pos + 1 if mate_contig else 0), str(tlen), seq, qual] + tags
        self.lines.append("\t".join(fields))

    def bases(self, n):
        return "".join(self.rng.choice(BASES) for _ in range(n))

    def quals(self, n):
        return "".join(chr(33 + self.rng.randint(2, 40)) for _ in range(n))

    def tags(self, rg):
        t = ["RG:Z:" + rg, "NM:i:%d" % self.rng.randint(0, 5)]
        if self.rng.random() < 0.1:
            t.append("PG:Z:aligner.%d" % self.rng.randint(1, 3))
        return t

    def template(self, contigs, rgs):
        rng = self.rng
        self.count += 1
        name = "t%05d" % self.count
        rg = rng.choice(rgs)
        extra = 0
        if rng.random() < 0.06:
            extra |= 0x400
        if rng.random() < 0.03:
            extra |= 0x200
        kind = rng.random()
        n1, n2 = rng.randint(60, 120), rng.randint(60, 120)
        s1, s2 = self.bases(n1), self.bases(n2)
        q1, q2 = self.quals(n1), self.quals(n2)
        mq = lambda: rng.choice((0, 5, 19, 20, 21, 40, 60, 60, 60, 255))
        if kind < 0.06:
            # A pair without coordinates.
            self.record(name, 77 | extra, None, 0, 0, "*", None, 0, 0, s1, q1, self.tags(rg))
            self.record(name, 141 | extra, None, 0, 0, "*", None, 0, 0, s2, q2, self.tags(rg))
            return
        contig = rng.choice(contigs)
        c1, span1 = cigar_for(rng, n1)
        p1 = self.start(contig, span1)
        if kind < 0.14:
            # Mate unmapped, placed at the mapped read.
            self.record(name, 73 | extra, contig, p1, mq(), c1, contig, p1, 0, s1, q1, self.tags(rg))
            self.record(name, 133 | extra, contig, p1, 0, "*", contig, p1, 0, s2, q2, self.tags(rg))
            return
        if kind < 0.24 and len(contigs) > 1:
            # Mate on another contig.
            other = rng.choice([c for c in contigs if c != contig])
            c2, span2 = cigar_for(rng, n2)
            p2 = self.start(other, span2)
            self.record(name, 65 | extra, contig, p1, mq(), c1, other, p2, 0, s1, q1, self.tags(rg))
            self.record(name, 145 | extra, other, p2, mq(), c2, contig, p1, 0, s2, q2, self.tags(rg))
            return
        if kind < 0.28:
            # A single-end read, a secondary and a supplementary alignment.
            self.record(name, 0 | extra, contig, p1, mq(), c1, None, 0, 0, s1, q1, self.tags(rg))
            c2, span2 = cigar_for(rng, n2)
            self.record(name, 256 | extra, contig, self.start(contig, span2), 0, c2, None, 0, 0, s2, q2, self.tags(rg))
            self.record(name, 2048 | extra, contig, self.start(contig, span2), mq(), c2, None, 0, 0, s2, q2,
                        self.tags(rg))
            return
        # A proper pair on one contig.
        c2, span2 = cigar_for(rng, n2)
        p2 = min(p1 + rng.randint(0, 400), LENGTHS[contig] - span2)
        p2 = max(p2, 0)
        tlen = max(p1 + span1, p2 + span2) - min(p1, p2)
        first, second = (99, 147) if rng.random() < 0.5 else (163, 83)
        self.record(name, first | extra, contig, p1, mq(), c1, contig, p2, tlen, s1, q1, self.tags(rg))
        self.record(name, second | extra, contig, p2, mq(), c2, contig, p1, -tlen, s2, q2, self.tags(rg))


def write_bam(path, header_contigs, lines, rgs):
    header = ["@HD\tVN:1.6\tSO:coordinate"]
    header += ["@SQ\tSN:%s\tLN:%d" % (c, LENGTHS[c]) for c in header_contigs]
    header += ["@RG\tID:%s\tSM:sample1\tPL:ILLUMINA\tLB:lib%s" % (rg, rg[-1]) for rg in rgs]
    header.append("@PG\tID:aligner\tPN:aligner\tVN:1")
    sam = path + ".sam"
    with open(sam, "w") as out:
        out.write("\n".join(header + lines) + "\n")
    subprocess.run(["samtools", "sort", "-l", "1", "-o", path, sam], check=True, stderr=subprocess.DEVNULL)
    subprocess.run(["samtools", "index", path], check=True)
    os.unlink(sam)


def main(out_dir):
    rng = random.Random(7)
    with open(os.path.join(out_dir, "ref.fa"), "w") as out:
        for name, length in CONTIGS:
            seq = "".join(rng.choice(BASES) for _ in range(length))
            out.write(">%s\n" % name)
            for i in range(0, length, 60):
                out.write(seq[i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", os.path.join(out_dir, "ref.fa")], check=True)

    everything = [c for c, _ in CONTIGS]
    one = Writer(11)
    for _ in range(2500):
        one.template(everything, ["rg1", "rg2"])
    write_bam(os.path.join(out_dir, "one.bam"), everything, one.lines, ["rg1", "rg2"])

    a = Writer(12)
    for _ in range(900):
        a.template(["chrA", "chrB", "chrC"], ["rg1", "rg2"])
    write_bam(os.path.join(out_dir, "a.bam"), ["chrA", "chrB", "chrC"], a.lines, ["rg1", "rg2"])
    b = Writer(13)
    b.count = 100000  # names unique across both inputs
    for _ in range(600):
        b.template(["chrB", "chrD"], ["rg3"])
    write_bam(os.path.join(out_dir, "b.bam"), ["chrB", "chrD"], b.lines, ["rg3"])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: make_reads.py DIR")
    main(sys.argv[1])
