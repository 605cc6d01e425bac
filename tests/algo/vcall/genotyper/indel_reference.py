"""A seeded read simulator with planted indels and an independent model of
the Genotyper's indel candidates.

  indel_reference.py DIR PLOIDY candidates STEP
      writes the fixture and prints, per candidate anchor of the run with
      steps of STEP bases, "POS REF ALT,ALT..." (1-based, alleles anchored
      over every event at the anchor, ALTs in haplotype order)
  indel_reference.py DIR PLOIDY truth
      writes the fixture and DIR/truth.vcf.gz (+ .tbi) with the planted
      indels, and prints "POS REF ALTS DEPTH1 DEPTH2 GT1 GT2" for each

The fixture: DIR/ref.fa (+ .fai) and DIR/reads.bam (+ .bai), two samples by
read group with per-sample indel genotypes of the given ploidy: deletions and
insertions of 1 to 8 bases, indels in homopolymer runs, clusters of indels a
few bases apart, indels next to the 1000-base step edges, reads ending inside
an insertion, reads with MAPQ 0 and 10, adapter read-through pairs, N bases.
"""
import os
import random
import subprocess
import sys

import pysam

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from genotyper_reference import window  # noqa: E402

CONTIG = "chr1"
LENGTH = 9000
READ_LEN = 100
ACGT = "ACGT"


# ---------------------------------------------------------------- simulator

def plant_sites(ref, rng):
    """Non-overlapping events (pos of the first affected base, ref bases, alt bases), VCF-free."""
    sites = []
    pos = 150
    # anchors at the last base of a step and at the first
    edges = [(1000, True), (2001, False), (4000, False), (6001, True)]
    while pos < LENGTH - 250:
        kind = rng.choice(["del", "ins", "del", "ins", "homo", "cluster", "multi"])
        n = rng.randint(1, 8)
        if kind == "del":
            sites.append((pos, ref[pos:pos + n], ""))
        elif kind == "ins":
            sites.append((pos, "", "".join(rng.choice(ACGT) for _ in range(n))))
        elif kind == "homo":
            # into the next run of 8 made by make_ref
            run = 400 + 700 * max(0, (pos - 400 + 699) // 700)
            if run + 10 >= LENGTH - 250:
                break
            pos = run
            base = ref[run]
            k = min(n, 3)
            sites.append((run + 2, base * k, "") if rng.random() < 0.5 else (run + 2, "", base * k))
        elif kind == "multi":
            # a deletion in sample 1 and an insertion in sample 2 after one anchor
            sites.append((pos, ref[pos:pos + 2], "", 0))
            sites.append((pos, "", "".join(rng.choice(ACGT) for _ in range(2)), 1))
        else:
            sites.append((pos, ref[pos:pos + 2], ""))
            sites.append((pos + 5, "", "".join(rng.choice(ACGT) for _ in range(3))))
        pos += rng.randint(110, 190)
    for e, insertion in edges:
        sites = [s for s in sites if abs(s[0] - e) > 20]
        sites.append((e, "", "GA") if insertion else (e, ref[e:e + 2], ""))
    sites.sort()
    return sites


def make_ref(rng):
    seq = [rng.choice(ACGT) for _ in range(LENGTH)]
    # homopolymer runs every 700 bases
    for start in range(400, LENGTH - 300, 700):
        b = rng.choice(ACGT)
        for i in range(start, start + 8):
            seq[i] = b
    for i in range(7000, 7015):
        seq[i] = "N"
    return "".join(seq)


def build_haplotype(ref, events):
    """(bases, origin): origin[i] is the reference position of base i, -1 for inserted bases."""
    bases, origin = [], []
    p = 0
    for pos, r, a in events:
        bases.extend(ref[p:pos])
        origin.extend(range(p, pos))
        bases.extend(a)
        origin.extend([-1] * len(a))
        p = pos + len(r)
    bases.extend(ref[p:])
    origin.extend(range(p, len(ref)))
    return "".join(bases), origin


def cigar_of(origin, s, e):
    """(reference start, cigar tuples) of haplotype bases [s, e)."""
    ops = []

    def add(op, n):
        if ops and ops[-1][0] == op:
            ops[-1] = (op, ops[-1][1] + n)
        else:
            ops.append((op, n))

    lead = 0
    while s + lead < e and origin[s + lead] == -1:
        lead += 1
    if lead:
        add(4, lead)
    prev = None
    for i in range(s + lead, e):
        o = origin[i]
        if o == -1:
            add(1, 1)
            continue
        if prev is not None and o > prev + 1:
            add(2, o - prev - 1)
        add(0, 1)
        prev = o
    return origin[s + lead], ops


def make_read(rng, name, sample, hap, origin, s, length, reverse):
    e = min(s + length, len(hap))
    bases = list(hap[s:e])
    quals = [rng.randint(10, 40) for _ in bases]
    for i in range(len(bases)):
        if bases[i] == "N" or rng.random() < 0.003:
            bases[i], quals[i] = "N", 2
        elif rng.random() < 0.005:
            bases[i] = rng.choice(ACGT)
    start, cig = cigar_of(origin, s, e)
    a = pysam.AlignedSegment()
    a.query_name = name
    a.query_sequence = "".join(bases)
    a.query_qualities = pysam.qualitystring_to_array("".join(chr(q + 33) for q in quals))
    a.reference_id = 0
    a.reference_start = start
    a.cigartuples = cig
    a.mapping_quality = rng.choice([60] * 14 + [0, 10])
    a.flag = 0x10 if reverse else 0
    a.set_tag("RG", "rgA" if sample == 0 else "rgB")
    return a


def simulate(d, ploidy, rng):
    ref = make_ref(rng)
    with open(d + "/ref.fa", "w") as f:
        f.write(">%s\n" % CONTIG)
        for i in range(0, LENGTH, 60):
            f.write(ref[i:i + 60] + "\n")
    pysam.faidx(d + "/ref.fa")
    sites = [s for s in plant_sites(ref, rng) if "N" not in ref[s[0] - 1:s[0] + len(s[1]) + 1]]
    copies = [[rng.randint(0, ploidy) for _ in sites] for _ in range(2)]
    for k in range(len(sites)):
        if len(sites[k]) == 4:
            only = sites[k][3]
            copies[1 - only][k] = 0
            copies[only][k] = max(1, copies[only][k])
        if copies[0][k] == 0 and copies[1][k] == 0:
            copies[rng.randrange(2)][k] = 1
    sites = [x[:3] for x in sites]
    haps = []
    for s in range(2):
        hs = []
        for h in range(ploidy):
            events = [sites[k] for k in range(len(sites)) if copies[s][k] > h]
            hs.append(build_haplotype(ref, events))
        haps.append(hs)
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": CONTIG, "LN": LENGTH}],
              "RG": [{"ID": "rgA", "SM": "S1"}, {"ID": "rgB", "SM": "S2"}]}
    reads = []
    n = 0
    for s in range(2):
        for _ in range(1700):
            n += 1
            hap, origin = haps[s][rng.randrange(ploidy)]
            insert = rng.choice([80, 250, 300, 350, 400])
            start = rng.randint(30, len(hap) - insert - 1)
            r1 = make_read(rng, "p%d" % n, s, hap, origin, start, READ_LEN, False)
            r2 = make_read(rng, "p%d" % n, s, hap, origin, start + insert - READ_LEN, READ_LEN, True)
            r1.flag |= 0x1 | 0x2 | 0x20 | 0x40
            r2.flag |= 0x1 | 0x2 | 0x80
            r1.next_reference_id = r2.next_reference_id = 0
            r1.next_reference_start = r2.reference_start
            r2.next_reference_start = r1.reference_start
            tlen = max(r1.reference_end, r2.reference_end) - r1.reference_start
            r1.template_length, r2.template_length = tlen, -tlen
            reads.extend([r1, r2])
        # single reads ending inside an insertion
        hap, origin = haps[s][0]
        for k, (pos, r, a) in enumerate(sites):
            if len(a) < 3 or not copies[s][k] or (pos - 1) not in origin:
                continue
            i = origin.index(pos - 1) + 1  # first inserted base
            for cut in (1, 2):
                n += 1
                rd = make_read(rng, "t%d" % n, s, hap, origin, i + cut - 70, 70, False)
                rd.mapping_quality = 60
                reads.append(rd)
    reads.sort(key=lambda r: r.reference_start)
    with pysam.AlignmentFile(d + "/reads.bam", "wb", header=header) as bam:
        for r in reads:
            bam.write(r)
    pysam.index(d + "/reads.bam")
    return ref, reads, sites, copies


# ---------------------------------------------------------------- model

def indel_blocks(r, ws, we):
    """(insertion?, b, read offset, length, after deletion?) of the read's indels in the window."""
    out = []
    ref, off, prev = r.reference_start, 0, None
    for op, n in r.cigartuples:
        if ref > we:
            break
        if op == 1 and ws < ref <= we:
            out.append((True, ref, off, n, prev == 2))
        elif op == 2 and ws < ref < we:
            out.append((False, ref, off, n, False))
        if op in (0, 2, 3, 7, 8):
            ref += n
        if op in (0, 1, 4, 7, 8):
            off += n
        if op != 5:
            prev = op
    return out


def step_candidates(ref, reads, frm, to, ref_end):
    used = [r for r in reads if not r.flag & 0x704 and r.mapping_quality != 255 and r.mapping_quality >= 17
            and r.reference_start < to and r.reference_end > frm]
    work = {}
    ins_obs, del_obs = {}, {}
    for sample in ("rgA", "rgB"):
        mine = [r for r in used if r.get_tag("RG") == sample]
        cov, ind = {}, {}
        wins = []
        for r in mine:
            lo, hi = window(r)
            lo = max(lo, frm)
            wins.append((lo, hi))
            for q in range(lo, min(hi, to)):
                cov[q] = cov.get(q, 0) + 1
            for blk in indel_blocks(r, lo, hi):
                if frm < blk[1] <= to:
                    ind[blk[1] - 1] = ind.get(blk[1] - 1, 0) + 1
        for r, (lo, hi) in zip(mine, wins):
            for ins, b, off, n, after_del in indel_blocks(r, lo, hi):
                if not frm < b <= to:
                    continue
                a = b - 1
                obs = ins_obs if ins else del_obs
                obs[a] = obs.get(a, 0) + 1
                if cov.get(a, 0) * 0.25 > ind.get(a, 0):
                    continue
                events = work.setdefault(a, {})
                if not ins:
                    if b + n > ref_end:
                        continue
                    key = (ref[b:b + n], "")
                    events[key] = events.get(key, 0) + 1
                    continue
                if after_del:
                    continue
                alt = r.query_sequence[off:off + n]
                own = 1
                if b == hi:
                    for k in sorted(events):
                        if k[0] != "":
                            continue
                        if len(k[1]) >= len(alt) and k[1].startswith(alt):
                            events[k] += 1
                            own = 0
                        elif len(k[1]) < len(alt) and alt.startswith(k[1]):
                            own += events.pop(k)
                            break
                    if own < 1:
                        continue
                key = ("", alt)
                events[key] = events.get(key, 0) + own
    out = []
    for a in sorted(work):
        if not (ins_obs.get(a, 0) > 4 or del_obs.get(a, 0) > 4) or a < 80 or a >= ref_end - 80:
            continue
        evs = [k for k in sorted(work[a]) if work[a][k] > 4 and all(c in ACGT for c in k[0] + k[1])]
        if evs:
            out.append((a, evs))
    return out


def anchored(ref, a, events, win_lo, win_hi):
    """REF and ALTs in haplotype order at anchor a."""
    haps = []
    for r, alt in events:
        h = ref[win_lo:a + 1] + alt + ref[a + 1 + len(r):win_hi]
        haps.append((h, len(alt) - len(r)))
    haps.sort(key=lambda x: x[0])
    m = min(0, min(d for _, d in haps))
    return ref[a:a + 1 - m], [h[a - win_lo:a - win_lo + 1 - m + d] for h, d in haps]


def candidates(ref, reads, step):
    lines = []
    for frm in range(0, LENGTH, step):
        to = min(frm + step, LENGTH)
        ref_end = min(to + 200, LENGTH)
        for a, evs in step_candidates(ref, reads, frm, to, ref_end):
            r, alts = anchored(ref, a, evs, max(0, frm - 200), ref_end)
            lines.append("%d %s %s" % (a + 1, r, ",".join(alts)))
    return lines


def truth(d, ref, reads, sites, copies, ploidy):
    lines, vcf = [], ["##fileformat=VCFv4.2", "##contig=<ID=%s,length=%d>" % (CONTIG, LENGTH),
                      '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">',
                      "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2"]
    used = [r for r in reads if not r.flag & 0x704 and r.mapping_quality >= 17]
    groups = {}
    for k, (pos, r, a) in enumerate(sites):
        groups.setdefault(pos - 1, []).append(k)
    for anchor in sorted(groups):
        ks = groups[anchor]
        span = max(len(sites[k][1]) for k in ks)
        vr = ref[anchor:anchor + 1 + span]
        alts = [ref[anchor] + sites[k][2] + ref[anchor + 1 + len(sites[k][1]):anchor + 1 + span] for k in ks]
        depth = []
        for sample in ("rgA", "rgB"):
            depth.append(sum(1 for x in used if x.get_tag("RG") == sample and
                             x.reference_start <= anchor - 10 and x.reference_end > anchor + span + 10))
        gts = []
        for c in copies:
            alleles = []
            for i, k in enumerate(ks):
                alleles += [str(i + 1)] * c[k]
            gts.append("/".join(["0"] * (ploidy - len(alleles)) + alleles))
        vcf.append("%s\t%d\t.\t%s\t%s\t.\tPASS\t.\tGT\t%s\t%s" % (CONTIG, anchor + 1, vr, ",".join(alts),
                                                                        gts[0], gts[1]))
        lines.append("%d %s %s %d %d %s %s" % (anchor + 1, vr, ",".join(alts), depth[0], depth[1], gts[0], gts[1]))
    with open(d + "/truth.vcf", "w") as f:
        f.write("\n".join(vcf) + "\n")
    pysam.tabix_index(d + "/truth.vcf", preset="vcf", force=True)
    return lines


def main():
    d, ploidy, what = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rng = random.Random(7100 + ploidy)
    ref, reads, sites, copies = simulate(d, ploidy, rng)
    if what == "candidates":
        print("\n".join(candidates(ref, reads, int(sys.argv[4]))))
    else:
        print("\n".join(truth(d, ref, reads, sites, copies, ploidy)))


if __name__ == "__main__":
    main()
