#!/usr/bin/python3
"""Writes the realignment fixture into OUT_DIR: ref.fa (+ .fai), reads.bam
(+ .bai), known.vcf.gz (+ .tbi) and truth.tsv.

    make_realign_reads.py OUT_DIR [SEED]
    make_realign_reads.py --copies IN.bam OUT.bam CONTIG START END N
        OUT.bam (+ .bai) holds N copies of the reads of IN.bam starting in
        [START, END) (0-based), the k-th copy's names ending in "_k": a
        target as deep as wanted.

The reference holds homopolymers and tandem repeats; haplotypes carry 1-20
base insertions and deletions inside them. Read pairs are drawn from the
haplotypes and written as an aligner would: most reads that span an indel
carry it, placed at the left or at the right end of its repeat; reads
reaching only a few bases past it are written ungapped, with the
mismatches that gives. A few special reads test the target marks: mapping
quality 0, duplicates, secondary records, a mate on another contig, an
unmapped mate, a short fragment (adapter), and a read group of platform
IONTORRENT.

truth.tsv lists, per read that spans an indel by at least 5 bases on both
sides of the repeat, "NAME\tFLAG&0xC0\tPOS\tCIGAR" of its true alignment
with the indel left-aligned (POS 1-based).
"""
import os
import random
import subprocess
import sys

import pysam

READ_LEN = 100
CONTIGS = [("chr1", 30000), ("chr2", 20000)]


def random_bases(rng, n):
    return [rng.choice("ACGT") for _ in range(n)]


def make_reference(rng):
    """Contig texts and the indel sites: (contig, repeat start, repeat end, unit)."""
    seqs, sites = {}, []
    for name, length in CONTIGS:
        s = random_bases(rng, length)
        pos = 700
        while pos < length - 1200:
            unit = rng.choice(["A", "C", "G", "T", "AC", "AG", "CAG", "ATTG"])
            copies = rng.randint(4, 12) if len(unit) == 1 else rng.randint(3, 6)
            rep = list(unit * copies)
            s[pos:pos + len(rep)] = rep
            # The bases around differ from the repeat's ends, so it ends there.
            if s[pos - 1] == unit[-1]:
                s[pos - 1] = "ACGT"[("ACGT".index(unit[-1]) + 1) % 4]
            if s[pos + len(rep)] == unit[0]:
                s[pos + len(rep)] = "ACGT"[("ACGT".index(unit[0]) + 2) % 4]
            sites.append((name, pos, pos + len(rep), unit))
            pos += rng.randint(700, 1100)
        seqs[name] = "".join(s)
    return seqs, sites


def make_variants(rng, seqs, sites):
    """Per site an indel inside its repeat: (contig, left pos, kind, bases,
    het). A deletion removes ref[pos:pos+n]; an insertion puts bases before
    ref[pos]. Both at the left end of their repeat."""
    variants = []
    for contig, start, end, unit in sites:
        ref = seqs[contig]
        copies = rng.randint(1, 3)
        n = len(unit) * copies
        if n > 20:
            n = len(unit)
        het = rng.random() < 0.5
        if rng.random() < 0.5 and n < end - start:
            variants.append((contig, start, "D", ref[start:start + n], het))
        else:
            ins = (unit * 20)[:n]
            variants.append((contig, start, "I", ins, het))
    return variants


def right_shift(ref, pos, kind, bases):
    """The rightmost equivalent placement of a left-aligned indel."""
    if kind == "D":
        n = len(bases)
        while pos + n < len(ref) and ref[pos] == ref[pos + n]:
            pos += 1
        return pos, ref[pos:pos + n]
    while pos < len(ref) and bases[0] == ref[pos]:
        bases = bases[1:] + bases[0]
        pos += 1
    return pos, bases


def haplotype(ref, variant, shifted):
    """Haplotype text and, per haplotype base, its reference position (-1 for
    inserted bases). With `shifted` the indel sits at its rightmost place."""
    if variant is None:
        return ref, list(range(len(ref)))
    _, pos, kind, bases, _ = variant
    if shifted:
        pos, bases = right_shift(ref, pos, kind, bases)
    if kind == "D":
        n = len(bases)
        text = ref[:pos] + ref[pos + n:]
        mapping = list(range(pos)) + list(range(pos + n, len(ref)))
    else:
        text = ref[:pos] + bases + ref[pos:]
        mapping = list(range(pos)) + [-1] * len(bases) + list(range(pos, len(ref)))
    return text, mapping


def cigar_of(mapping, a, b):
    """Reference start and CIGAR of haplotype bases [a, b)."""
    ops = []

    def add(op, n):
        if ops and ops[-1][0] == op:
            ops[-1][1] += n
        else:
            ops.append([op, n])

    start = None
    prev = None
    for i in range(a, b):
        r = mapping[i]
        if r < 0:
            add(1, 1)
            continue
        if start is None:
            start = r
        elif prev is not None and r > prev + 1:
            add(2, r - prev - 1)
        add(0, 1)
        prev = r
    if ops and ops[0][0] == 1:
        # An aligner never starts a read with an insertion: clip it.
        ops[0][0] = 4
    if ops and ops[-1][0] == 1:
        ops[-1][0] = 4
    return start, [(op, n) for op, n in ops]


def cigar_text(ops):
    return "".join("%d%s" % (n, "MIDNSHP=XB"[op]) for op, n in ops)


def main(out_dir, seed):
    rng = random.Random(seed)
    os.makedirs(out_dir, exist_ok=True)
    seqs, sites = make_reference(rng)
    variants = make_variants(rng, seqs, sites)
    by_contig = {}
    for v in variants:
        by_contig.setdefault(v[0], []).append(v)

    ref_path = os.path.join(out_dir, "ref.fa")
    with open(ref_path, "w") as f:
        for name, _ in CONTIGS:
            f.write(">%s\n" % name)
            s = seqs[name]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    pysam.faidx(ref_path)

    header = {
        "HD": {"VN": "1.6", "SO": "coordinate"},
        "SQ": [{"SN": n, "LN": l} for n, l in CONTIGS],
        "RG": [{"ID": "il", "SM": "s1", "LB": "lib1", "PL": "ILLUMINA"},
               {"ID": "it", "SM": "s1", "LB": "lib2", "PL": "IONTORRENT"}],
    }
    unsorted = os.path.join(out_dir, "unsorted.bam")
    truth = []
    n_pair = 0
    with pysam.AlignmentFile(unsorted, "wb", header=header) as out:
        h = out.header

        def write(name, flag, contig, pos, ops, seq, mate, isize, mapq=60, rg="il"):
            r = pysam.AlignedSegment(h)
            r.query_name = name
            r.flag = flag
            r.reference_name = contig
            r.reference_start = pos
            r.mapping_quality = mapq
            if ops:
                r.cigartuples = ops
            r.query_sequence = seq
            r.query_qualities = pysam.qualitystring_to_array("".join(
                chr(33 + rng.choice([20, 30, 30, 35, 40])) for _ in seq))
            if mate is None:
                r.next_reference_id = -1
                r.next_reference_start = -1
            else:
                r.next_reference_name = mate[0]
                r.next_reference_start = mate[1]
            r.template_length = isize
            r.set_tag("RG", rg)
            r.set_tag("NM", 0)
            r.set_tag("PG", "bwa")
            out.write(r)

        def place(contig, hap, mapping, a, variant):
            """Start and CIGAR of haplotype bases [a, a + READ_LEN) as an
            aligner writes them, and whether the read spans the indel by at
            least 5 bases on both sides of its repeat (the true alignment)."""
            b = a + READ_LEN
            start, ops = cigar_of(mapping, a, b)
            gapped = any(op in (1, 2) for op, _ in ops)
            if not gapped:
                return start, ops, None
            # How far the read reaches past the indel on each side.
            first = next(i for i, (op, _) in enumerate(ops) if op in (1, 2))
            left = sum(n for op, n in ops[:first] if op == 0)
            right = sum(n for op, n in ops[first + 1:] if op == 0)
            if left < 8 or right < 8:
                # Ungapped: the aligner prefers mismatches at a read end.
                if left >= right:
                    return start, [(0, READ_LEN)], None
                n = ops[first][1]
                rstart = start + n if ops[first][0] == 2 else start - n
                return rstart, [(0, READ_LEN)], None
            return start, ops, (left, right)

        for contig, length in CONTIGS:
            ref = seqs[contig]
            for variant in by_contig.get(contig, []):
                _, vpos, kind, bases, het = variant
                site = next(s for s in sites if s[0] == contig and s[1] == vpos)
                left_h, left_map = haplotype(ref, variant, False)
                right_h, right_map = haplotype(ref, variant, True)
                for k in range(40):
                    alt = not het or rng.random() < 0.5
                    frag = rng.randint(250, 350)
                    begin = vpos - rng.randint(20, frag + 10)
                    begin = max(begin, 0)
                    shifted = alt and rng.random() < 0.5
                    hap, mapping = (right_h, right_map) if shifted else (left_h, left_map)
                    if not alt:
                        hap, mapping = ref, list(range(len(ref)))
                    a1, a2 = begin, begin + frag - READ_LEN
                    if a2 + READ_LEN > len(hap):
                        continue
                    name = "p%05d" % n_pair
                    n_pair += 1
                    reads = []
                    for idx, a in enumerate((a1, a2)):
                        seq = list(hap[a:a + READ_LEN])
                        for i in range(READ_LEN):
                            if rng.random() < 0.005:
                                seq[i] = rng.choice("ACGT")
                        start, ops, spans = place(contig, hap, mapping, a, variant)
                        reads.append((start, ops, "".join(seq), spans))
                        if spans and alt:
                            # The truth: the indel at the left end of its repeat.
                            _, lmap = left_h, left_map
                            tstart, tops = cigar_of(lmap, a, a + READ_LEN)
                            reach_l = tstart
                            reach_r = tstart + sum(n for op, n in tops if op in (0, 2))
                            if reach_l <= site[1] - 5 and reach_r >= site[2] + 5:
                                truth.append((name, 0x40 if idx == 0 else 0x80, tstart + 1, cigar_text(tops)))
                    (s1, o1, q1, _), (s2, o2, q2, _) = reads
                    end2 = s2 + sum(n for op, n in o2 if op in (0, 2))
                    tlen = end2 - s1
                    rg = "it" if k == 39 else "il"
                    write(name, 0x63, contig, s1, o1, q1, (contig, s2), tlen, rg=rg)
                    write(name, 0x93, contig, s2, o2, q2, (contig, s1), -tlen, rg=rg)

        # Special reads around the first indel site of chr1.
        contig = "chr1"
        ref = seqs[contig]
        _, vpos, kind, bases, _ = by_contig[contig][0]
        hap, mapping = haplotype(ref, by_contig[contig][0], False)
        a = max(vpos - 50, 0)
        start, ops = cigar_of(mapping, a, a + READ_LEN)
        seq = hap[a:a + READ_LEN]
        mate = start + 200
        write("mq0", 0x63, contig, start, ops, seq, (contig, mate), 300, mapq=0)
        write("mq0", 0x93, contig, mate, [(0, READ_LEN)], ref[mate:mate + READ_LEN], (contig, start), -300)
        write("dup", 0x463, contig, start, ops, seq, (contig, mate), 300)
        write("dup", 0x493, contig, mate, [(0, READ_LEN)], ref[mate:mate + READ_LEN], (contig, start), -300)
        write("sec", 0x161, contig, start, ops, seq, (contig, mate), 300)
        write("cross", 0x61, contig, start, ops, seq, ("chr2", 500), 0)
        write("cross", 0x91, "chr2", 500, [(0, READ_LEN)], seqs["chr2"][500:600], (contig, start), 0)
        # A mapped read and its unmapped mate placed beside it.
        write("lone", 0x49, contig, start, ops, seq, (contig, start), 0)
        write("lone", 0x85, contig, start, [], seq, (contig, start), 0, mapq=0)
        # A fragment of 80 bases: the forward read runs into adapter.
        write("short", 0x63, contig, start, ops, seq, (contig, start + 10), 80)
        write("short", 0x93, contig, start + 10, [(0, READ_LEN)], ref[start + 10:start + 110], (contig, start), -80)
        # Soft clips on both ends.
        write("clip", 0x63, contig, start, [(4, 5)] + ops[:-1] + [(ops[-1][0], ops[-1][1] - 10), (4, 5)], seq,
              (contig, mate), 300)
        write("clip", 0x93, contig, mate, [(0, READ_LEN)], ref[mate:mate + READ_LEN], (contig, start), -300)

    out_path = os.path.join(out_dir, "reads.bam")
    pysam.sort("-o", out_path, unsorted)
    pysam.index(out_path)
    os.remove(unsorted)

    # Known sites: some of the true indels (as VCF records anchored on the
    # base before), and the record kinds of the target marks.
    lines = []
    for i, (contig, pos, kind, bases, het) in enumerate(variants):
        if i % 3:
            continue
        ref = seqs[contig]
        anchor = ref[pos - 1]
        if kind == "D":
            lines.append((contig, pos, "ind%d" % i, anchor + bases, anchor))
        else:
            lines.append((contig, pos, "ind%d" % i, anchor, anchor + bases))
    # Beside chr2's indel sites, where reads cover them but no indel event
    # reaches: an MNP, a mixed record and two SNPs 5 bases apart; past the
    # last site a deletion of 601 bases and a symbolic allele.
    s2 = seqs["chr2"]
    v2 = [v[1] for v in by_contig["chr2"]]

    def other(c):
        return "ACGT"[("ACGT".index(c) + 1) % 4]

    p1, p2, p3 = v2[1] - 250, v2[2] - 250, v2[3] - 250
    far = len(s2) - 900
    extra = [
        ("chr2", p1 + 1, "mnp", s2[p1:p1 + 3], "".join(other(c) for c in s2[p1:p1 + 3])),
        ("chr2", p2 + 1, "mixed", s2[p2], other(s2[p2]) + "," + s2[p2] + "TT"),
        ("chr2", p3 + 1, "snpA", s2[p3], other(s2[p3])),
        ("chr2", p3 + 6, "snpB", s2[p3 + 5], other(s2[p3 + 5])),
        ("chr2", far + 1, "longdel", s2[far:far + 601], s2[far]),
        ("chr2", far + 700, "sv", s2[far + 699], "<DEL>"),
    ]
    lines += extra
    lines.sort(key=lambda l: ([c for c, _ in CONTIGS].index(l[0]), l[1]))
    vcf = os.path.join(out_dir, "known.vcf")
    with open(vcf, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, length in CONTIGS:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n")
        for contig, pos, vid, r, alt in lines:
            f.write("%s\t%d\t%s\t%s\t%s\t.\t.\t.\n" % (contig, pos, vid, r, alt))
    subprocess.run(["bgzip", "-f", vcf], check=True)
    subprocess.run(["tabix", "-f", "-p", "vcf", vcf + ".gz"], check=True)

    with open(os.path.join(out_dir, "truth.tsv"), "w") as f:
        for t in truth:
            f.write("%s\t%d\t%d\t%s\n" % t)


def copies(in_path, out_path, contig, start, end, n):
    unsorted = out_path + ".unsorted.bam"
    with pysam.AlignmentFile(in_path, "rb") as f:
        reads = [r for r in f.fetch(contig, start, end) if start <= r.reference_start < end]
        with pysam.AlignmentFile(unsorted, "wb", template=f) as out:
            for k in range(n):
                for r in reads:
                    c = pysam.AlignedSegment.from_dict(r.to_dict(), f.header)
                    c.query_name = "%s_%d" % (r.query_name, k)
                    out.write(c)
    pysam.sort("-o", out_path, unsorted)
    os.remove(unsorted)
    pysam.index(out_path)


if __name__ == "__main__":
    if sys.argv[1] == "--copies":
        copies(sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7]))
    else:
        main(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 1)
