#!/usr/bin/python3
"""Writes the reads and reference the metric tests share (fixed seed, pysam).

    make_fixture.py DIR

DIR/ref.fa (+ .fai, ref.dict): chr1 40000 and chr2 25000 bases with runs of
N, lower-case stretches and GC from 20 to 80 % in 2000-base pieces, and chr3
of 80 bases.
DIR/reads.bam (+ .bai): about 20,000 templates of 100 or 150 bases: pairs in
FR, RF and tandem orientation with substitutions, IUPAC and N bases, indels,
soft and hard clips, qualities 0-60; duplicates, QC-failed reads, placed
unmapped mates, pairs and single reads without coordinates (some starting
with an adapter), single-end reads, secondary alignments, supplementary ones
with SA tags, chimeric pairs (mates on other contigs, |TLEN| above 100000),
mapping qualities 0-60 and 255, MQ tags on most paired reads. Two samples:
S1 with read groups rg1 (LB, PU) and rg2 (neither), S2 with rg3 (LB, PU).
This is the file the Picard goldens are made from.
DIR/noqual.bam (+ .bai): reads.bam plus reads stored without qualities
(0xFF), which Picard does not take.
"""
import os
import random
import subprocess
import sys

import pysam

SEED = 20240611
CONTIGS = [("chr1", 40000), ("chr2", 25000), ("chr3", 80)]
ADAPTERS = ["AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC", "AGATCGGAAGAGCGTCGTGTAGGGAAAGAGTGTA"]
IUPAC = "RYKMSWBDHV"
# Quality noise around a read's declining profile, with rare 0 and 60.
NOISE = list(range(-12, 13)) * 4 + [-99, 99]
# Per base: kept (most), substituted, called N or IUPAC.
EVENTS = "k" * 1971 + "s" * 24 + "n" * 4 + "i"
COMP = str.maketrans("ACGTNacgtn", "TGCANtgcan")
READ_GROUPS = [
    {"ID": "rg1", "SM": "S1", "LB": "libA", "PU": "unitA", "PL": "ILLUMINA"},
    {"ID": "rg2", "SM": "S1", "PL": "ILLUMINA"},
    {"ID": "rg3", "SM": "S2", "LB": "libB", "PU": "unitB", "PL": "ILLUMINA"},
]


def make_reference(rng):
    seqs = {}
    for name, length in CONTIGS:
        parts = []
        for start in range(0, length, 2000):
            n = min(2000, length - start)
            gc = rng.choice((0.2, 0.35, 0.5, 0.65, 0.8))
            parts.append("".join(rng.choice("GC") if rng.random() < gc else rng.choice("AT") for _ in range(n)))
        s = list("".join(parts))
        if length > 1000:
            for _ in range(3):  # runs of N
                a = rng.randint(500, length - 600)
                for k in range(a, a + rng.randint(20, 300)):
                    s[k] = "N"
            for _ in range(4):  # soft-masked stretches
                a = rng.randint(0, length - 400)
                for k in range(a, a + rng.randint(50, 400)):
                    s[k] = s[k].lower()
        seqs[name] = "".join(s)
    return seqs


class Maker:
    def __init__(self, rng, seqs):
        self.rng = rng
        self.seqs = seqs
        self.records = []
        self.count = 0

    def name(self):
        self.count += 1
        return "t%06d" % self.count

    def quals(self, length):
        rng = self.rng
        base = rng.randint(25, 40)
        noise = rng.choices(NOISE, k=length)
        return [max(0, min(60, base - i * 10 // length + n)) for i, n in enumerate(noise)]

    def mutate(self, seq):
        """Substitutions, IUPAC letters and N calls on a read's bases."""
        rng = self.rng
        s = list(seq.upper())
        for i, e in enumerate(rng.choices(EVENTS, k=len(s))):
            if e == "k":
                continue
            s[i] = rng.choice("ACGT") if e == "s" else "N" if e == "n" else rng.choice(IUPAC)
        return "".join(s)

    def aligned(self, contig, pos, length):
        """Bases, CIGAR and reference span of a read of `length` bases at `pos`."""
        rng = self.rng
        ref = self.seqs[contig]
        shape = rng.random()
        if shape < 0.08 and length > 40:  # insertion
            a = rng.randint(10, length - 20)
            i = rng.randint(1, 4)
            span = length - i
            bases = ref[pos:pos + a] + "".join(rng.choice("ACGT") for _ in range(i)) + ref[pos + a:pos + span]
            cigar = [(0, a), (1, i), (0, length - a - i)]
        elif shape < 0.16 and length > 40:  # deletion
            a = rng.randint(10, length - 20)
            d = rng.randint(1, 6)
            span = length + d
            bases = ref[pos:pos + a] + ref[pos + a + d:pos + span]
            cigar = [(0, a), (2, d), (0, length - a)]
        elif shape < 0.24:  # soft clip at either end
            c = rng.randint(3, 30)
            span = length - c
            junk = "".join(rng.choice("ACGT") for _ in range(c))
            if rng.random() < 0.5:
                bases = junk + ref[pos:pos + span]
                cigar = [(4, c), (0, span)]
            else:
                bases = ref[pos:pos + span] + junk
                cigar = [(0, span), (4, c)]
        elif shape < 0.26:  # hard clip
            h = rng.randint(5, 20)
            span = length
            bases = ref[pos:pos + span]
            cigar = [(5, h), (0, length)]
        else:
            span = length
            bases = ref[pos:pos + span]
            cigar = [(0, length)]
        return self.mutate(bases), cigar, span

    def add(self, rec):
        """Keeps `rec` itself: later changes to it (SA tags, dropped qualities) reach the file."""
        self.records.append(rec)
        return rec

    def pair(self, contig, length, orientation="FR", flags=0, mate_unmapped=False, rg=None, tlen_override=None,
             mapq=None, other_contig=None):
        rng = self.rng
        clen = dict(CONTIGS)[contig]
        insert = max(length, int(rng.gauss(300, 60)))
        start = rng.randint(0, clen - insert - 10)
        name = self.name()
        rg = rg or rng.choice(READ_GROUPS)["ID"]
        b1, c1, s1 = self.aligned(contig, start, length)
        p2 = start + insert - length
        contig2 = other_contig or contig
        if other_contig:
            p2 = rng.randint(0, dict(CONTIGS)[other_contig] - length - 10)
        b2, c2, s2 = self.aligned(contig2, p2, length)
        rev1, rev2 = {"FR": (False, True), "RF": (True, False), "FF": (False, False), "RR": (True, True)}[orientation]
        mq1 = mapq if mapq is not None else rng.choice((60, 60, 60, 60, 37, 20, 0, 255))
        mq2 = mapq if mapq is not None else rng.choice((60, 60, 60, 60, 37, 20, 0))
        end1 = start + s1
        end2 = p2 + s2
        if contig2 != contig:
            tlen = 0
        else:
            left, right = min(start, p2), max(end1, end2)
            tlen = right - left
        if tlen_override is not None:
            tlen = tlen_override
        q1, q2 = self.quals(length), self.quals(length)
        first_left = start <= p2
        t1 = tlen if first_left else -tlen
        common = {"name": name, "rg": rg}
        r1 = dict(common, flag=0x1 | 0x40 | flags, contig=contig, pos=start, mapq=mq1, cigar=c1, bases=b1, quals=q1,
                  mcontig=contig2, mpos=p2, tlen=t1, rev=rev1, mrev=rev2, mq=mq2)
        r2 = dict(common, flag=0x1 | 0x80 | flags, contig=contig2, pos=p2, mapq=mq2, cigar=c2, bases=b2, quals=q2,
                  mcontig=contig, mpos=start, tlen=-t1, rev=rev2, mrev=rev1, mq=mq1)
        if mate_unmapped:
            # Read 2 unmapped, placed at read 1's position.
            r2.update(flag=r2["flag"] | 0x4, contig=contig, pos=start, mapq=0, cigar=[], mcontig=contig, mpos=start,
                      tlen=0, rev=False)
            r2["bases"] = "".join(rng.choice("ACGT") for _ in range(length))
            r1.update(flag=r1["flag"] | 0x8, mcontig=contig, mpos=start, tlen=0, mrev=False)
        if rng.random() < 0.1:
            # Some pairs carry no MQ tag.
            r1["mq"] = r2["mq"] = None
        self.add(r1)
        self.add(r2)
        return r1, r2

    def unplaced_pair(self, length, adapter=False):
        rng = self.rng
        name = self.name()
        rg = rng.choice(READ_GROUPS)["ID"]
        for flag in (0x1 | 0x4 | 0x8 | 0x40, 0x1 | 0x4 | 0x8 | 0x80):
            bases = "".join(rng.choice("ACGT") for _ in range(length))
            if adapter and flag & 0x40:
                a = rng.choice(ADAPTERS)
                bases = (a + bases)[:length]
            self.add(dict(name=name, rg=rg, flag=flag | (0x400 if rng.random() < 0.05 else 0), contig=None,
                          pos=-1, mapq=0, cigar=[], bases=bases, quals=self.quals(length), mcontig=None, mpos=-1,
                          tlen=0, rev=False, mrev=False, mq=None))

    def single(self, contig, length, flags=0):
        rng = self.rng
        clen = dict(CONTIGS)[contig]
        pos = rng.randint(0, clen - length - 10)
        bases, cigar, _ = self.aligned(contig, pos, length)
        self.add(dict(name=self.name(), rg=rng.choice(READ_GROUPS)["ID"], flag=flags, contig=contig, pos=pos,
                      mapq=rng.choice((60, 30, 0)), cigar=cigar, bases=bases, quals=self.quals(length), mcontig=None,
                      mpos=-1, tlen=0, rev=bool(rng.random() < 0.5), mrev=False, mq=None))


def build(rng, seqs):
    """The records and how many of them (a prefix) have qualities."""
    m = Maker(rng, seqs)
    for i in range(19000):
        length = 150 if rng.random() < 0.5 else 100
        contig = "chr1" if rng.random() < 0.6 else "chr2"
        r = rng.random()
        flags = 0
        if rng.random() < 0.02:
            flags |= 0x200
        if r < 0.86:
            orient = "FR"
        elif r < 0.91:
            orient = "RF"
        elif r < 0.93:
            orient = rng.choice(("FF", "RR"))
        else:
            orient = "FR"
        kwargs = {}
        if 0.93 <= r < 0.95:
            kwargs["mate_unmapped"] = True
        elif 0.95 <= r < 0.96:
            kwargs["other_contig"] = "chr2" if contig == "chr1" else "chr1"
        elif 0.96 <= r < 0.965:
            kwargs["tlen_override"] = rng.choice((100001, 150000, 100000))
        r1, r2 = m.pair(contig, length, orient, flags, **kwargs)
        if rng.random() < 0.05:
            # A duplicate copy of the template.
            for rec in (r1, r2):
                dup = dict(rec, name=rec["name"] + "d", flag=rec["flag"] | 0x400, quals=m.quals(len(rec["bases"])))
                m.add(dup)
        if rng.random() < 0.01:
            # A secondary alignment of read 1 elsewhere.
            sec = dict(r1, flag=r1["flag"] | 0x100, pos=rng.randint(0, dict(CONTIGS)[contig] - 200), mapq=0)
            m.add(sec)
        if rng.random() < 0.01 and not kwargs.get("mate_unmapped"):
            # A supplementary piece of read 2 on the other contig, both with SA.
            other = "chr2" if contig == "chr1" else "chr1"
            spos = rng.randint(0, dict(CONTIGS)[other] - 200)
            part = len(r2["bases"]) // 2
            sup = dict(r2, flag=r2["flag"] | 0x800, contig=other, pos=spos, cigar=[(5, len(r2["bases"]) - part),
                       (0, part)], bases=r2["bases"][-part:], quals=r2["quals"][-part:], mapq=30)
            r2["sa"] = "%s,%d,+,%dS%dM,30,0;" % (other, spos + 1, len(r2["bases"]) - part, part)
            sup["sa"] = "%s,%d,%s,%dM,%d,0;" % (r2["contig"], r2["pos"] + 1, "-" if r2["rev"] else "+",
                                                len(r2["bases"]), r2["mapq"])
            m.add(sup)
    for i in range(400):
        m.unplaced_pair(rng.choice((100, 150)), adapter=rng.random() < 0.3)
    for i in range(600):
        m.single(rng.choice(("chr1", "chr2")), rng.choice((100, 150)), 0x200 if rng.random() < 0.03 else 0)
    # Reads on the short contig: soft-clipped to fit its 80 bases.
    for i in range(6):
        pos = rng.randint(0, 10)
        bases = m.mutate(seqs["chr3"][pos:pos + 60]) + "".join(rng.choice("ACGT") for _ in range(40))
        m.add(dict(name=m.name(), rg="rg1", flag=0, contig="chr3", pos=pos, mapq=60, cigar=[(0, 60), (4, 40)],
                   bases=bases, quals=m.quals(100), mcontig=None, mpos=-1, tlen=0, rev=False, mrev=False, mq=None))
    plain = len(m.records)
    # Reads stored without qualities, for noqual.bam only.
    for i in range(60):
        contig = rng.choice(("chr1", "chr2"))
        r1, r2 = m.pair(contig, rng.choice((100, 150)))
        r1["quals"] = None
        if i % 2:
            r2["quals"] = None
    for i in range(10):
        m.unplaced_pair(100)
        m.records[-1]["quals"] = None
    return m.records, plain


def write_bam(path, seqs, records):
    header = {
        "HD": {"VN": "1.6", "SO": "coordinate"},
        "SQ": [{"SN": n, "LN": l} for n, l in CONTIGS],
        "RG": READ_GROUPS,
    }
    unsorted = path + ".unsorted.bam"
    with pysam.AlignmentFile(unsorted, "wb", header=header) as out:
        for r in records:
            a = pysam.AlignedSegment(out.header)
            a.query_name = r["name"]
            flag = r["flag"]
            bases, quals = r["bases"], r["quals"]
            if r["rev"]:
                flag |= 0x10
            if r["mrev"] and flag & 0x1:
                flag |= 0x20
            a.flag = flag
            a.reference_id = out.get_tid(r["contig"]) if r["contig"] else -1
            a.reference_start = r["pos"]
            a.mapping_quality = r["mapq"]
            a.cigartuples = r["cigar"] if r["cigar"] else None
            a.next_reference_id = out.get_tid(r["mcontig"]) if r["mcontig"] else -1
            a.next_reference_start = r["mpos"]
            a.template_length = r["tlen"]
            a.query_sequence = bases
            if quals is not None:
                a.query_qualities = pysam.qualitystring_to_array("".join(chr(q + 33) for q in quals))
            tags = [("RG", r["rg"])]
            if r.get("mq") is not None and flag & 0x1 and not flag & 0x8:
                tags.append(("MQ", r["mq"]))
            if r.get("sa"):
                tags.append(("SA", r["sa"]))
            a.set_tags(tags)
            out.write(a)
    subprocess.run(["samtools", "sort", "--no-PG", "-o", path, unsorted], check=True)
    subprocess.run(["samtools", "index", path], check=True)
    os.remove(unsorted)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(SEED)
    seqs = make_reference(rng)
    with open(os.path.join(out, "ref.fa"), "w") as f:
        for name, _ in CONTIGS:
            f.write(">%s\n" % name)
            s = seqs[name]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    subprocess.run(["samtools", "faidx", os.path.join(out, "ref.fa")], check=True)
    subprocess.run(["samtools", "dict", "-o", os.path.join(out, "ref.dict"), os.path.join(out, "ref.fa")],
                   check=True, stdout=subprocess.DEVNULL)
    records, plain = build(rng, seqs)
    write_bam(os.path.join(out, "reads.bam"), seqs, records[:plain])
    write_bam(os.path.join(out, "noqual.bam"), seqs, records)


if __name__ == "__main__":
    main()
