#!/usr/bin/env python3
"""Call sets for VarCal's site collection, and an independent model of it.

make DIR     writes DIR/ref.fa (+ .fai), DIR/calls.vcf (about 20,000 sites on
             three contigs: SNPs, MNPs, indels, mixed and symbolic alleles, ALT
             ".", several FILTER values, missing, empty and odd annotation
             values), DIR/agg.vcf (an aggregate call set) and the resources
             DIR/res1.vcf (known/training/truth) and DIR/res2.vcf (bad,
             consensus, with a 600-base deletion); plain text, the test
             compresses and indexes them.
model DIR VARTYPE IGNORED [AGG]
             prints the data points collection must make from calls.vcf (and
             agg.vcf when AGG is 1), one dump line each, in file order (input
             points, then aggregate points, each in file order).
"""

import gzip
import math
import random
import re
import sys

CONTIGS = [("chrA", 90000), ("chrB", 70000), ("chrC", 50000)]
ANNOTATIONS = ["QD", "MQ", "FS"]
RES1 = dict(known=True, training=True, truth=True, bad=False, consensus=False, prior=12.0)
RES2 = dict(known=False, training=False, truth=False, bad=True, consensus=True, prior=10.0)


def header(extra=""):
    lines = ["##fileformat=VCFv4.2"]
    for name, length in CONTIGS:
        lines.append("##contig=<ID=%s,length=%d>" % (name, length))
    for key in ANNOTATIONS + ["DB", "END"]:
        lines.append('##INFO=<ID=%s,Number=1,Type=String,Description="x">' % key)
    lines.append("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" + extra)
    return "\n".join(lines) + "\n"


def random_alt(rng, ref):
    bases = "ACGT"
    kind = rng.random()
    if kind < 0.45:
        ref = ref[0]
        alt = rng.choice([b for b in bases if b != ref.upper()])
        if rng.random() < 0.1:
            ref, alt = ref.lower(), alt.lower()
        if rng.random() < 0.08:
            alt += "," + rng.choice([b for b in bases if b not in (ref.upper(), alt.upper())])
        return ref, alt
    if kind < 0.55:
        ref = ref[:2]
        alt = "".join(rng.choice(bases) for _ in ref)
        return ref, alt if alt != ref else "TT" if ref != "TT" else "AA"
    if kind < 0.70:
        return ref[0], ref[0] + "".join(rng.choice(bases) for _ in range(rng.randint(1, 4)))
    if kind < 0.82:
        return ref[:rng.randint(2, 4)], ref[0]
    if kind < 0.88:
        ref = ref[0]
        return ref, rng.choice([b for b in bases if b != ref.upper()]) + "," + ref + "GT"
    if kind < 0.92:
        return ref[0], rng.choice(["<DEL>", "<NON_REF>", "C,<NON_REF>"])
    if kind < 0.95:
        return ref[0], "."
    if kind < 0.97:
        return ref[0], ref[0]
    return ref[0], rng.choice(["A,", ",G", "A,A"])


def random_value(rng, key):
    r = rng.random()
    if r < 0.08:
        return None
    if r < 0.10:
        return ""
    if r < 0.11:
        return "."
    if r < 0.12:
        return rng.choice(["nan", "NaN"])
    if r < 0.13:
        return "%.2f,%.2f" % (rng.uniform(0, 40), rng.uniform(0, 40))
    if r < 0.135:
        # Odd forms of numbers; text that is no number is refused, not read.
        return rng.choice(["+.5", "7.", "-1e-3"])
    if key == "MQ":
        return "%.2f" % rng.uniform(20, 70)
    return "%.3f" % rng.gauss(5, 3)


def info_text(rng, keys=ANNOTATIONS):
    items = []
    for key in keys:
        v = random_value(rng, key)
        if v is None:
            continue
        items.append(key if v == "" and rng.random() < 0.5 else "%s=%s" % (key, v))
    if rng.random() < 0.3:
        items.insert(rng.randint(0, len(items)), "DB")
    return ";".join(items) if items else "."


def make(out):
    rng = random.Random(20261216)
    seqs = {}
    with open(out + "/ref.fa", "w") as fa, open(out + "/ref.fa.fai", "w") as fai:
        offset = 0
        for name, length in CONTIGS:
            seq = "".join(rng.choice("ACGT") for _ in range(length))
            seqs[name] = seq
            head = ">%s\n" % name
            fa.write(head)
            offset += len(head)
            fai.write("%s\t%d\t%d\t60\t61\n" % (name, length, offset))
            for i in range(0, length, 60):
                fa.write(seq[i:i + 60] + "\n")
            offset += length + (length + 59) // 60
    calls, agg, res1, res2 = [], [], [], []
    filters = ["PASS"] * 6 + ["."] * 3 + ["LowQual", "pass", "q10;LowQual", "LowQual;PASS"]
    for name, length in CONTIGS:
        seq = seqs[name]
        positions = sorted(rng.sample(range(10, length - 700), int(length * 0.095)))
        for pos in positions:
            repeats = 2 if rng.random() < 0.03 else 1
            for _ in range(repeats):
                ref, alt = random_alt(rng, seq[pos - 1:pos + 4])
                qual = rng.choice(["%.2f" % rng.uniform(1, 3000)] * 9 + ["."])
                calls.append((name, pos, "%s\t%d\t.\t%s\t%s\t%s\t%s\t%s" % (
                    name, pos, ref, alt, qual, rng.choice(filters), info_text(rng))))
                if rng.random() < 0.35:
                    r = ref if rng.random() < 0.8 else ref[0]
                    a = alt if rng.random() < 0.8 else rng.choice(["G", "GTT", ".", "<DEL>"])
                    f = rng.choice(["PASS", ".", "PASS", "LowQual"])
                    res1.append((name, pos, "%s\t%d\t.\t%s\t%s\t.\t%s\t." % (name, pos, r, a, f)))
                if rng.random() < 0.08:
                    res2.append((name, pos, "%s\t%d\t.\t%s\t%s\t.\t%s\t." % (
                        name, pos, ref, rng.choice([alt, "."]), rng.choice(["PASS", "Bad"]))))
            if rng.random() < 0.05:
                a = pos + rng.randint(0, 3)
                ref, alt = random_alt(rng, seq[a - 1:a + 4])
                agg.append((name, a, "%s\t%d\t.\t%s\t%s\t50\tPASS\t%s" % (name, a, ref, alt, info_text(rng))))
        # A long resource deletion that spans several steps, starting on a
        # call site so it marks it.
        start = positions[len(positions) // 2]
        res2.append((name, start, "%s\t%d\t.\t%s\t%s\t.\tPASS\t." % (name, start, seq[start - 1:start + 599],
                                                                    seq[start - 1])))
    for fname, recs in (("calls.vcf", calls), ("agg.vcf", agg), ("res1.vcf", res1), ("res2.vcf", res2)):
        order = {n: i for i, (n, _) in enumerate(CONTIGS)}
        recs.sort(key=lambda r: (order[r[0]], r[1]))
        with open(out + "/" + fname, "w") as f:
            f.write(header())
            for r in recs:
                f.write(r[2] + "\n")


def classify(ref, alt):
    bits, count = 0, 0
    for piece in alt.split(","):
        count += 1
        if piece and piece != ref:
            if len(piece) != len(ref):
                bits |= 2
            else:
                bits |= 1 if len(ref) == 1 else 4
    return bits, count


NUMBER = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")


def value(text):
    """A value: missing, or the number the text (its first item) is whole."""
    if text is None or text == "" or text == "." or text.lower() == "nan":
        return math.nan
    first = text.split(",")[0]
    if not NUMBER.fullmatch(first) or math.isinf(float(first)):
        raise ValueError("annotation value %r is not a finite number" % text)
    return float(first)


def read_vcf(path):
    out = []
    for line in gzip.open(path + ".gz", "rt"):
        if line.startswith("#"):
            continue
        f = line.rstrip("\n").split("\t")
        out.append(f)
    return out


def neutral(piece):
    return piece == "" or piece == "." or piece.upper() == "PASS"


def collect(fields, aggregate, vartype, ignored):
    chrom, pos, ref, alt, qual, filt, info = fields[0], int(fields[1]) - 1, fields[3], fields[4], fields[5], \
        fields[6], fields[7]
    if alt == ".":
        return None
    bits, count = classify(ref, alt)
    if bits == 0:
        return None
    kind = 2 if bits & 2 else 1
    if not kind & vartype:
        return None
    for piece in filt.split(";"):
        if not neutral(piece) and piece not in ignored:
            return None
    snp = bits == 1 and count == 1
    transition = snp and abs(ord(alt[0]) - ord(ref[0])) in (6, 17)
    kv = {}
    if info:
        for item in info.split(";"):
            k, _, v = item.partition("=")
            kv[k] = v
    try:
        q = float(qual)
    except ValueError:
        q = 0.0
    return dict(contig=[c for c, _ in CONTIGS].index(chrom), chrom=chrom, pos=pos, known=0, truth=0, training=0,
                bad=0, transition=int(transition), snp=int(snp), aggregate=int(aggregate), consensus=0,
                cls=bits, count=count, reflen=len(ref), qual=q, prior=2.0,
                ann=[value(kv.get(k)) for k in ANNOTATIONS])


def mark(points, resource, flags):
    at = {}
    for p in points:
        at.setdefault((p["chrom"], p["pos"]), []).append(p)
    for f in resource:
        for p in at.get((f[0], int(f[1]) - 1), []):
            p["bad"] |= int(flags["bad"])
            bits, _ = classify(f[3], f[4])
            if bits == 0 or (bits & 2) != (p["cls"] & 2) or f[4] == ".":
                continue
            if not neutral(f[6]) or ";" in f[6]:
                continue
            p["known"] |= int(flags["known"])
            p["truth"] |= int(flags["truth"])
            p["training"] |= int(flags["training"])
            p["consensus"] += int(flags["consensus"])
            p["prior"] = max(p["prior"], flags["prior"])


def fmt(x):
    return "nan" if math.isnan(x) else "%.17g" % x


def model(out, vartype, ignored, with_agg):
    points = []
    for f in read_vcf(out + "/calls.vcf"):
        p = collect(f, False, vartype, ignored)
        if p:
            points.append(p)
    if with_agg:
        for f in read_vcf(out + "/agg.vcf"):
            p = collect(f, True, vartype, ignored)
            if p:
                points.append(p)
    mark(points, read_vcf(out + "/res1.vcf"), RES1)
    mark(points, read_vcf(out + "/res2.vcf"), RES2)
    for p in points:
        e = 10 ** (-p["prior"] / 10)
        prior = math.log10(1 - e) - math.log10(1 - (1 - e))
        flags = "%d%d%d%d%d%d%d" % (p["known"], p["truth"], p["training"], p["bad"], p["transition"], p["snp"],
                                    p["aggregate"])
        print("point\t%d\t%d\t%s\t%d\t%d\t%d\t%d\t%s\t%s\t%s" % (
            p["contig"], p["pos"], flags, p["consensus"], p["cls"], p["count"], p["reflen"], fmt(p["qual"]),
            fmt(prior), "\t".join(fmt(a) for a in p["ann"])))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2])
    else:
        ignored = set(x for x in sys.argv[4].split(",") if x != ".") if sys.argv[4] else set()
        model(sys.argv[2], int(sys.argv[3]), ignored, len(sys.argv) > 5 and sys.argv[5] == "1")
