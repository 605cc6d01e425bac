"""A seeded read simulator and an independent model of the Genotyper's SNP
records.

  genotyper_reference.py DIR PLOIDY MODE [FROM TO]
  genotyper_reference.py DIR PLOIDY SPEC...    (SPEC: MODE or MODE:FROM-TO)
writes DIR/ref.fa (+ .fai; soft-masked stretches and an N run) and
DIR/reads.bam (+ .bai): two samples by read group with per-sample SNP
genotypes of the given ploidy, paired reads with short (adapter read-through),
overlapping and long inserts, soft clips, N bases, base qualities down to 2,
MAPQ 0 and 255, duplicate, secondary and supplementary records; then prints
the records the Genotyper writes in MODE (variant, confident or all; FROM-TO
1-based limits the positions) as
  POS REF ALT QUAL GT:GQ:PL GT:GQ:PL
The second form simulates and piles up once and prints the records of each
SPEC after a line "== SPEC".
"""
import math
import os
import random
import sys

import pysam

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "vcalgo"))
from allelecount_reference import multi  # noqa: E402

CONTIG = "chr1"
LENGTH = 6000
READ_LEN = 50
CODE = {"A": 0, "C": 1, "G": 2, "T": 3}
NEG_INF = float("-inf")


# ---------------------------------------------------------------- simulator

def simulate(d, ploidy, rng):
    seq = [rng.choice("ACGT") for _ in range(LENGTH)]
    for i in range(3000, 3020):
        seq[i] = "N"
    ref = "".join(seq)
    with open(d + "/ref.fa", "w") as f:
        f.write(">%s\n" % CONTIG)
        for i in range(0, LENGTH, 60):
            line = ref[i:i + 60]
            # soft-masked stretches read as their upper-case bases
            f.write(line.lower() if (i // 60) % 7 == 3 else line)
            f.write("\n")
    pysam.faidx(d + "/ref.fa")
    haps = []
    for s in range(2):
        hs = [list(ref) for _ in range(ploidy)]
        for pos in range(150, LENGTH - 150, 97):
            if ref[pos] == "N" or rng.random() < 0.3:
                continue
            alt = "ACGT"[(CODE[ref[pos]] + 1 + (pos // 97 + s) % 2) % 4]
            copies = rng.randint(0, ploidy)
            for h in range(copies):
                hs[h][pos] = alt
        haps.append(["".join(h) for h in hs])
    header = {"HD": {"VN": "1.6", "SO": "coordinate"}, "SQ": [{"SN": CONTIG, "LN": LENGTH}],
              "RG": [{"ID": "rgA", "SM": "S1"}, {"ID": "rgB", "SM": "S2"}]}
    reads = []
    n = 0
    for s in range(2):
        for _ in range(1400):
            n += 1
            hap = haps[s][rng.randrange(ploidy)]
            insert = rng.choice([35, 70, 70, 90, 160])
            start = rng.randint(20, LENGTH - 200)
            reads.extend(make_pair(rng, "p%d" % n, s, hap, start, insert))
        for _ in range(40):
            n += 1
            hap = haps[s][rng.randrange(ploidy)]
            start = rng.randint(0, LENGTH - 100)
            r = make_read(rng, "u%d" % n, s, hap, start, READ_LEN, False)
            r.flag = rng.choice([0x800, 0x400, 0x100, 0x800 | 0x10])
            reads.append(r)
    reads.sort(key=lambda r: r.reference_start)
    with pysam.AlignmentFile(d + "/reads.bam", "wb", header=header) as bam:
        for r in reads:
            bam.write(r)
    pysam.index(d + "/reads.bam")
    return ref, reads


def make_read(rng, name, sample, hap, start, length, reverse, adapter_at=None):
    bases = list(hap[start:start + length])
    quals = [rng.randint(2, 40) for _ in bases]
    for i in range(len(bases)):
        if adapter_at is not None and ((not reverse and start + i >= adapter_at) or (reverse and start + i < adapter_at)):
            bases[i] = rng.choice("ACGT")
        elif bases[i] == "N" or rng.random() < 0.01:
            bases[i] = "N"
            quals[i] = 2
        elif rng.random() < 0.01:
            bases[i] = rng.choice("ACGT")
    a = pysam.AlignedSegment()
    a.query_name = name
    a.query_sequence = "".join(bases)
    a.query_qualities = pysam.qualitystring_to_array("".join(chr(q + 33) for q in quals))
    a.reference_id = 0
    clip = rng.randint(1, 4) if rng.random() < 0.1 else 0
    a.reference_start = start + clip
    a.cigartuples = [(4, clip), (0, length - clip)] if clip else [(0, length)]
    a.mapping_quality = rng.choice([60] * 12 + [0, 20, 255])
    a.flag = 0x10 if reverse else 0
    a.set_tag("RG", "rgA" if sample == 0 else "rgB")
    return a


def make_pair(rng, name, sample, hap, start, insert):
    end = start + insert
    r1 = make_read(rng, name, sample, hap, start, READ_LEN, False, adapter_at=end)
    r2_start = end - READ_LEN
    r2 = make_read(rng, name, sample, hap, r2_start, READ_LEN, True, adapter_at=start)
    r1.flag |= 0x1 | 0x2 | 0x20 | 0x40
    r2.flag |= 0x1 | 0x2 | 0x80
    r1.next_reference_id = r2.next_reference_id = 0
    r1.next_reference_start = r2.reference_start
    r2.next_reference_start = r1.reference_start
    r1.template_length = insert
    r2.template_length = -insert
    if rng.random() < 0.02:
        r2.flag |= 0x400
    return [r1, r2]


# ---------------------------------------------------------------- model

def log10_3():
    return math.log10(3.0)


def read_term(q, b, l):
    eps = 10.0 ** (-q / 10.0)
    return (math.log10(1 - eps) if eps < 1 else NEG_INF) if l == b else -q / 10.0 - log10_3()


def library_term(ploidy, k, l):
    if ploidy == 2:
        return math.log10(1 - 1e-4) if l == k else math.log10(1e-4 / 3)
    return 0.0 if l == k else NEG_INF


def genotypes(ploidy, alleles):
    c = [0] * alleles
    c[0] = ploidy
    while True:
        yield list(c)
        if c[0] > 0:
            c[0] -= 1
            c[1] += 1
            continue
        j = next((j for j in range(1, alleles - 1) if c[j] > 0), None)
        if j is None:
            return
        c[0], c[j] = c[j] - 1, 0
        c[j + 1] += 1


def power(x):
    return 0.0 if x == NEG_INF else 10.0 ** x


def row_of(ploidy, H):
    out = []
    for c in genotypes(ploidy, 4):
        s = sum(c[a] * H[a] for a in range(4))
        out.append(math.log10(s) - math.log10(ploidy))
    return out


SINGLE = {}
PAIR = {}


def single_row(ploidy, q, b):
    key = (q, b)
    if key not in SINGLE:
        H = [sum(power(library_term(ploidy, k, l) + read_term(q, b, l)) for l in range(4)) for k in range(4)]
        SINGLE[key] = row_of(ploidy, H)
    return SINGLE[key]


def pair_row(q1, q2, b1, b2):
    key = (q1, q2, b1, b2)
    if key not in PAIR:
        H = []
        for k in range(4):
            h = 0.0
            for l in range(4):
                e1 = 0.0 if q1 == 0 else read_term(q1, b1, l)
                e2 = 0.0 if q2 == 0 else read_term(q2, b2, l)
                h += power(library_term(2, k, l) + e1 + e2)
            H.append(h)
        PAIR[key] = row_of(2, H)
    return PAIR[key]


def window(r):
    """The read's reference window after adapter clipping."""
    lo, hi = r.reference_start, r.reference_end
    t = r.template_length
    if t <= 100 and t != 0 and (r.flag & 0xd) == 1 and bool(r.flag & 0x10) != bool(r.flag & 0x20):
        mate = r.next_reference_start
        if r.flag & 0x10:
            if mate + 1 < r.reference_end:
                lo = max(lo, mate)
        elif r.reference_start <= mate + t:
            hi = min(hi, r.reference_start + abs(t))
    return lo, hi


def aligned(r):
    """{reference position: read offset} of the M blocks inside the window, and deleted positions."""
    lo, hi = window(r)
    out, dels = {}, set()
    ref, off = r.reference_start, 0
    for op, n in r.cigartuples:
        if op == 0:
            for i in range(n):
                if lo <= ref + i < hi:
                    out[ref + i] = off + i
            ref += n
            off += n
        elif op == 2:
            dels.update(p for p in range(ref, ref + n) if lo <= p < hi)
            ref += n
        elif op in (1, 4):
            off += n
    return out, dels


def pileup(ref, reads, ploidy, min_q):
    used = [r for r in reads if not r.flag & 0x704 and r.mapping_quality != 255]
    acc = [dict(), dict()]
    depth, dels = {}, {}
    stride = len(list(genotypes(ploidy, 4)))

    def add(sample, p, row):
        a = acc[sample].setdefault(p, [0.0] * stride)
        for i in range(stride):
            a[i] += row[i]

    def sample_of(r):
        return 0 if r.get_tag("RG") == "rgA" else 1

    def single(r, p, off):
        b = CODE.get(r.query_sequence[off], 4)
        if b <= 3:
            q = min(r.mapping_quality, r.query_qualities[off])
            if q >= min_q:
                add(sample_of(r), p, single_row(ploidy, q, b))
        depth[p] = depth.get(p, 0) + 1

    paired = {}
    if ploidy == 2:
        waiting = {}
        for r in used:
            if not (r.next_reference_start != -1 and r.next_reference_start < r.reference_end):
                continue
            if r.query_name in waiting:
                paired[id(waiting.pop(r.query_name))] = r
            else:
                waiting[r.query_name] = r
    seconds = set(id(r) for r in paired.values())
    for r in used:
        if id(r) in seconds:
            continue
        mine, mydel = aligned(r)
        for p in mydel:
            if ref[p] != "N":
                dels[p] = dels.get(p, 0) + 1
        mate = paired.get(id(r))
        if mate is None:
            for p, off in mine.items():
                if ref[p] != "N":
                    single(r, p, off)
            continue
        theirs, theirdel = aligned(mate)
        for p in theirdel:
            if ref[p] != "N":
                dels[p] = dels.get(p, 0) + 1
        for p in set(mine) | set(theirs):
            if ref[p] == "N":
                continue
            if p in mine and p in theirs:
                o1, o2 = mine[p], theirs[p]
                b1 = CODE.get(r.query_sequence[o1], 4)
                b2 = CODE.get(mate.query_sequence[o2], 4)
                q1 = min(r.mapping_quality, r.query_qualities[o1])
                q2 = min(mate.mapping_quality, mate.query_qualities[o2])
                if b1 <= 3 and b2 <= 3:
                    add(sample_of(r), p, pair_row(q1 if q1 >= min_q else 0, q2 if q2 >= min_q else 0, b1, b2))
                elif b2 <= 3 and q2 >= min_q:
                    add(sample_of(r), p, single_row(ploidy, q2, b2))
                elif b1 <= 3 and q1 >= min_q:
                    add(sample_of(r), p, single_row(ploidy, q1, b1))
                depth[p] = depth.get(p, 0) + 2
            elif p in mine:
                single(r, p, mine[p])
            else:
                single(mate, p, theirs[p])
    return acc, depth, dels


def snp_site(ref_base, rows, ploidy):
    """ALTs and per-sample likelihoods (or None) at one position."""
    r = CODE[ref_base]
    gts = list(genotypes(ploidy, 4))
    alts, levels, data = [], [], []
    for row in rows:
        if row is None or all(v == 0 for v in row):
            data.append(False)
            levels.append(0.0)
            continue
        if ploidy == 2:
            pairs = [(x, y) for y in range(4) for x in range(y + 1)]
            bx, by = r, r
            best = row[r * (r + 1) // 2 + r]
            for i, (x, y) in enumerate(pairs):
                if row[i] > best:
                    best, bx, by = row[i], x, y
            cands = [bx] + ([by] if by != bx else [])
        elif ploidy == 1:
            bb, best = r, row[r]
            for b in range(4):
                if row[b] > best:
                    best, bb = row[b], b
            cands = [bb]
        else:
            best, bc = NEG_INF, None
            for i, c in enumerate(gts):
                if row[i] > best:
                    best, bc = row[i], c
            cands = [b for b in range(4) if bc[b] > 0]
        for b in cands:
            if b != r and "ACGT"[b] not in alts:
                alts.append("ACGT"[b])
        data.append(not math.isnan(best))
        levels.append(best)
    return alts, levels, data


def tenths(v):
    y = -10 * v
    f = math.floor(y)
    return (f + 1 if y - f >= 0.5 else f) * -0.1


def gl_of(row, level, codes, ploidy):
    gts = list(genotypes(ploidy, 4))
    out = []
    for c in genotypes(ploidy, len(codes)):
        base = [0, 0, 0, 0]
        for a, k in enumerate(c):
            base[codes[a]] += k
        out.append(tenths(row[gts.index(base)] - level))
    return out


def priors(n):
    h = 0.001
    p = [0.0] * (n + 1)
    s = 0.0
    for i in range(1, n + 1):
        p[i] = math.log10(h / i)
        s += h / i
    p[0] = math.log10(1 - s)
    return p


def phred(v):
    return int(math.floor(-10 * v + 0.5)) if -10 * v >= 0 else -int(math.floor(10 * v + 0.5))


def format_sample(gl, kept, ploidy):
    """GT:GQ:PL of one sample over the kept alleles, as the FORMAT writer makes it."""
    if gl is None:
        return "/".join(["."] * ploidy) + ":.:."
    if not any(kept[1:]):
        # no variant type: a reference call without GQ or PL
        return "/".join(["0"] * ploidy) + ":.:."
    pls, gts = [], []
    for k, c in enumerate(genotypes(ploidy, len(kept))):
        if any(c[a] and not kept[a] for a in range(len(kept))):
            continue
        pls.append(phred(gl[k]))
        gts.append(c)
    best = min(pls)
    if sum(p - best for p in pls) < 1:
        return "/".join(["."] * ploidy) + ":.:."
    bi = pls.index(best)
    second = min([p for i, p in enumerate(pls) if i != bi], default=None)
    number = {}
    for a in range(len(kept)):
        if kept[a]:
            number[a] = len(number)
    gt = "/".join(str(number[a]) for a in range(len(kept)) for _ in range(gts[bi][a]))
    gq = min(second - best, 99)
    return "%s:%d:%s" % (gt, gq, ",".join(str(p - best) for p in pls))


def records(ref, piled, ploidy, mode, lo, hi):
    acc, depth, dels = piled
    out = []
    for p in range(lo, hi):
        if ref[p] == "N":
            continue
        d, x = depth.get(p, 0), dels.get(p, 0)
        if not (mode == "all" or (d > 0 and (d + x) * 0.05 >= x)):
            continue
        rows = [acc[s].get(p) for s in range(2)]
        alts, levels, data = snp_site(ref[p], rows, ploidy)
        if not alts:
            if mode == "variant":
                continue
            if not any(data):
                if mode == "all":
                    out.append("%d %s . . %s %s" % (p + 1, ref[p], format_sample(None, [True], ploidy),
                                                   format_sample(None, [True], ploidy)))
                continue
            alts = ["C" if ref[p] == "A" else "A"]
        codes = [CODE[ref[p]]] + [CODE[a] for a in alts]
        gls = [gl_of(rows[s], levels[s], codes, ploidy) if data[s] else None for s in range(2)]
        n = sum(ploidy for g in gls if g is not None)
        samples = [(ploidy, g if g is not None else []) for g in gls]
        r, mle, pac0 = multi(ploidy == 2, len(alts), samples, priors(n))
        passing = [-10 * v > 30 for v in pac0]
        q = -10 * r["post0"] if any(passing) else -10 * r["postpos"]
        if mode != "all" and q < 30:
            continue
        if not any(passing) and mode == "variant":
            continue
        kept = [True] + passing
        alt_text = ",".join(a for a, k in zip(alts, passing) if k) or "."
        out.append("%d %s %s %.2f %s %s" % (p + 1, ref[p], alt_text, q,
                                           format_sample(gls[0], kept, ploidy), format_sample(gls[1], kept, ploidy)))
    return out


def main():
    d, ploidy = sys.argv[1], int(sys.argv[2])
    rng = random.Random(3000 + ploidy)
    ref, reads = simulate(d, ploidy, rng)
    piled = pileup(ref, reads, ploidy, 17)
    if len(sys.argv) == 6 and sys.argv[4].isdigit():
        lo, hi = int(sys.argv[4]) - 1, int(sys.argv[5])
        print("\n".join(records(ref, piled, ploidy, sys.argv[3], lo, hi)))
        return
    if len(sys.argv) == 4:
        print("\n".join(records(ref, piled, ploidy, sys.argv[3], 0, LENGTH)))
        return
    for spec in sys.argv[3:]:
        mode, _, limits = spec.partition(":")
        lo, hi = (0, LENGTH)
        if limits:
            lo, hi = (int(v) for v in limits.split("-"))
            lo -= 1
        print("== " + spec)
        print("\n".join(records(ref, piled, ploidy, mode, lo, hi)))


if __name__ == "__main__":
    main()
