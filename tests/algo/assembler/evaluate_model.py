#!/usr/bin/python3
"""Brute-force ranking of haplotypes by the read sequences they alone explain.

Input blocks separated by "===" lines, each of "H bases" (haplotypes, in
order; "H -" is empty) and "R sequence" lines. Prints per block one line
"iH o_cover o_distinct p_distinct p_cover" per haplotype in rank order, then
"===". A sequence is explained by a haplotype holding it as a substring;
haplotypes leave one by one, the one with the fewest sequences only it
explains among those left first (ties: fewer explained sequences overall,
then the lower index); the removal order reversed is the rank order.
"""
import sys


def rank(haps, reads):
    holds = [{i for i, r in enumerate(reads) if r in h} for h in haps]
    left = set(range(len(haps)))

    def distinct(ih):
        return sum(1 for r in holds[ih] if not any(r in holds[o] for o in left if o != ih))

    o_distinct = [distinct(i) for i in range(len(haps))]
    out = []
    while left:
        worst = min(left, key=lambda i: (distinct(i), len(holds[i]), i))
        out.append([worst, len(holds[worst]), o_distinct[worst], distinct(worst)])
        left.remove(worst)
    out.reverse()
    total = 0
    for rec in out:
        total += rec[3]
        rec.append(total)
    return out


def main():
    out = []
    for block in sys.stdin.read().split("===\n"):
        if not block.strip():
            continue
        haps, reads = [], []
        for line in block.splitlines():
            kind, text = line.split()
            (haps if kind == "H" else reads).append("" if text == "-" else text)
        for rec in rank(haps, reads):
            out.append(" ".join(str(x) for x in rec))
        out.append("===")
    print("\n".join(out))


if __name__ == "__main__":
    main()
