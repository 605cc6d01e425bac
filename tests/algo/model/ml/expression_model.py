#!/usr/bin/python3
"""An independent model of the feature expressions, for the differential test.

Writes a synthetic two-sample VCF and random expressions into OUTDIR, reads
the VCF back with pysam, and evaluates every expression on every record with
its own precedence-climbing parser. Writes OUTDIR/expected.txt: one line per
record, one "LINE RECORD" pair of float.hex() values per expression, the
first as a line read in place gives it (QUAL "." is 0), the second as a
record gives it (QUAL "." is NaN).

usage: expression_model.py OUTDIR SEED RECORDS EXPRESSIONS
"""

import math
import random
import sys

import pysam

HEADER = """##fileformat=VCFv4.2
##contig=<ID=chr1,length=100000>
##contig=<ID=chr2,length=100000>
##INFO=<ID=DP,Number=1,Type=Integer,Description="depth">
##INFO=<ID=AF,Number=A,Type=Float,Description="fraction">
##INFO=<ID=XS,Number=3,Type=Float,Description="three">
##INFO=<ID=MQ,Number=1,Type=Float,Description="mapping quality">
##INFO=<ID=SOMATIC,Number=0,Type=Flag,Description="flag">
##FORMAT=<ID=GT,Number=1,Type=String,Description="genotype">
##FORMAT=<ID=AD,Number=R,Type=Integer,Description="allele depths">
##FORMAT=<ID=DP,Number=1,Type=Integer,Description="depth">
##FORMAT=<ID=AF,Number=A,Type=Float,Description="fraction">
##FORMAT=<ID=BQ,Number=.,Type=Float,Description="qualities">
#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL
"""

REFERENCES = ["QUAL", "QUAL[2]", "DP", "AF", "AF[0]", "AF[1]", "XS", "XS[2]", "MQ",
              "AD<0>", "AD<1>", "AD<0>[0]", "AD<0>[1]", "AD<1>[2]", "DP<0>", "DP<1>",
              "AF<0>", "AF<1>[1]", "BQ<0>", "BQ<1>[3]", "BQ<0>[0]"]


def value_text(rng, is_float):
    # Floats are quarters: exact in the single precision pysam reads them in.
    if is_float:
        return str(rng.randint(-40, 400) / 4)
    return str(rng.randint(0, 300))


def values(rng, count, is_float, allow_dots):
    texts = [value_text(rng, is_float) for _ in range(count)]
    # "." only in lists of two or more: pysam reads a lone "." and a missing
    # value alike.
    if allow_dots and count >= 2 and rng.random() < 0.2:
        texts = [t if rng.random() < 0.5 else "." for t in texts]
        if all(t == "." for t in texts) or rng.random() < 0.3:
            texts = ["."] * count
    return ",".join(texts)


def make_line(rng, chrom, pos):
    nalt = rng.choice([1, 1, 2, 3])
    alts = ",".join(rng.sample(["C", "G", "T", "AT", "CC"], nalt))
    qual = "." if rng.random() < 0.2 else str(rng.randint(0, 400) / 2)
    info = []
    if rng.random() < 0.8:
        info.append("DP=" + value_text(rng, False))
    if rng.random() < 0.7:
        info.append("AF=" + values(rng, nalt, True, True))
    if rng.random() < 0.5:
        info.append("XS=" + values(rng, 3, True, True))
    if rng.random() < 0.5:
        info.append("MQ=" + value_text(rng, True))
    if rng.random() < 0.3:
        info.append("SOMATIC")
    rng.shuffle(info)
    keys = ["GT", "AD", "DP", "AF", "BQ"]
    samples = []
    for _ in range(2):
        fields = ["0/1", values(rng, nalt + 1, False, True), value_text(rng, False),
                  values(rng, nalt, True, True), values(rng, rng.randint(1, 4), True, True)]
        # Trailing fields may be missing.
        fields = fields[:rng.randint(1, len(fields))]
        samples.append(":".join(fields))
    columns = [chrom, str(pos), ".", "A", alts, qual, ".", ";".join(info) or ".", ":".join(keys)] + samples
    return "\t".join(columns)


def random_literal(rng):
    kind = rng.random()
    if kind < 0.4:
        return str(rng.randint(0, 9))
    if kind < 0.6:
        return str(rng.randint(1, 99) / 4)
    if kind < 0.7:
        return "0"
    if kind < 0.8:
        return "-" + str(rng.randint(1, 9))
    return "%de%d" % (rng.randint(1, 9), rng.randint(-2, 2))


PRECEDENCE = {"+": 1, "-": 1, "*": 2, "/": 2, "%": 2}


def random_tree(rng, depth):
    if depth == 0 or rng.random() < 0.3:
        if rng.random() < 0.6:
            return ("ref", rng.choice(REFERENCES))
        return ("num", random_literal(rng))
    if rng.random() < 0.15:
        return ("neg", random_tree(rng, depth - 1))
    return ("bin", rng.choice("+-*/%"), random_tree(rng, depth - 1), random_tree(rng, depth - 1))


def blank(rng):
    return rng.choice(["", "", " ", "  ", "\t"])


def render(rng, tree):
    """Text with only the parentheses the grammar needs (and a few more)."""
    kind = tree[0]
    if kind in ("ref", "num"):
        return tree[1]
    if kind == "neg":
        inner = tree[1]
        text = render(rng, inner)
        # One sign before a primary: a reference, an unsigned number, or a
        # parenthesised expression ("- -5" is a sign before the literal -5).
        if inner[0] == "bin" or inner[0] == "neg" or rng.random() < 0.2:
            text = "(" + blank(rng) + text + blank(rng) + ")"
        elif inner[0] == "num" and inner[1].startswith("-"):
            text = " " + text
        return "-" + text
    op, left, right = tree[1], tree[2], tree[3]
    lt, rt = render(rng, left), render(rng, right)
    if left[0] == "bin" and (PRECEDENCE[left[1]] < PRECEDENCE[op] or rng.random() < 0.2):
        lt = "(" + lt + ")"
    if right[0] == "bin" and (PRECEDENCE[right[1]] <= PRECEDENCE[op] or rng.random() < 0.2):
        rt = "(" + rt + ")"
    return lt + blank(rng) + op + blank(rng) + rt


class Parser:
    """Precedence climbing over the text, as the language defines it."""

    def __init__(self, text, lookup):
        self.text = text
        self.at = 0
        self.lookup = lookup

    def skip(self):
        while self.at < len(self.text) and self.text[self.at] in " \t\n\r\v\f":
            self.at += 1

    def peek(self):
        self.skip()
        return self.text[self.at] if self.at < len(self.text) else ""

    def parse(self):
        value = self.binary(1)
        if self.peek() != "":
            raise ValueError("text left over in " + self.text)
        return value

    def binary(self, level):
        left = self.unary()
        while True:
            op = self.peek()
            if op not in PRECEDENCE or PRECEDENCE[op] < level:
                return left
            self.at += 1
            right = self.binary(PRECEDENCE[op] + 1)
            left = apply(op, left, right)

    def number_follows(self):
        rest = self.text[self.at + 1:]
        return rest[:1].isdigit() or (rest[:1] == "." and rest[1:2].isdigit())

    def unary(self):
        c = self.peek()
        if c in "+-" and not self.number_follows():
            self.at += 1
            value = self.primary()
            return -value if c == "-" else value
        return self.primary()

    def primary(self):
        c = self.peek()
        if c == "(":
            self.at += 1
            value = self.binary(1)
            if self.peek() != ")":
                raise ValueError("missing ) in " + self.text)
            self.at += 1
            return value
        start = self.at
        if c in "+-" or c.isdigit() or c == ".":
            self.at += 1
            while self.at < len(self.text) and (self.text[self.at].isdigit() or self.text[self.at] in ".eE"
                                                or (self.text[self.at] in "+-" and self.text[self.at - 1] in "eE")):
                self.at += 1
            return float(self.text[start:self.at])
        while self.at < len(self.text) and (self.text[self.at].isalnum() or self.text[self.at] in "_<>[]"):
            self.at += 1
        return self.lookup(self.text[start:self.at])


def apply(op, a, b):
    if op == "+":
        return a + b
    if op == "-":
        return a - b
    if op == "*":
        return a * b
    if op == "/":
        return 0.5 if b == 0 else a / b
    if math.isnan(a) or math.isnan(b) or b == 0 or math.isinf(a):
        return math.nan
    return math.fmod(a, b)


def field_values(record, name, sample):
    """The record's numbers of a field, None when it is missing."""
    if sample is None:
        if name not in record.info:
            return None
        raw = record.info[name]
    else:
        raw = record.samples[sample].get(name)
    if not isinstance(raw, tuple):
        raw = (raw,)
    if len(raw) == 1 and raw[0] is None:
        return None
    return [0.0 if v is None else float(v) for v in raw]


def make_lookup(record, qual_missing):
    def lookup(reference):
        name, sample, subscript = reference, None, None
        if "[" in name:
            name, rest = name.split("[")
            subscript = int(rest.rstrip("]"))
        if "<" in name:
            name, rest = name.split("<")
            sample = int(rest.rstrip(">"))
        if name == "QUAL" and sample is None:
            return qual_missing if record.qual is None else float(record.qual)
        numbers = field_values(record, name, sample)
        if numbers is None:
            return math.nan
        if subscript is None:
            total = 0.0
            for x in numbers:
                total += x
            return total
        return numbers[subscript] if subscript < len(numbers) else math.nan
    return lookup


def main():
    outdir, seed, nrecords, nexpressions = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    rng = random.Random(seed)
    with open(outdir + "/calls.vcf", "w") as f:
        f.write(HEADER.replace("\\t", "\t"))
        for i in range(nrecords):
            f.write(make_line(rng, "chr1" if i < nrecords // 2 else "chr2", 100 + 10 * i) + "\n")
    expressions = [render(rng, random_tree(rng, rng.randint(0, 5))) for _ in range(nexpressions)]
    with open(outdir + "/expressions.txt", "w") as f:
        for e in expressions:
            f.write(e + "\n")
    with open(outdir + "/expected.txt", "w") as out:
        for record in pysam.VariantFile(outdir + "/calls.vcf"):
            pairs = []
            for e in expressions:
                line = Parser(e, make_lookup(record, 0.0)).parse()
                whole = Parser(e, make_lookup(record, math.nan)).parse()
                pairs.append(line.hex() + " " + whole.hex())
            out.write("\t".join(pairs) + "\n")


if __name__ == "__main__":
    main()
