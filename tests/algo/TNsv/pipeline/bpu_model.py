#!/usr/bin/env python3
"""Depth files of the structural-variant pipeline, for its tests.

  bpu_model.py write DEPTH.txt OUT.bpu
      `samtools depth -a` lines (contig, 1-based position, depth) of one
      contig, positions 1.. in order, into a .bpu file (little-endian
      unsigned 32-bit depth per position)
  bpu_model.py mean FILE.bpu   (spans "a b" on standard input)
      per span the mean depth over the 1-based positions [a, b), positions
      past the file's end (and 0) counting 0, by numpy"""
import struct
import sys

import numpy as np

if sys.argv[1] == "write":
    depths = []
    with open(sys.argv[2]) as f:
        for line in f:
            _, pos, depth = line.split()
            assert int(pos) == len(depths) + 1
            depths.append(int(depth))
    with open(sys.argv[3], "wb") as out:
        out.write(struct.pack("<%dI" % len(depths), *depths))
elif sys.argv[1] == "mean":
    d = np.fromfile(sys.argv[2], dtype="<u4").astype(np.float64)
    # Index i is position i; position 0 holds nothing.
    padded = np.concatenate([[0.0], d])
    for line in sys.stdin:
        a, b = (int(x) for x in line.split())
        if a >= b:
            print("0")
            continue
        held = padded[a:min(b, len(padded))]
        print(repr(float(np.float32(held.sum() / (b - a)))))
