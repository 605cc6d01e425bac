#!/usr/bin/python3
"""An independent model of the duplicate-marking passes, written from the
file format's rules with pysam, for the end-to-end tests to compare with.

    dedup_model.py scoreinfo BAM THRESHOLD FIXMATE
        The score-info lines that LocusCollector writes without reduction
        (--score_info_reduce 0), with the batch-dependent sequence number
        (INFO field 5) left out: CHROM POS fivePrime;end;score;flags;name,
        one line per far read, sorted.

    dedup_model.py ties BAM
        The reads whose keeping is a matter of choice: the members of a
        group of duplicates (pairs by library and both unclipped 5' ends
        and strands, fragments by library, 5' end and strand) that share
        the group's best score sum with another member. Every tool keeps
        one of them and marks the others, each its own way. One line per
        read: QNAME<TAB>1|2 (read 1 or 2), sorted.
"""
import sys

import pysam


def soft_clips(r):
    """Leading and trailing soft clip lengths, hard clips skipped over."""
    ops = r.cigartuples or []
    lead = 0
    for op, n in ops:
        if op == 4:
            lead += n
        elif op != 5:
            break
    first = 0
    while first < len(ops) and ops[first][0] in (4, 5):
        first += 1
    trail = 0
    for op, n in reversed(ops[first + 1:] if first < len(ops) else []):
        if op == 4:
            trail += n
        elif op != 5:
            break
    return lead, trail


def end_of(r):
    """End as the record gives it: from the CIGAR, else start + 1."""
    if r.cigartuples:
        return r.reference_start + sum(n for op, n in r.cigartuples if op in (0, 2, 3, 7, 8))
    return r.reference_start + 1


def five_prime(r, clip=True):
    lead, trail = soft_clips(r)
    if r.flag & 0x10:
        return end_of(r) - 1 + (trail if clip else 0)
    return r.reference_start - (lead if clip else 0)


def score(r):
    return sum(q for q in (r.query_qualities or []) if q >= 15)


def xflags(r):
    x = 0
    if (r.flag & 0x9) == 0x1 and r.next_reference_id != r.reference_id:
        x |= 1
    if r.mapping_quality == 255:
        x |= 4
    elif r.mapping_quality == 0:
        x |= 8
    return x


def signed32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v >= 1 << 31 else v


def scoreinfo(path, threshold, fixmate):
    bam = pysam.AlignmentFile(path)
    names = list(bam.references)
    mask = 0x900 if fixmate else 0x90C
    out = []
    for r in bam.fetch(until_eof=True):
        if r.reference_id < 0:
            continue  # reads without coordinates are never in a batch
        flags = xflags(r) << 16 | r.flag
        if flags & mask or not r.flag & 1:
            continue
        mate = r.next_reference_id
        tid = r.reference_id
        if (tid == mate or tid < 0 or mate < 0) and abs(r.reference_start - r.next_reference_start) < threshold:
            continue
        if mate < 0:
            continue  # such a line never reaches the file
        out.append("%s\t%d\t%d;%d;%d;%d;%s" % (names[mate], r.next_reference_start + 1, signed32(five_prime(r)),
                                              end_of(r), score(r), flags, r.query_name))
    return sorted(out)


def ties(path):
    bam = pysam.AlignmentFile(path)
    library = {rg["ID"]: rg.get("LB", "") for rg in bam.header.to_dict().get("RG", [])}
    reads = {}
    for r in bam.fetch(until_eof=True):
        if r.flag & 0x904:
            continue
        reads.setdefault(r.query_name, []).append(r)
    groups = {}
    pair_ends = set()
    fragments = []
    for name, rs in reads.items():
        lib = library.get(rs[0].get_tag("RG"), "") if rs[0].has_tag("RG") else ""
        if len(rs) == 2 and all(r.flag & 1 and not r.flag & 8 for r in rs):
            ends = sorted((r.reference_id, five_prime(r), r.flag & 0x10) for r in rs)
            groups.setdefault(("pair", lib, tuple(ends)), []).append((sum(score(r) for r in rs), rs))
            for e in ends:
                pair_ends.add((lib,) + e)
        else:
            fragments += [(lib, r) for r in rs]
    for lib, r in fragments:
        key = (lib, r.reference_id, five_prime(r), r.flag & 0x10)
        if key not in pair_ends:
            groups.setdefault(("fragment",) + key, []).append((score(r), [r]))
    out = []
    for members in groups.values():
        best = max(m[0] for m in members)
        top = [m for m in members if m[0] == best]
        if len(members) > 1 and len(top) > 1:
            for _, rs in top:
                out += ["%s\t%d" % (r.query_name, 1 if r.flag & 0x40 else 2) for r in rs]
    return sorted(out)


def main(argv):
    if len(argv) == 3 and argv[1] == "ties":
        for line in ties(argv[2]):
            print(line)
        return 0
    if len(argv) >= 2 and argv[1] == "scoreinfo" and len(argv) == 5:
        for line in scoreinfo(argv[2], int(argv[3]), int(argv[4])):
            print(line)
        return 0
    sys.exit(__doc__)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
