#!/usr/bin/env python3
"""pairs_vs_truth.py SOLVED.vcf.gz TRUTH.vcf.gz [SLACK]

Prints "mated N near M": N mated breakend alleles in SOLVED (each names its
own end and its mate's), M of them with both ends within SLACK bases
(default 200) of breakpoints of one event of TRUTH (a deletion, duplication
or inversion: its POS and END; a breakend event: the positions of its
records).
"""
import gzip
import re
import sys


def data(path):
    with gzip.open(path, "rt") as f:
        for line in f:
            if not line.startswith("#"):
                yield line.rstrip("\n").split("\t")


def main(solved, truth, slack=200):
    events = {}
    for cols in data(truth):
        info = dict(i.split("=", 1) if "=" in i else (i, "") for i in cols[7].split(";"))
        pos = int(cols[1])
        if "EVENT" in info:
            events.setdefault(info["EVENT"], []).append((cols[0], pos))
        elif "END" in info:
            events[cols[2]] = [(cols[0], pos), (cols[0], int(info["END"]))]
    pairs = []
    for cols in data(solved):
        for alt in cols[4].split(","):
            m = re.search(r"[\[\]]([^:\[\]]+):(\d+)[\[\]]", alt)
            if m:
                ends = sorted([(cols[0], int(cols[1])), (m.group(1), int(m.group(2)))])
                pairs.append(tuple(ends))

    def near(end, bp):
        return end[0] == bp[0] and abs(end[1] - bp[1]) <= slack

    good = 0
    for a, b in pairs:
        if any(any(near(a, p) for p in bps) and any(near(b, p) for p in bps) for bps in events.values()):
            good += 1
    print("mated %d near %d" % (len(pairs), good))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], *(int(a) for a in sys.argv[3:]))
