#!/usr/bin/env python3
"""Independent model of the join of small-variant and structural-variant calls.

  sv_join_model.py make SEED DIR       writes DIR/small.vcf and DIR/sv.vcf
  sv_join_model.py join SMALL SV EXT   prints the record lines of the output

Contigs are named in the small VCF's ##contig lines, in reference order.
The rules: structural-variant records pass when FILTER is "." or "PASS";
they go out sorted by contig and POS, those at one place in input order,
a record at the same contig and POS as a small variant before it. A small
variant is dropped (EXT > 0) when it overlaps the mask of the
structural-variant record written last before it or of the one due next;
once every structural-variant record is written, the last two masks.
"""
import random
import re
import sys

CONTIGS = [("chr1", 60000), ("chr2", 40000), ("chr3", 30000)]
HEADER = (
    "##fileformat=VCFv4.2\n"
    + "".join("##contig=<ID=%s,length=%d>\n" % c for c in CONTIGS)
    + '##INFO=<ID=END,Number=1,Type=Integer,Description="End">\n'
    + '##INFO=<ID=DP,Number=1,Type=Integer,Description="Depth">\n'
    + '##INFO=<ID=SVTYPE,Number=1,Type=String,Description="Type">\n'
    + '##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description="Imprecise">\n'
    + '##INFO=<ID=CIPOS,Number=2,Type=Integer,Description="Start interval">\n'
    + '##INFO=<ID=CIEND,Number=2,Type=Integer,Description="End interval">\n'
    + '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
    + "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n"
)


def make(seed, folder):
    rng = random.Random(seed)
    small = []
    for name, length in CONTIGS:
        positions = sorted(rng.sample(range(1, length - 20), rng.randint(20, 60)))
        for pos in positions:
            ref = "A" * rng.choice([1, 1, 1, 3, 12])
            small.append("%s\t%d\t.\t%s\tC\t50\tPASS\tDP=30\tGT\t0/1\t0/0\n" % (name, pos, ref))
    sv = []
    for i in range(rng.randint(4, 14)):
        name, length = rng.choice(CONTIGS)
        # Some records share a place with another or with a small variant.
        if small and rng.random() < 0.15:
            line = rng.choice(small).split("\t")
            name, pos = line[0], int(line[1])
        elif sv and rng.random() < 0.1:
            line = rng.choice(sv).split("\t")
            name, pos = line[0], int(line[1])
        else:
            pos = rng.randint(1, length - 10)
        end = min(length, pos + rng.randint(1, 5000))
        info = ["SVTYPE=DEL", "END=%d" % end]
        if rng.random() < 0.4:
            info.append("IMPRECISE")
            info.append("CIPOS=-%d,%d" % (rng.randint(0, 400), rng.randint(0, 400)))
            info.append("CIEND=-%d,%d" % (rng.randint(0, 400), rng.randint(0, 400)))
        rng.shuffle(info)
        filt = rng.choice(["PASS", "PASS", ".", "q30", "LowQual"])
        sv.append("%s\t%d\tsv%d\tN\t<DEL>\t.\t%s\t%s\tGT\t0/1\t0/0\n" % (name, pos, i, filt, ";".join(info)))
    with open(folder + "/small.vcf", "w") as f:
        f.write(HEADER + "".join(small))
    with open(folder + "/sv.vcf", "w") as f:
        f.write(HEADER + "".join(sv))


def leading_int(text):
    m = re.match(r"[+-]?\d+", text)
    return int(m.group(0)) if m else 0


def span(cols):
    """0-based POS and exclusive end: END= (a whole INFO key) or POS + len(REF)."""
    pos = int(cols[1]) - 1
    for field in cols[7].split(";"):
        if field.startswith("END="):
            return pos, leading_int(field[4:])
    return pos, pos + len(cols[3])


def mask(cols, ext):
    start, end = span(cols)
    info = cols[7]
    if "IMPRECISE" in info:
        at = info.find("CIPOS=")
        if at >= 0:
            start = max(start + leading_int(info[at + 6:]), 0)
        at = info.find("CIEND=")
        if at >= 0 and "," in info[at:]:
            comma = info.index(",", at)
            end = max(end + leading_int(info[comma + 1:]), 0)
    start = start - ext if start > ext else 0
    return start, end + ext


def records(path):
    with open(path) as f:
        return [l if l.endswith("\n") else l + "\n" for l in f if not l.startswith("#") and l.strip()]


def join(small_path, sv_path, ext):
    order = {}
    with open(small_path) as f:
        for line in f:
            m = re.match(r"##contig=<ID=([^,>]+)", line)
            if m:
                order[m.group(1)] = len(order)
    sv = []
    for n, line in enumerate(records(sv_path)):
        cols = line.rstrip("\n").split("\t")
        if cols[6] not in (".", "PASS"):
            continue
        pos, _ = span(cols)
        sv.append((order[cols[0]], pos, n, line, mask(cols, ext)))
    sv.sort(key=lambda r: (r[0], r[1], r[2]))
    out = []
    # The masks of the record written last and the one due next: (contig, start, end).
    prev = (-1, 0, 0)
    nxt = (sv[0][0], sv[0][4][0], sv[0][4][1]) if sv else (-1, 0, 0)
    i = 0
    for line in records(small_path):
        cols = line.rstrip("\n").split("\t")
        contig = order[cols[0]]
        pos, end = span(cols)
        while i < len(sv) and (sv[i][0], sv[i][1]) <= (contig, pos):
            out.append(sv[i][3])
            i += 1
            if i < len(sv):
                prev, nxt = nxt, (sv[i][0], sv[i][4][0], sv[i][4][1])
        hit = any(m[0] == contig and m[2] > pos and m[1] < end for m in (prev, nxt))
        if ext == 0 or not hit:
            out.append(line)
    out.extend(r[3] for r in sv[i:])
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "make":
        make(int(sys.argv[2]), sys.argv[3])
    elif len(sys.argv) == 5 and sys.argv[1] == "join":
        join(sys.argv[2], sys.argv[3], int(sys.argv[4]))
    else:
        sys.exit(__doc__)
