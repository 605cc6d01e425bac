#!/usr/bin/python3
"""Random alignments and their aligned pairs through pysam, for the read
clip tests.

  clip_pairs.py N SEED

One line per read: "POS CIGAR END PAIRS" with END pysam's reference end and
PAIRS the aligned (read offset:reference position) pairs, comma-separated.
"""
import random
import sys

import pysam


def random_cigar(rng):
    ops = []
    if rng.random() < 0.2:
        ops.append((rng.randint(1, 5), "H"))
    if rng.random() < 0.4:
        ops.append((rng.randint(1, 15), "S"))
    ops.append((rng.randint(1, 30), rng.choice("MM=X")))
    for _ in range(rng.randint(0, 4)):
        ops.append((rng.randint(1, 8), rng.choice("IDDN")))
        ops.append((rng.randint(1, 30), rng.choice("MM=X")))
    if rng.random() < 0.4:
        ops.append((rng.randint(1, 15), "S"))
    if rng.random() < 0.2:
        ops.append((rng.randint(1, 5), "H"))
    return "".join("%d%s" % op for op in ops)


def main():
    n, seed = int(sys.argv[1]), int(sys.argv[2])
    rng = random.Random(seed)
    header = pysam.AlignmentHeader.from_dict({"SQ": [{"SN": "c", "LN": 100000}]})
    for _ in range(n):
        a = pysam.AlignedSegment(header)
        a.query_name = "x"
        a.reference_id = 0
        a.reference_start = rng.choice([rng.randint(0, 10), rng.randint(50, 5000)])
        a.cigarstring = random_cigar(rng)
        a.query_sequence = "A" * a.infer_query_length()
        pairs = a.get_aligned_pairs(matches_only=True)
        print(a.reference_start, a.cigarstring, a.reference_end,
              ",".join("%d:%d" % p for p in pairs) or "none")


main()
