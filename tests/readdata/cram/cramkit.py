#!/usr/bin/python3
"""The fixture kit of the CRAM tests: a seeded random reference and SAM files
that cover the record shapes CRAM must carry, converted to CRAM 2.0, 2.1
and 3.0 by samtools.

  cramkit.py make OUTDIR [SEED]

writes into OUTDIR:
  ref.fa ref.fa.fai ref.dict   contigs chr1..chr3 with lower-case stretches
                               and N runs, and m01..m20 (small contigs)
  main.sam                     pairs, triplets, unmapped and half-mapped
                               pairs, secondary and supplementary records,
                               soft/hard clips, padding, insertions,
                               deletions, N skips, reads without SEQ or
                               QUAL, right and wrong MD/NM, several @RG,
                               every aux type and B subtype, a 100 kb read
                               and a large aux field
  multiref.sam                 20 contigs x 3 reads (multi-reference slices)
  qual_random.sam              independent random qualities
  qual_walk.sam                random-walk qualities
  NAME.vV.cram                 for each SAM and V in 2.0, 2.1, 3.0
  MANIFEST                     one line per CRAM: name, version, sam

  cramkit.py picard OUTDIR [SEED]

writes the small inputs of the committed Picard files: ref.fa (.fai,
.dict), picard_main.sam (the record shapes of main.sam on two short
contigs) and picard_qual.sam (random-walk qualities); data/make_picard.sh
converts them.
"""
import os
import random
import subprocess
import sys

VERSIONS = ("2.0", "2.1", "3.0")
CONTIGS = [("chr1", 160000), ("chr2", 60000), ("chr3", 20000)] + [("m%02d" % i, 1000) for i in range(1, 21)]
PICARD_CONTIGS = [("p1", 30000), ("p2", 12000)]
COMP = {"A": "T", "C": "G", "G": "C", "T": "A", "N": "N"}


def make_reference(rng, contigs):
    seqs = {}
    for name, length in contigs:
        s = [rng.choice("ACGT") for _ in range(length)]
        # lower-case stretches and N runs, as soft-masked assemblies have
        for _ in range(max(1, length // 20000)):
            a = rng.randrange(length - 500)
            for i in range(a, a + rng.randrange(50, 500)):
                s[i] = s[i].lower()
        for _ in range(max(1, length // 40000)):
            a = rng.randrange(length - 100)
            for i in range(a, a + rng.randrange(5, 100)):
                s[i] = "N"
        seqs[name] = "".join(s)
    return seqs


def write_reference(outdir, seqs, contigs):
    path = os.path.join(outdir, "ref.fa")
    with open(path, "w") as f:
        for name, _ in contigs:
            f.write(">%s\n" % name)
            s = seqs[name]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    run(["samtools", "faidx", path])
    run(["samtools", "dict", "-o", os.path.join(outdir, "ref.dict"), path])
    return path


def run(cmd):
    subprocess.run(cmd, check=True)


class Record:
    def __init__(self, name, flag, rname="*", pos=0, mapq=0, cigar="*", seq="*", qual="*", tags=()):
        self.name, self.flag, self.rname, self.pos = name, flag, rname, pos
        self.mapq, self.cigar, self.seq, self.qual = mapq, cigar, seq, qual
        self.rnext, self.pnext, self.tlen = "*", 0, 0
        self.tags = list(tags)
        self.end = pos

    def line(self):
        fields = [self.name, str(self.flag), self.rname, str(self.pos), str(self.mapq), self.cigar,
                  self.rnext, str(self.pnext), str(self.tlen), self.seq, self.qual] + self.tags
        return "\t".join(fields)


class Sim:
    def __init__(self, rng, seqs):
        self.rng = rng
        self.seqs = seqs
        self.n = 0

    def name(self):
        self.n += 1
        return "r%06d:%d:%d" % (self.n, self.rng.randrange(1, 4), self.rng.randrange(10000))

    def quals(self, n, kind="random"):
        r = self.rng
        if kind == "walk":
            q, out = 30, []
            for _ in range(n):
                q = min(41, max(2, q + r.choice((-2, -1, -1, 0, 0, 0, 0, 1, 1, 2))))
                out.append(chr(33 + q))
            return "".join(out)
        return "".join(chr(33 + r.randrange(2, 42)) for _ in range(n))

    def align(self, contig, pos, ops):
        """Builds SEQ, CIGAR, end, MD and NM from reference `contig` at
        1-based `pos` and a list of (op, length); M runs get mismatches."""
        ref = self.seqs[contig].upper()
        r = self.rng
        seq, md, nm, run = [], [], 0, 0
        p = pos - 1
        for op, n in ops:
            if op in "M=X":
                for i in range(n):
                    b = ref[p + i] if p + i < len(ref) else "N"
                    if r.random() < 0.02 or op == "X":
                        alt = r.choice([c for c in "ACGT" if c != b])
                        seq.append(alt)
                        md.append(str(run) + b)
                        run = 0
                        nm += 1
                    else:
                        seq.append(b)
                        run += 1
                p += n
            elif op == "I":
                seq.extend(r.choice("ACGT") for _ in range(n))
                nm += n
            elif op == "S":
                seq.extend(r.choice("ACGT") for _ in range(n))
            elif op == "D":
                md.append(str(run) + "^" + ref[p:p + n])
                run = 0
                nm += n
                p += n
            elif op == "N":
                p += n
        md.append(str(run))
        cigar = "".join("%d%s" % (n, op) for op, n in ops)
        return "".join(seq), cigar, p + 1, "".join(md), nm

    def mapped(self, contig, pos, ops, flag=0, qual_kind="random", md="right", tags=()):
        seq, cigar, end, mdtext, nm = self.align(contig, pos, ops)
        rec = Record(self.name(), flag, contig, pos, self.rng.randrange(0, 61), cigar, seq,
                     self.quals(len(seq), qual_kind), list(tags))
        rec.end = end
        if md == "right":
            rec.tags += ["MD:Z:" + mdtext, "NM:i:%d" % nm]
        elif md == "wrong":
            rec.tags += ["MD:Z:" + mdtext + "0A", "NM:i:%d" % (nm + 3)]
        return rec


def mate(a, b):
    """Sets mate fields of the pair a, b (flags of pairing already set)."""
    for x, y in ((a, b), (b, a)):
        x.rnext = "=" if x.rname == y.rname and x.rname != "*" else y.rname
        x.pnext = y.pos
        if y.flag & 0x10:
            x.flag |= 0x20
    if a.rname == b.rname and a.rname != "*" and not (a.flag | b.flag) & 4:
        left, right = (a, b) if a.pos <= b.pos else (b, a)
        t = max(a.end, b.end) - left.pos
        left.tlen, right.tlen = t, -t


def main_records(sim, contigs, scale=1.0, long_read=100000, long_aux=70000):
    r = sim.rng
    recs = []
    shapes = [
        [("M", 100)],
        [("S", 5), ("M", 90), ("S", 5)],
        [("H", 10), ("M", 90)],
        [("M", 40), ("I", 3), ("M", 57)],
        [("M", 50), ("D", 4), ("M", 50)],
        [("M", 30), ("N", 500), ("M", 70)],
        [("M", 20), ("P", 2), ("I", 2), ("M", 78)],
        [("M", 25), ("I", 1), ("P", 1), ("D", 2), ("M", 74)],
        [("=", 50), ("X", 1), ("=", 49)],
        [("S", 20), ("M", 60), ("H", 20)],
    ]
    rg_ids = ["grpA", "grpB", "grpC"]

    def count(n):
        return max(2, int(n * scale))

    def rg():
        return "RG:Z:" + r.choice(rg_ids)

    # proper and improper pairs
    for _ in range(count(600)):
        c = r.choice(contigs)
        length = len(sim.seqs[c])
        p1 = r.randrange(1, length - 1200)
        p2 = p1 + r.randrange(0, 500)
        a = sim.mapped(c, p1, r.choice(shapes), 0x1 | 0x2 | 0x40, md=r.choice(("right", "right", "none", "wrong")),
                       tags=[rg()])
        b = sim.mapped(c, p2, r.choice(shapes), 0x1 | 0x2 | 0x80 | 0x10, md="right", tags=[rg()])
        b.name = a.name
        mate(a, b)
        recs += [a, b]
    # triplets: three segments of one template, each pointing at the next
    for _ in range(count(20)):
        c = r.choice(contigs)
        p = r.randrange(1, len(sim.seqs[c]) - 2000)
        segs = [sim.mapped(c, p + i * 300, [("M", 80)], 0x1, tags=[rg()]) for i in range(3)]
        segs[0].flag |= 0x40
        segs[1].flag |= 0x40 | 0x80
        segs[2].flag |= 0x80
        for i, s in enumerate(segs):
            s.name = segs[0].name
            n = segs[(i + 1) % 3]
            s.rnext, s.pnext = "=", n.pos
        recs += segs
    # half-mapped pairs: the unmapped mate sits at the mapped one's place
    for _ in range(count(40)):
        c = r.choice(contigs)
        p = r.randrange(1, len(sim.seqs[c]) - 200)
        a = sim.mapped(c, p, [("M", 100)], 0x1 | 0x8 | 0x40, tags=[rg()])
        seq = "".join(r.choice("ACGT") for _ in range(100))
        b = Record(a.name, 0x1 | 0x4 | 0x80, c, p, 0, "*", seq, sim.quals(100), [rg()])
        a.rnext, a.pnext = "=", p
        b.rnext, b.pnext = "=", p
        recs += [a, b]
    # secondary and supplementary alignments
    for _ in range(count(40)):
        c = r.choice(contigs)
        p = r.randrange(1, len(sim.seqs[c]) - 300)
        prim = sim.mapped(c, p, [("M", 60), ("S", 40)], 0, tags=[rg()])
        sup = sim.mapped(c, p + 150, [("H", 60), ("M", 40)], 0x800, tags=[rg()])
        sup.name = prim.name
        prim.tags.append("SA:Z:%s,%d,+,60S40M,30,0;" % (c, sup.pos))
        sup.tags.append("SA:Z:%s,%d,+,60M40S,30,0;" % (c, prim.pos))
        sec = sim.mapped(c, p + 40, [("M", 100)], 0x100, tags=[rg()])
        sec.name = prim.name
        sec.seq, sec.qual = "*", "*"
        recs += [prim, sup, sec]
    # mapped reads without SEQ, or without QUAL
    for i in range(count(30)):
        c = r.choice(contigs)
        rec = sim.mapped(c, r.randrange(1, len(sim.seqs[c]) - 200), [("M", 100)], 0, md="none", tags=[rg()])
        if i % 2:
            rec.seq, rec.qual = "*", "*"
        else:
            rec.qual = "*"
        recs.append(rec)
    # every aux type and B subtype
    for _ in range(count(20)):
        c = r.choice(contigs)
        rec = sim.mapped(c, r.randrange(1, len(sim.seqs[c]) - 200), [("M", 100)], 0, tags=[rg()])
        rec.tags += [
            "XA:A:%s" % r.choice("xyz"),
            "Xc:i:%d" % r.randrange(-128, 0), "XC:i:%d" % r.randrange(128, 256),
            "Xs:i:%d" % r.randrange(-32768, -128), "XS:i:%d" % r.randrange(256, 65536),
            "Xi:i:%d" % r.randrange(-2 ** 31, -32768), "XI:i:%d" % r.randrange(65536, 2 ** 32),
            "Xf:f:%g" % r.uniform(-1e6, 1e6), "XZ:Z:text with spaces %d" % r.randrange(1000),
            "XH:H:%s" % bytes(r.randrange(256) for _ in range(8)).hex().upper(),
            "Bc:B:c,%s" % ",".join(str(r.randrange(-128, 128)) for _ in range(5)),
            "BC:B:C,%s" % ",".join(str(r.randrange(256)) for _ in range(5)),
            "Bs:B:s,%s" % ",".join(str(r.randrange(-32768, 32768)) for _ in range(4)),
            "BS:B:S,%s" % ",".join(str(r.randrange(65536)) for _ in range(4)),
            "Bi:B:i,%s" % ",".join(str(r.randrange(-2 ** 31, 2 ** 31)) for _ in range(3)),
            "BI:B:I,%s" % ",".join(str(r.randrange(2 ** 32)) for _ in range(3)),
            "Bf:B:f,%s" % ",".join("%g" % r.uniform(-10, 10) for _ in range(3)),
            "Be:B:i",
        ]
        recs.append(rec)
    # a 100 kb read and a large aux field
    big = sim.mapped(contigs[0], 2001, [("S", 100), ("M", long_read - 200), ("S", 100)], 0, md="none", tags=[rg()])
    big.tags.append("XL:Z:" + "".join(r.choice("ACGT") for _ in range(long_aux)))
    recs.append(big)
    arr = sim.mapped(contigs[1], 3001, [("M", 100)], 0, tags=[rg()])
    arr.tags.append("XB:B:i," + ",".join(str(r.randrange(-10 ** 6, 10 ** 6)) for _ in range(long_aux * 2 // 7)))
    recs.append(arr)
    return recs


def unmapped_records(sim, n):
    r = sim.rng
    recs = []
    for _ in range(n):
        a = Record(sim.name(), 0x1 | 0x4 | 0x8 | 0x40, seq="".join(r.choice("ACGTN") for _ in range(100)),
                   qual=sim.quals(100), tags=["RG:Z:grpC"])
        b = Record(a.name, 0x1 | 0x4 | 0x8 | 0x80, seq="".join(r.choice("ACGT") for _ in range(90)),
                   qual=sim.quals(90), tags=["RG:Z:grpC"])
        recs += [a, b]
    return recs


def header(contigs, rgs=True):
    lines = ["@HD\tVN:1.6\tSO:coordinate"]
    for name, length in contigs:
        lines.append("@SQ\tSN:%s\tLN:%d" % (name, length))
    if rgs:
        lines += ["@RG\tID:grpA\tSM:sample1\tPL:ILLUMINA\tLB:lib1",
                  "@RG\tID:grpB\tSM:sample1\tPL:ILLUMINA\tLB:lib2",
                  "@RG\tID:grpC\tSM:sample1\tPL:PACBIO\tLB:lib3"]
    lines.append("@PG\tID:cramkit\tPN:cramkit\tVN:1")
    lines.append("@CO\tfixture kit: seeded random reads")
    return lines


def write_sam(path, contigs, recs, unmapped=()):
    order = {name: i for i, (name, _) in enumerate(contigs)}
    placed = [x for x in recs if x.rname != "*"]
    placed.sort(key=lambda x: (order[x.rname], x.pos))
    with open(path, "w") as f:
        for line in header(contigs):
            f.write(line + "\n")
        for x in placed + list(unmapped):
            f.write(x.line() + "\n")


def make(outdir, seed):
    os.makedirs(outdir, exist_ok=True)
    rng = random.Random(seed)
    seqs = make_reference(rng, CONTIGS)
    ref = write_reference(outdir, seqs, CONTIGS)
    sim = Sim(rng, seqs)

    sams = {}
    recs = main_records(sim, ["chr1", "chr2", "chr3"])
    sams["main"] = (recs, unmapped_records(sim, 30))
    multi = []
    for name, _ in CONTIGS[3:]:
        for _ in range(3):
            multi.append(sim.mapped(name, rng.randrange(1, 850), [("M", 100)], 0, tags=["RG:Z:grpA"]))
    sams["multiref"] = (multi, ())
    for kind in ("random", "walk"):
        rs = []
        for _ in range(3000):
            c = rng.choice(["chr1", "chr2", "chr3"])
            rs.append(sim.mapped(c, rng.randrange(1, len(seqs[c]) - 200), [("M", 100)], 0, qual_kind=kind,
                                 md="none", tags=["RG:Z:grpB"]))
        sams["qual_" + kind] = (rs, ())
    manifest = []
    for name, (recs, unm) in sams.items():
        sam = os.path.join(outdir, name + ".sam")
        write_sam(sam, CONTIGS, recs, unm)
        for v in VERSIONS:
            out = os.path.join(outdir, "%s.v%s.cram" % (name, v))
            run(["samtools", "view", "--no-PG", "-T", ref, "-O", "cram,version=" + v, "-o", out, sam])
            manifest.append("%s\t%s\t%s" % (os.path.basename(out), v, os.path.basename(sam)))
    with open(os.path.join(outdir, "MANIFEST"), "w") as f:
        f.write("\n".join(manifest) + "\n")


def make_picard_inputs(outdir, seed):
    os.makedirs(outdir, exist_ok=True)
    rng = random.Random(seed)
    seqs = make_reference(rng, PICARD_CONTIGS)
    write_reference(outdir, seqs, PICARD_CONTIGS)
    sim = Sim(rng, seqs)
    names = [n for n, _ in PICARD_CONTIGS]
    recs = main_records(sim, names, scale=0.1, long_read=6000, long_aux=3000)
    write_sam(os.path.join(outdir, "picard_main.sam"), PICARD_CONTIGS, recs, unmapped_records(sim, 10))
    rs = [sim.mapped(c, rng.randrange(1, len(seqs[c]) - 200), [("M", 100)], 0, qual_kind="walk", md="none",
                     tags=["RG:Z:grpB"]) for c in (rng.choice(names) for _ in range(300))]
    write_sam(os.path.join(outdir, "picard_qual.sam"), PICARD_CONTIGS, rs)


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] not in ("make", "picard"):
        print(__doc__)
        sys.exit(2)
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    if sys.argv[1] == "make":
        make(sys.argv[2], seed)
    else:
        make_picard_inputs(sys.argv[2], seed)
