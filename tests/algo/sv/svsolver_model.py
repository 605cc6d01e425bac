#!/usr/bin/python3
"""Synthetic single breakends for SVSolver and a brute-force model of it,
written from the pairing rules, not from our code.

    svsolver_model.py synth OUTDIR COUNT SEED
        OUTDIR/ref.fa (+ .fai): three random contigs; OUTDIR/bnd.vcf.gz
        (+ .tbi): about COUNT single breakends in pairs cut from junction
        haplotypes (the second the reverse complement of the first, shifted
        by an offset, sometimes trimmed, sometimes with one mismatch), with
        BNDHAP "bases|CIGAR" and FORMAT AD over two samples; competing
        third breakends, tandem repeats, short haplotypes, weak support,
        records of two single breakends, symbolic, mated and plain records.

    svsolver_model.py solve IN.vcf.gz OUT.txt [--min_support N] [--min_match N]
                            [--max_insertion N] [--max_overlap N]
        OUT.txt: the data lines the solver must write; OUT.txt.dump: every
        candidate as dump_matches prints it, best first.
"""
import gzip
import os
import random
import re
import sys

import pysam

CONTIGS = [("c1", 40000), ("c2", 30000), ("c3", 20000)]
IUPAC = "=ACMGRSVTWYHKDBN"
COMP = "=TGKCYSBAWRDMHVN"


def comp(c):
    return COMP[IUPAC.index(c)] if c in IUPAC else "="


def rc(s):
    return "".join(comp(c) for c in reversed(s))


# ---------------------------------------------------------------- synthetic


def bases(rng, n):
    return "".join(rng.choice("ACGT") for _ in range(n))


def cigar(rng):
    ops = []
    for _ in range(rng.randint(2, 4)):
        ops.append("%d%s" % (rng.randint(1, 60), rng.choice("MMMIDS")))
    return "".join(ops)


def allele_for(hap, k, flag, refbase):
    """The ALT allele and the BNDHAP bases giving `hap` with its junction at k."""
    if flag:
        inner = rc(hap[:k])
        seq = rc(hap[k:])
        return refbase + inner + ".", seq
    return "." + hap[:k] + refbase, hap[k:]


def synth(outdir, count, seed):
    rng = random.Random(seed)
    seqs = {}
    with open(os.path.join(outdir, "ref.fa"), "w") as f:
        for name, length in CONTIGS:
            seqs[name] = bases(rng, length)
            f.write(">%s\n%s\n" % (name, seqs[name]))
    pysam.faidx(os.path.join(outdir, "ref.fa"))
    used = set()
    records = []

    def locus():
        while True:
            c, length = rng.choice(CONTIGS)
            p = rng.randint(10, length - 10)
            if (c, p) not in used:
                used.add((c, p))
                return c, p

    def breakend(hap, k, flag, support=None, extra_alt=None):
        c, p = locus()
        allele, seq = allele_for(hap, k, flag, seqs[c][p - 1])
        alts = [allele] if extra_alt is None else [allele, extra_alt]
        if extra_alt is not None and rng.random() < 0.5:
            alts.reverse()
        bnd = ",".join((seq + "|" + cigar(rng)) if a == allele else "." for a in alts)
        s = rng.randint(2, 12) if support is None else support
        split = rng.randint(0, s)
        a1 = "0," + ",".join(str(split) if a == allele else "1" for a in alts)
        a2 = "0," + ",".join(str(s - split) if a == allele else "1" for a in alts)
        records.append((c, p, "%s\t%s" % (seqs[c][p - 1], ",".join(alts)), "SVTYPE=BND;BNDHAP=" + bnd, a1, a2))

    while len(records) < count:
        L1 = rng.randint(30, 150)
        hap1 = bases(rng, L1)
        k1 = rng.randint(0, min(8, L1))
        c = rng.randint(-35, 55)
        hap2 = rc(hap1)
        k2 = L1 - k1 - c
        trim = rng.choice([0, 0, 0, 3, 10])
        if trim and rng.random() < 0.5:
            hap2 = hap2[trim:]
            k2 -= trim
        elif trim:
            hap2 = hap2[:-trim]
        if k2 < 0 or k2 > len(hap2) or len(hap2) < 20:
            continue
        if rng.random() < 0.1:
            i = rng.randrange(len(hap2))
            hap2 = hap2[:i] + rng.choice([b for b in "ACGT" if b != hap2[i]]) + hap2[i + 1:]
        f1, f2 = rng.random() < 0.5, rng.random() < 0.5
        breakend(hap1, k1, f1)
        breakend(hap2, k2, f2, extra_alt=("<DEL>" if rng.random() < 0.1 else None))
        if rng.random() < 0.15:
            # A competitor for the second: a shorter copy of the first.
            cut = rng.randint(5, 20)
            if len(hap1) - cut >= 25 and k1 <= len(hap1) - cut:
                breakend(hap1[:len(hap1) - cut], k1, f1)
        u = rng.random()
        if u < 0.05:
            breakend("A" * 25 + bases(rng, 20), 2, rng.random() < 0.5)
        elif u < 0.08:
            breakend(bases(rng, 19), 1, rng.random() < 0.5)
        elif u < 0.11:
            breakend(bases(rng, 40), 1, rng.random() < 0.5, support=1)
        elif u < 0.14:
            c0, p0 = locus()
            records.append((c0, p0, "%s\t<DEL>" % seqs[c0][p0 - 1], "SVTYPE=DEL;END=%d" % (p0 + 50), "0,3", "0,1"))
        elif u < 0.17:
            c0, p0 = locus()
            records.append((c0, p0, "%s\t%s[c1:500[" % (seqs[c0][p0 - 1], seqs[c0][p0 - 1]), "SVTYPE=BND", "0,3",
                            "0,1"))
        elif u < 0.2:
            c0, p0 = locus()
            records.append((c0, p0, "%s\tG" % seqs[c0][p0 - 1], "DP=3", "1,2", "3,0"))
    order = {c: i for i, (c, _) in enumerate(CONTIGS)}
    records.sort(key=lambda r: (order[r[0]], r[1]))
    path = os.path.join(outdir, "bnd.vcf")
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n")
        for name, length in CONTIGS:
            f.write("##contig=<ID=%s,length=%d>\n" % (name, length))
        f.write('##INFO=<ID=SVTYPE,Number=1,Type=String,Description="t">\n')
        f.write('##INFO=<ID=END,Number=1,Type=Integer,Description="e">\n')
        f.write('##INFO=<ID=DP,Number=1,Type=Integer,Description="d">\n')
        f.write('##INFO=<ID=BNDHAP,Number=A,Type=String,Description="h">\n')
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="g">\n')
        f.write('##FORMAT=<ID=AD,Number=R,Type=Integer,Description="a">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n")
        for c, p, refalt, info, a1, a2 in records:
            f.write("%s\t%d\t.\t%s\t50\tPASS\t%s\tGT:AD\t0/1:%s\t0/1:%s\n" % (c, p, refalt, info, a1, a2))
    pysam.tabix_index(path, preset="vcf", force=True)


# ---------------------------------------------------------------- the model

OPTIONS = {"min_support": 2, "min_match": 20, "max_insertion": 30, "max_overlap": 50}


def tandem(h):
    L = len(h)
    for u in range(1, min(6, L // 3) + 1):
        limit = max(20, 3 * u)
        copies, at = 0, 0
        while at < L and at < limit:
            n = min(u, L - at)
            if h[at:at + n] != h[:n]:
                break
            copies += 1
            at += u
        if copies >= 3 and u * copies >= 20:
            return True
    return False


def ref_offset(b, a):
    ops = [(int(n), op) for n, op in re.findall(r"(\d+)([MIDNSHP=XB])", b["cigar"])]
    if not ops or "".join("%d%s" % o for o in ops) != b["cigar"]:
        ops = []
    # Neighbours of one operation merge, as the CIGAR parser does.
    merged = []
    for n, op in ops:
        if merged and merged[-1][1] == op:
            merged[-1] = (merged[-1][0] + n, op)
        else:
            merged.append((n, op))
    ops = merged
    walk = list(reversed(ops[:-1])) if b["flag"] else ops[1:]
    r = 0
    for n, op in walk:
        q, rf = op in "MIS=X", op in "MDN=X"
        if q and a < n:
            r = r + a if rf else r
            break
        if q:
            a -= n
        if rf:
            r += n
    return -r if b["flag"] else r


def load(path, o):
    out = {}
    samples = []
    for line in gzip.open(path, "rt"):
        if line.startswith("#CHROM"):
            samples = line.rstrip("\n").split("\t")[9:]
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        if f[4] == ".":
            continue
        pos = int(f[1]) - 1
        info = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in f[7].split(";"))
        end = int(info["END"]) if "END" in info else pos + len(f[3])
        found = []
        for i, a in enumerate(f[4].split(",")):
            if len(a) > 1 and (a[0] == "." or a[-1] == "."):
                found.append({"contig": f[0], "pos": pos, "end": end, "alt": a, "altIndex": i, "flag": a[0] != ".",
                              "hap": "", "cigar": "", "support": -1})
        if not found:
            continue
        if "BNDHAP" in info:
            vals = info["BNDHAP"].split(",")
            for b in found:
                if b["altIndex"] < len(vals):
                    v = vals[b["altIndex"]]
                    seq, cig = (v.split("|", 1) + [""])[:2] if "|" in v else (v, "")
                    b["cigar"] = cig
                    inner = b["alt"][1:-1]
                    b["hap"] = rc(seq + inner) if b["flag"] else inner + seq
        fmt = f[8].split(":")
        for s in range(len(samples)):
            vals = dict(zip(fmt, f[9 + s].split(":")))
            if "AD" not in vals:
                continue
            ad = vals["AD"].split(",")
            for b in found:
                j = b["altIndex"] + 1
                if j < len(ad) and re.match(r"^-?\d", ad[j]):
                    b["support"] = max(b["support"], 0) + int(re.match(r"^-?\d+", ad[j]).group(0))
        for b in found:
            key = (f[0].encode(), pos, end, b["altIndex"])
            if not tandem(b["hap"]) and len(b["hap"]) >= o["min_match"] and b["support"] >= o["min_support"]:
                out.setdefault(key, b)
    keys = sorted(out)
    return [out[k] for k in keys]


def candidates(bs, o):
    s = min(o["min_match"], 20)
    out = []
    for i, b1 in enumerate(bs):
        h1, k1 = b1["hap"], len(b1["alt"]) - 2
        l = min(s, k1)
        probe = rc(h1[k1 - l:k1 - l + s])
        d1 = s - l
        for j in range(i, len(bs)):
            b2 = bs[j]
            h2, k2 = b2["hap"], len(b2["alt"]) - 2
            L2 = len(h2)
            e = k2 - min(o["max_insertion"], k2)
            lo = e - min(e, d1)
            h = min(L2, k2 + o["max_overlap"])
            hi = s + h - min(h, d1)
            if lo == hi or hi - lo < s:
                continue
            for x in range(lo, hi - s + 1):
                if x + s > L2 or h2[x:x + s] != probe:
                    continue
                I = x + s + (k1 - l)
                st2 = max(0, I - len(h1))
                top1 = min(I, len(h1)) - 1
                n = min(min(I, len(h1)), L2 - st2)
                if n < o["min_match"] or any(h2[st2 + t] != comp(h1[top1 - t]) for t in range(n)):
                    continue
                off = x + d1 - k2
                o1 = o2 = 0
                if off > 0:
                    o1, o2 = ref_offset(b1, off), ref_offset(b2, off)
                if (b1["contig"] == b2["contig"] and b1["flag"] != b2["flag"] and o1 == -o2 and
                        b2["pos"] + 2 * int(b2["flag"]) == b1["pos"] + o1 + 1):
                    break
                out.append({"overlap": n, "offset": off, "o1": o1, "o2": o2, "i": i, "j": j})
    out.sort(key=lambda a: (-a["overlap"], a["i"], a["j"]))
    return out


def mate_alt(a, bs, self_idx):
    me = bs[self_idx]
    mate_idx = a["j"] if self_idx == a["i"] else a["i"]
    mate = bs[mate_idx]
    c, k, h = a["offset"], len(me["alt"]) - 2, me["hap"]
    if c >= 0:
        seq = h[k:k + 1]
    elif k + c >= 0:
        seq = h[k + c:k + 1]
    else:
        e = -c - k
        km = len(mate["alt"]) - 2
        seq = rc(mate["hap"][max(0, km - e):km]) + h[:k + 1]
    br = "]" if mate["flag"] else "["
    moff = a["o2"] if mate_idx == a["j"] else a["o1"]
    link = "%s%s:%d%s" % (br, mate["contig"], mate["pos"] + moff + 1, br)
    return rc(seq) + link if me["flag"] else link + seq


def solve(inp, out, argv):
    o = dict(OPTIONS)
    for i in range(0, len(argv), 2):
        o[argv[i].lstrip("-")] = int(argv[i + 1])
    bs = load(inp, o)
    cands = candidates(bs, o)
    adj = {}
    with open(out + ".dump", "w") as d:
        for a in cands:
            b1, b2 = bs[a["i"]], bs[a["j"]]
            d.write("%d\t%d\t%s:%d:%s\t%d\t%s:%d:%s\t%d\n" % (
                a["overlap"], a["offset"], b1["contig"], b1["pos"] + 1, "R" if b1["flag"] else "L", b1["support"],
                b2["contig"], b2["pos"] + 1, "R" if b2["flag"] else "L", b2["support"]))
            if a["i"] not in adj and a["j"] not in adj:
                adj[a["i"]] = a
                adj[a["j"]] = a
    index = {(b["contig"], b["pos"], b["end"], b["altIndex"]): n for n, b in enumerate(bs)}
    with open(out, "w") as w:
        for line in gzip.open(inp, "rt"):
            if line.startswith("#"):
                continue
            f = line.rstrip("\n").split("\t")
            pos = int(f[1]) - 1
            info = dict(kv.split("=", 1) if "=" in kv else (kv, "") for kv in f[7].split(";"))
            end = int(info["END"]) if "END" in info else pos + len(f[3])
            alts, ovl, replaced, lo, hi = [], [], False, 0, 0
            for i, al in enumerate(f[4].split(",")):
                n = index.get((f[0], pos, end, i))
                if n is not None and n in adj and len(al) > 1 and (al[0] == "." or al[-1] == "."):
                    a = adj[n]
                    replaced = True
                    alts.append(mate_alt(a, bs, n))
                    ovl.append(a["overlap"])
                    if a["offset"] > 0:
                        own = a["o1"] if n == a["i"] else a["o2"]
                        lo, hi = min(lo, own), max(hi, own)
                else:
                    alts.append(al)
                    ovl.append(0)
            if replaced:
                f[4] = ",".join(alts)
                added = ("CIPOS=%d,%d;" % (lo, hi) if (lo, hi) != (0, 0) else "") + \
                    "BNDOVL=" + ",".join(str(v) for v in ovl)
                f[7] = added if f[7] in (".", "") else f[7] + ";" + added
            w.write("\t".join(f) + "\n")


def main():
    if sys.argv[1] == "synth":
        synth(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif sys.argv[1] == "solve":
        solve(sys.argv[2], sys.argv[3], sys.argv[4:])
    else:
        sys.exit("unknown command " + sys.argv[1])


if __name__ == "__main__":
    main()
