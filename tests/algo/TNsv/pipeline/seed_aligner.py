#!/usr/bin/env python3
"""Small stand-in aligner for the structural-variant tests.

Reads single-end FASTQ on standard input, takes the reference FASTA path as
its argument and writes SAM on standard output. A read is placed where its
first SEED bases (all of it when shorter) occur exactly once in the reference,
on either strand; anything else is written unmapped. Only QNAME, FLAG, RNAME
and POS carry meaning; CIGAR is the read's length as matches.
"""
import sys

SEED = 20
COMPLEMENT = str.maketrans("ACGTNacgtn", "TGCANtgcan")


def read_fasta(path):
    contigs, name, parts = [], None, []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line.startswith(">"):
                if name is not None:
                    contigs.append((name, "".join(parts).upper()))
                name, parts = line[1:].split()[0], []
            elif line:
                parts.append(line)
    if name is not None:
        contigs.append((name, "".join(parts).upper()))
    return contigs


def occurrences(text, seed, limit=2):
    hits, start = [], 0
    while len(hits) < limit:
        i = text.find(seed, start)
        if i < 0:
            break
        hits.append(i)
        start = i + 1
    return hits


def place(contigs, read):
    k = min(SEED, len(read))
    seed = read[:k].upper()
    rc_seed = seed.translate(COMPLEMENT)[::-1]
    found = []
    for name, text in contigs:
        for i in occurrences(text, seed):
            found.append((name, i + 1, 0))
        if rc_seed != seed:
            for j in occurrences(text, rc_seed):
                # The read's reverse complement ends where its seed's does.
                found.append((name, max(1, j + k - len(read) + 1), 16))
        if len(found) > 1:
            return None
    return found[0] if len(found) == 1 else None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: seed_aligner.py REFERENCE.fa < reads.fq > out.sam")
    contigs = read_fasta(sys.argv[1])
    out = sys.stdout
    out.write("@HD\tVN:1.6\tSO:unsorted\n")
    for name, text in contigs:
        out.write("@SQ\tSN:%s\tLN:%d\n" % (name, len(text)))
    lines = sys.stdin.read().splitlines()
    for r in range(0, len(lines) - 3, 4):
        qname = lines[r][1:].split()[0]
        seq = lines[r + 1].strip()
        hit = place(contigs, seq) if seq else None
        if hit is None:
            out.write("%s\t4\t*\t0\t0\t*\t*\t0\t0\t%s\t*\n" % (qname, seq or "*"))
            continue
        rname, pos, flag = hit
        if flag:
            seq = seq.translate(COMPLEMENT)[::-1]
        out.write("%s\t%d\t%s\t%d\t60\t%dM\t*\t0\t0\t%s\t*\n" % (qname, flag, rname, pos, len(seq), seq))


if __name__ == "__main__":
    main()
