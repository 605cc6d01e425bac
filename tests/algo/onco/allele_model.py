#!/usr/bin/env python3
"""The clip x allele likelihoods of RAzizazuvizu's loci, recomputed from the
test hook's dump: per clip, the status bits 0x1 and 0x2 it entered with, the
window test of its projected extent, and the maximum of its haplotype row
over each allele's haplotype list (-inf for an empty list, NaN for a clip
not scored at the locus). Prints "ok LOCI CLIPS SCORED" or the first
difference, and exits 1 on a difference."""
import sys

import numpy as np


def parse(path):
    loci = []
    with open(path) as f:
        for line in f:
            w = line.split()
            if w[0] == "L":
                loci.append({"L": int(w[1]), "maxRef": int(w[2]), "H": int(w[3]), "A": int(w[4]),
                             "lists": [], "clips": []})
            elif w[0] == "A":
                loci[-1]["lists"].append([int(x) for x in w[1:]])
            else:
                bar = w.index("|")
                loci[-1]["clips"].append((int(w[1]), int(w[2]), int(w[3]),
                                          np.array([float.fromhex(x) for x in w[4:bar]]),
                                          np.array([float.fromhex(x) for x in w[bar + 1:]])))
    return loci


def expected(locus, status, first, last, row):
    L, A = locus["L"], locus["A"]
    inside = first < (L + locus["maxRef"] + 2) % 2**32 and L < (last + 2) % 2**32
    want_status = (status & 3) | (4 if inside else 0)
    out = np.full(A, np.nan)
    if (want_status & 7) == 7 and len(row) and not np.isnan(row[0]):
        for a, haps in enumerate(locus["lists"]):
            out[a] = np.max(row[haps]) if haps else -np.inf
    return want_status, out


def main():
    loci = parse(sys.argv[1])
    clips = scored = 0
    for locus in loci:
        if len(locus["lists"]) != locus["A"]:
            print("locus %d: %d lists for %d alleles" % (locus["L"], len(locus["lists"]), locus["A"]))
            return 1
        for status, first, last, row, got in locus["clips"]:
            want_status, want = expected(locus, status, first, last, row)
            clips += 1
            scored += int(not np.isnan(want[0]))
            same = np.array_equal(np.isnan(got), np.isnan(want)) and np.array_equal(
                got[~np.isnan(got)], want[~np.isnan(want)])
            if status != want_status or not same:
                print("locus %d clip %d-%d: status %d want %d, %s want %s" % (locus["L"], first, last, status,
                                                                             want_status, got, want))
                return 1
    if not loci or not scored:
        print("nothing to compare: %d loci, %d scored clips" % (len(loci), scored))
        return 1
    print("ok %d %d %d" % (len(loci), clips, scored))
    return 0


if __name__ == "__main__":
    sys.exit(main())
