#!/usr/bin/env python3
"""Breakend sets for SVSolver and an independent model of what it writes.

  svsolver_model.py make OUTDIR PAIRS SEED
      OUTDIR/ref.fa (+ .fai) and OUTDIR/bnd.vcf (unsorted lines sorted here,
      not compressed): single breakends cut from random junctions: pairs whose
      haplotypes face each other with shifted junctions, pairs with one
      mismatch, tandem repeats, short haplotypes, unsupported and multi-allele
      records, symbolic and ALT "." records.
  svsolver_model.py model VCF [min_support min_match max_insertion max_overlap]
      The data lines SVSolver should write for VCF, then a line "#DUMP" and
      the candidate lines of dump_matches, by brute force: every window of
      every later breakend is scanned for the probe.
"""
import random
import sys

LETTERS = "=ACMGRSVTWYHKDBN"
COMPLEMENTS = "=TGKCYSBAWRDMHVN"
COMP = {c: COMPLEMENTS[i] for i, c in enumerate(LETTERS)}


def comp(c):
    return COMP.get(c, "=")


def rc(s):
    return "".join(comp(c) for c in reversed(s))


# ---- making ----------------------------------------------------------------

def rand_seq(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def hap_to_fields(hap, k, flag, anchor):
    """The (alt, BNDHAP sequence) whose haplotype is hap with junction k."""
    if flag:
        # hap = rc(seq + inner): seq + inner = rc(hap), inner its last k bases.
        whole = rc(hap)
        inner = whole[len(whole) - k:] if k else ""
        seq = whole[:len(whole) - k]
        return anchor + inner + ".", seq
    inner, seq = hap[:k], hap[k:]
    return "." + inner + anchor, seq


def rand_cigar(rng, n):
    if n <= 0:
        return "1M"
    ops = []
    left = n
    while left > 0:
        op = rng.choice("MMMMIDS")
        if op == "D":
            ops.append("%dD" % rng.randint(1, 5))
            continue
        length = min(left, rng.randint(1, 40))
        ops.append("%d%s" % (length, op))
        left -= length
    return "".join(ops)


def make(outdir, pairs, seed):
    rng = random.Random(seed)
    # Room for every breakend at a position of its own, mostly.
    scale = max(1, pairs // 300)
    contigs = [("chr1", 60000 * scale), ("chr2", 40000 * scale), ("chr3", 30000 * scale)]
    ref = {name: rand_seq(rng, n) for name, n in contigs}
    with open(outdir + "/ref.fa", "w") as f:
        for name, _ in contigs:
            f.write(">%s\n" % name)
            s = ref[name]
            for i in range(0, len(s), 60):
                f.write(s[i:i + 60] + "\n")
    records = []

    def place(alt_hap, k, flag, support, extra_alt=None):
        name, n = rng.choice(contigs)
        pos = rng.randint(10, n - 10)
        anchor = ref[name][pos - 1]
        alt, seq = hap_to_fields(alt_hap, k, flag, anchor)
        cig = rand_cigar(rng, len(seq))
        alts, haps, ads = [alt], ["%s|%s" % (seq, cig)], [str(support)]
        if extra_alt:
            alts.append(extra_alt)
            haps.append(".")
            ads.append("1")
        if rng.random() < 0.5:
            alts.reverse()
            haps.reverse()
            ads.reverse()
        fmt = "GT:AD\t0/1:5,%s" % ",".join(ads) if support >= 0 else "GT\t0/1"
        records.append((name, pos, anchor, ",".join(alts),
                        "SVTYPE=BND;BNDHAP=%s" % ",".join(haps), fmt))

    for _ in range(pairs):
        junction = rand_seq(rng, rng.randint(90, 160))
        t = rng.randint(30, len(junction) - 30)
        k1 = rng.choice([0, 3, 8, 20, 25, 30])
        k1 = min(k1, t)
        hap1 = junction[t - k1:t + rng.randint(25, 70)]
        back = rc(junction)
        t2 = len(junction) - t + rng.choice([0, 0, 0, -3, 2, 7, -12, 25, 45])
        t2 = max(0, min(t2, len(back) - 25))
        k2 = min(rng.choice([0, 5, 20, 30, 40]), t2)
        hap2 = back[t2 - k2:t2 + rng.randint(25, 70)]
        if rng.random() < 0.15 and len(hap2) > 30:
            j = rng.randrange(len(hap2))
            hap2 = hap2[:j] + rng.choice([c for c in "ACGT" if c != hap2[j]]) + hap2[j + 1:]
        place(hap1, k1, rng.random() < 0.5, rng.choice([1, 2, 3, 8]),
              "T" if rng.random() < 0.1 else None)
        place(hap2, k2, rng.random() < 0.5, rng.choice([-1, 2, 4, 9]))
    for _ in range(max(3, pairs // 10)):
        unit = rand_seq(rng, rng.choice([1, 2, 6]))
        place((unit * 30)[:rng.randint(20, 40)] + rand_seq(rng, 10), 0, False, 5)
        place(rand_seq(rng, rng.randint(5, 19)), 0, True, 5)
        name, n = rng.choice(contigs)
        pos = rng.randint(10, n - 1000)
        records.append((name, pos, ref[name][pos - 1], "<DEL>", "SVTYPE=DEL;END=%d" % (pos + 500), "GT\t0/1"))
        records.append((name, pos + 7, ref[name][pos + 6], ".", ".", "GT\t0/0"))
    order = {name: i for i, (name, _) in enumerate(contigs)}
    records.sort(key=lambda r: (order[r[0]], r[1]))
    with open(outdir + "/bnd.vcf", "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, n in contigs:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, n))
        f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n')
        f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n')
        f.write('##INFO=<ID=BNDHAP,Number=A,Type=String,Description="Breakend haplotype">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="Depths">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n")
        for i, (name, pos, refbase, alt, info, fmt) in enumerate(records):
            f.write("%s\t%d\tid%d\t%s\t%s\t50\tPASS\t%s\t%s\n" % (name, pos, i, refbase, alt, info, fmt))


# ---- the model -------------------------------------------------------------

class Bnd:
    def __init__(self, contig, pos, end, alt, index):
        self.contig, self.pos, self.end, self.alt, self.index = contig, pos, end, alt, index
        self.flag = not alt.startswith(".")
        self.hap, self.cigar, self.support = "", "", -1
        self.adj = None

    def key(self):
        return (self.contig.encode(), self.pos, self.end, self.index)

    def ref_offset(self, a):
        ops = parse_cigar(self.cigar)
        seq = list(reversed(ops[:-1])) if self.flag else ops[1:]
        r = 0
        for length, op in seq:
            if op in "MIS=X":
                if a < length:
                    if op in "M=X":
                        r += a
                    return -r if self.flag else r
                a -= length
            if op in "MDN=X":
                r += length
        return -r if self.flag else r


def parse_cigar(text):
    ops, num = [], ""
    for c in text:
        if c.isdigit():
            num += c
        elif c in "MIDNSHP=XB" and num and int(num) > 0:
            if ops and ops[-1][1] == c:
                ops[-1] = (ops[-1][0] + int(num), c)
            else:
                ops.append((int(num), c))
            num = ""
        else:
            return []
    return [] if num else ops


def tandem(h):
    n = len(h)
    for u in range(1, min(6, n // 3) + 1):
        limit = max(20, 3 * u)
        c, at = 1, u
        while at < n and at < limit:
            m = min(u, n - at)
            if h[at:at + m] != h[:m]:
                break
            c += 1
            at += u
        if c >= 3 and u * c >= 20:
            return True
    return False


def read_vcf(path):
    lines = []
    for line in open(path):
        if line.startswith("#"):
            continue
        lines.append(line.rstrip("\n").split("\t"))
    return lines


def record_end(cols):
    for item in cols[7].split(";"):
        if item.startswith("END="):
            return int(item[4:])
    return int(cols[1]) - 1 + len(cols[3])


def load(lines, min_support, min_match):
    kept = {}
    for cols in lines:
        if cols[4] == ".":
            continue
        alts = cols[4].split(",")
        found = [Bnd(cols[0], int(cols[1]) - 1, record_end(cols), a, i)
                 for i, a in enumerate(alts) if len(a) > 1 and (a[0] == "." or a[-1] == ".")]
        if not found:
            continue
        values = []
        for item in cols[7].split(";"):
            if item.startswith("BNDHAP="):
                values = item[7:].split(",")
                break
        for b in found:
            seq = ""
            if b.index < len(values):
                v = values[b.index]
                seq, _, b.cigar = v.partition("|")
            inner = b.alt[1:-1]
            b.hap = rc(seq + inner) if b.flag else inner + seq
        if len(cols) > 9:
            keys = cols[8].split(":")
            for sample in cols[9:]:
                vals = dict(zip(keys, sample.split(":")))
                if "AD" not in vals:
                    continue
                ad = vals["AD"].split(",")
                for b in found:
                    if b.index + 1 < len(ad) and ad[b.index + 1].lstrip("-").isdigit():
                        b.support = max(b.support, 0) + int(ad[b.index + 1])
        for b in found:
            if not tandem(b.hap) and len(b.hap) >= min_match and b.support >= min_support:
                kept.setdefault(b.key(), b)
    return [kept[k] for k in sorted(kept)]


def candidates(bnds, min_match, max_ins, max_ovl):
    s = min(min_match, 20)
    out = []
    for i1, b1 in enumerate(bnds):
        k1 = len(b1.alt) - 2
        l = min(s, k1)
        d1 = s - l
        probe = rc(b1.hap[k1 - l:k1 - l + s])
        for i2 in range(i1, len(bnds)):
            b2 = bnds[i2]
            k2, L2 = len(b2.alt) - 2, len(b2.hap)
            e = k2 - min(max_ins, k2)
            lo = e - min(e, d1)
            h = min(L2, k2 + max_ovl)
            hi = s + h - min(h, d1)
            if lo == hi or hi - lo < s:
                continue
            x = b2.hap.find(probe, lo, hi)
            while x >= 0:
                I = x + s + (k1 - l)
                j0 = max(0, I - len(b1.hap))
                n = min(min(I, len(b1.hap)), L2 - j0)
                ok = n >= min_match and all(b2.hap[j] == comp(b1.hap[I - 1 - j]) for j in range(j0, j0 + n))
                if ok:
                    offset = x + d1 - k2
                    o1 = o2 = 0
                    if offset > 0:
                        o1, o2 = b1.ref_offset(offset), b2.ref_offset(offset)
                    if (b1.contig == b2.contig and b1.flag != b2.flag and o1 == -o2
                            and b2.pos + 2 * b2.flag == b1.pos + o1 + 1):
                        break
                    out.append((n, offset, o1, o2, i1, i2))
                x = b2.hap.find(probe, x + 1, hi)
    out.sort(key=lambda c: (-c[0], c[4], c[5]))
    return out


def mate_alt(adj, self_, bnds):
    n, c, o1, o2, i1, i2 = adj
    b1, b2 = bnds[i1], bnds[i2]
    self_is_b1 = self_ is b1
    mate = b2 if self_is_b1 else b1
    mate_offset = o2 if self_is_b1 else o1
    k = len(self_.alt) - 2
    h = self_.hap
    if c >= 0:
        seq = h[k:k + 1]
    elif k + c >= 0:
        seq = h[k + c:k + 1]
    else:
        e = -c - k
        km = len(mate.alt) - 2
        seq = rc(mate.hap[max(km - e, 0):km]) + h[0:k + 1]
    bracket = "]" if mate.flag else "["
    link = "%s%s:%d%s" % (bracket, mate.contig, (mate.pos + mate_offset + 1) & 0xffffffff, bracket)
    return rc(seq) + link if self_.flag else link + seq


def model(path, min_support=2, min_match=20, max_ins=30, max_ovl=50):
    lines = read_vcf(path)
    bnds = load(lines, min_support, min_match)
    cands = candidates(bnds, min_match, max_ins, max_ovl)
    dump = []
    for cand in cands:
        n, off, o1, o2, i1, i2 = cand
        b1, b2 = bnds[i1], bnds[i2]
        dump.append("%d\t%d\t%s:%d:%s\t%d\t%s:%d:%s\t%d" % (
            n, off, b1.contig, b1.pos + 1, "R" if b1.flag else "L", b1.support,
            b2.contig, b2.pos + 1, "R" if b2.flag else "L", b2.support))
        if b1.adj is None and b2.adj is None:
            b1.adj = b2.adj = cand
    by_key = {b.key(): b for b in bnds}
    out = []
    for cols in lines:
        cols = list(cols)
        if cols[4] != ".":
            alts = cols[4].split(",")
            pairs = []
            for i, a in enumerate(alts):
                b = by_key.get((cols[0].encode(), int(cols[1]) - 1, record_end(cols), i))
                pairs.append(b if b is not None and b.adj is not None and len(a) > 1
                             and (a[0] == "." or a[-1] == ".") else None)
            if any(pairs):
                cols[4] = ",".join(mate_alt(b.adj, b, bnds) if b else a for a, b in zip(alts, pairs))
                lo = hi = 0
                for b in pairs:
                    if b and b.adj[1] > 0:
                        own = b.adj[2] if b is bnds[b.adj[4]] else b.adj[3]
                        lo, hi = min(lo, own), max(hi, own)
                if (lo, hi) != (0, 0):
                    cols[7] += ";CIPOS=%d,%d" % (lo, hi)
                cols[7] += ";BNDOVL=" + ",".join(str(b.adj[0] if b else 0) for b in pairs)
        out.append("\t".join(cols))
    return out, dump


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    else:
        args = [int(a) for a in sys.argv[3:]]
        data, dump = model(sys.argv[2], *args)
        print("\n".join(data))
        print("#DUMP")
        if dump:
            print("\n".join(dump))
