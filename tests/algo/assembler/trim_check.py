#!/usr/bin/python3
"""Checks the assembly probe's trimmed output against its untrimmed output.

  trim_check.py REF.FA FULL.TSV TRIMMED.TSV

FULL.TSV lines: WINDOW BASES CIGAR SCORE EVENTS; TRIMMED.TSV lines: WINDOW
TRIMMED EXTENDED BASES CIGAR SCORE EVENTS (EVENTS "pos:REF>ALT,..." or
"."). Per window, every trimmed haplotype must pass the CIGAR checker over
the extended region's reference bases, carry exactly the events of some
untrimmed haplotype that lie inside the extended region, and the trimmed
haplotypes must be distinct and ordered shortest first, then by bases.
Prints "windows N haplotypes M" and one "bad ..." line per failure.
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cigar_check  # noqa: E402


def events(text):
    if text == ".":
        return frozenset()
    out = set()
    for ev in text.split(","):
        pos, alleles = ev.split(":")
        ref, alt = alleles.split(">")
        out.add((int(pos), ref, alt))
    return frozenset(out)


def span(text):
    contig, rest = text.rsplit(":", 1)
    s, e = rest.split("-")
    return contig, int(s), int(e)


def main():
    ref_fa, full_tsv, trimmed_tsv = sys.argv[1:4]
    full = {}
    for line in open(full_tsv):
        f = line.rstrip("\n").split("\t")
        full.setdefault(f[0], []).append(events(f[4]))
    trimmed = {}
    for line in open(trimmed_tsv):
        f = line.rstrip("\n").split("\t")
        trimmed.setdefault(f[0], []).append(f)
    regions = sorted({f[2] for lines in trimmed.values() for f in lines if f[2] != "."})
    refs = {}
    if regions:
        out = subprocess.run(["samtools", "faidx", ref_fa] + ["%s:%d-%d" % (c, s + 1, e) for c, s, e in map(span, regions)],
                             check=True, capture_output=True, text=True).stdout
        name = None
        for line in out.splitlines():
            if line.startswith(">"):
                name = line[1:]
                refs[name] = ""
            else:
                refs[name] += line.strip().upper()
    bad, count = [], 0
    for window, lines in trimmed.items():
        keys = [(len(f[3]), f[3]) for f in lines]
        if keys != sorted(set(keys)):
            bad.append("order %s" % window)
        for f in lines:
            count += 1
            c, s, e = span(f[2])
            ref = refs["%s:%d-%d" % (c, s + 1, e)]
            verdict = cigar_check.check(ref, 0, f[4], f[3], len(ref), len(ref))
            if verdict != "ok":
                bad.append("cigar %s %s: %s" % (window, f[4], verdict))
            inside = [frozenset(ev for ev in o if ev[0] - 1 >= s and ev[0] - 1 + len(ev[1]) <= e)
                      for o in full.get(window, [])]
            if events(f[6]) not in inside:
                bad.append("events %s %s: %s" % (window, f[2], f[6]))
    print("windows %d haplotypes %d" % (len(trimmed), count))
    for b in bad:
        print("bad " + b)


if __name__ == "__main__":
    main()
