"""Random region queries of a BGZF VCF through its .tbi, against a scan of
the text. Usage: vcf_region_check.py FILE COUNT SEED"""
import random
import sys

import pysam

path, count, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
records = {}
lengths = {}
with pysam.BGZFile(path) as f:
    for raw in f:
        line = raw.decode().rstrip("\n")
        if line.startswith("##contig"):
            body = line[len("##contig=<"):-1]
            kv = dict(x.split("=", 1) for x in body.split(","))
            lengths[kv["ID"]] = int(kv["length"])
        if line.startswith("#"):
            continue
        t = line.split("\t")
        pos = int(t[1]) - 1
        end = pos + len(t[3])
        for item in t[7].split(";"):
            if item.startswith("END="):
                end = int(item[4:])
        records.setdefault(t[0], []).append((pos, end, line))
tbx = pysam.TabixFile(path)
rng = random.Random(seed)
names = sorted(lengths)
bad = 0
for _ in range(count):
    c = rng.choice(names)
    a = rng.randrange(lengths[c])
    b = min(lengths[c], a + rng.choice([1, 10, 500, 5000, 40000]))
    want = [l for (s, e, l) in records.get(c, []) if s < b and e > a]
    got = list(tbx.fetch(c, a, b)) if c in tbx.contigs else []
    if got != want:
        bad += 1
        if bad < 5:
            print("mismatch", c, a, b, len(got), len(want))
sys.exit(1 if bad else 0)
