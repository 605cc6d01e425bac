#!/usr/bin/python3
"""Writes the target and bait lists of the hybrid-selection tests (fixed seed).

    make_hs_lists.py REF_DICT OUT_DIR

OUT_DIR/targets.interval_list: Picard-style, the header of REF_DICT (made by
`samtools dict`), about 60 targets of 30 to 400 bases on chr1 and chr2, some
overlapping or abutting (they merge), listed out of order.
OUT_DIR/baits.interval_list: the targets widened by 30 bases on both sides
and tiled into baits of 120 bases (the last tile shorter), plus a few baits
away from every target.
"""
import os
import random
import sys

SEED = 7311


def main():
    dict_path, out = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    header = open(dict_path).read()
    lengths = {}
    for line in header.splitlines():
        if line.startswith("@SQ"):
            f = dict(x.split(":", 1) for x in line.split("\t")[1:])
            lengths[f["SN"]] = int(f["LN"])
    rng = random.Random(SEED)
    targets = []  # 0-based half-open
    for contig in ("chr1", "chr2"):
        pos = rng.randint(50, 400)
        while True:
            length = rng.randint(30, 400)
            if pos + length + 400 > lengths[contig]:
                break
            targets.append((contig, pos, pos + length))
            r = rng.random()
            if r < 0.1:  # overlapping the next one
                pos += length - rng.randint(1, 20)
            elif r < 0.15:  # abutting
                pos += length
            else:
                pos += length + rng.randint(100, 1500)
    baits = []
    for contig, s, e in targets:
        a, b = max(0, s - 30), min(lengths[contig], e + 30)
        for t in range(a, b, 120):
            baits.append((contig, t, min(b, t + 120)))
    for contig in ("chr1", "chr2"):
        for _ in range(3):
            s = rng.randint(0, lengths[contig] - 200)
            baits.append((contig, s, s + rng.randint(60, 180)))
    order = {name: k for k, name in enumerate(lengths)}

    def write(path, items, prefix):
        items = list(items)
        rng.shuffle(items)
        with open(path, "w") as f:
            f.write(header)
            for k, (contig, s, e) in enumerate(items):
                f.write("%s\t%d\t%d\t+\t%s%d\n" % (contig, s + 1, e, prefix, k))

    write(os.path.join(out, "targets.interval_list"), sorted(targets, key=lambda t: (order[t[0]], t[1])), "t")
    write(os.path.join(out, "baits.interval_list"), baits, "b")


if __name__ == "__main__":
    main()
