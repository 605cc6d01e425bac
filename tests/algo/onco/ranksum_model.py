#!/usr/bin/python3
"""An independent model (pysam) of the per-sample rank-sum lists of
RAzizazuvizu's SNV calls: for each sample, the base qualities, clipped
lengths, mapping qualities and distances to the nearer read end of the
reads confidently supporting the REF and of those supporting the called ALT
at the call's position, and the ALT reads' mean distance to the read end and
mean base quality within five bases of the call.

    ranksum_model.py DUMP TUMOR_BAM NORMAL_BAM

DUMP holds, per locus with an ALT (before its genotyping), a block
"L CONTIG POS0 MAXREFLEN REF ALT1,ALT2,..." followed by one line per clip,
"C NAME FLAG SAMPLE STATUS READSTART READEND POS0 CIGAR QUALS V0 V1 ..."
(SAMPLE 0 tumor, 1 normal; the read as the call step holds it: a realigned
clip's read has only the clip's bases, at the new position and CIGAR; QUALS
in hex; the clip x allele row as hex floats). Mapping quality, flags and
insert come from the BAMs, whose reads must hold the dumped qualities.

Output per SNV locus (one base, every ALT one base), ALT and sample, a line
"CONTIG POS ALT SAMPLE BQ_ALT|BQ_REF CLIP_ALT|CLIP_REF MQ_ALT|MQ_REF
POS_ALT|POS_REF ENDDIST NBQ" with the lists comma-joined in read order and
the two means "%.3f" ("." for none).
"""
import re
import sys

import pysam

OVERLAP, BASE, ERROR = 0x4, 0x1, 0x2
M_OPS, DEL, INS, SOFT = (0, 7, 8), 2, 1, 4


def confident(row):
    """The allele a read supports by more than 0.2 over every other, or -1."""
    order = sorted(range(len(row)), key=lambda k: -row[k])
    if len(order) < 2 or not (row[order[0]] - row[order[1]] > 0.2):
        return -1
    return order[0]


CIGAR_OPS = {c: i for i, c in enumerate("MIDNSHP=X")}


class HeldRead:
    """The call step's read: its own position, CIGAR and qualities, the
    BAM record's mapping quality, flags and mate fields."""

    def __init__(self, bam_read, pos, cigar, quals):
        self.bam = bam_read
        self.start = pos
        self.cigar = [(CIGAR_OPS[op], int(n)) for n, op in re.findall(r"(\d+)([MIDNSHP=X])", cigar)]
        self.quals = quals
        self.length = len(quals)
        self.end = pos + sum(n for op, n in self.cigar if op in (0, 2, 3, 7, 8))


def insert_window(r):
    """The read's reference span, less what reaches past a short inward
    mate's end (adapter read-through)."""
    b = r.bam
    start, end = r.start, r.end
    isize = b.template_length
    if isize == 0 or isize > 100 or not b.is_paired or b.is_unmapped or b.mate_is_unmapped:
        return start, end
    if b.is_reverse == b.mate_is_reverse:
        return start, end
    if b.is_reverse:
        if b.next_reference_start + 1 < end:
            start = max(start, b.next_reference_start)
    elif b.next_reference_start + isize >= r.start:
        end = min(end, r.start + abs(isize))
    return start, end


def offset_at(r, pos):
    """The read offset of reference position `pos` inside the insert window:
    the aligned base, or in a deletion the base before it; None when the
    window does not hold it."""
    start, end = insert_window(r)
    if not (start <= pos < end):
        return None
    ref, q = r.start, 0
    for op, n in r.cigar:
        if op in M_OPS:
            if ref <= pos < ref + n:
                return q + (pos - ref)
            ref += n
            q += n
        elif op == DEL:
            if ref <= pos < ref + n:
                return q - 1
            ref += n
        elif op in (INS, SOFT):
            q += n
        elif op == 3:
            if ref <= pos < ref + n:
                return None
            ref += n
    return None


def contig_reads(bam, contig, keys):
    """The records of `contig` whose (name, flag) is among `keys`, in file
    order, with the span a region query matches them by (one base for a
    record that covers none)."""
    out = {}
    for r in bam.fetch(contig):
        key = (r.query_name, r.flag)
        if key in keys:
            start, end = r.reference_start, r.reference_end
            if end is None or end <= start:
                end = start + 1
            out.setdefault(key, []).append((start, end, r))
    return out


def read_near(index, key, pos):
    """The record of `key` a query of the 1,000 bases either side of `pos`
    finds last (the one a dict filled from that query would hold), or
    None. One pass over the contig serves every locus: a query per locus
    read each record again for every locus within 1,000 bases."""
    lo, hi = max(0, pos - 1000), pos + 1000
    for start, end, r in reversed(index.get(key, ())):
        if start < hi and end > lo:
            return r
    return None


def main():
    dump, tumor_path, normal_path = sys.argv[1:4]
    bams = [pysam.AlignmentFile(tumor_path), pysam.AlignmentFile(normal_path)]
    blocks = []
    with open(dump) as f:
        for line in f:
            w = line.split()
            if w[0] == "L":
                blocks.append((w[1], int(w[2]), int(w[3]), w[4], w[5].split(","), []))
            else:
                row = [float.fromhex(x) for x in w[10:]]
                blocks[-1][5].append((w[1], int(w[2]), int(w[3]), int(w[4]), int(w[5]), int(w[6]), int(w[7]), w[8],
                                      bytes.fromhex(w[9]), row))
    snv = [b for b in blocks if b[2] == 1 and len(b[3]) == 1 and all(len(a) == 1 for a in b[4])]
    keys = {}
    for contig, L, max_ref, ref, alts, clips in snv:
        for c in clips:
            keys.setdefault((contig, c[2]), set()).add((c[0], c[1]))
    indexes = {}
    for contig, L, max_ref, ref, alts, clips in snv:
        if contig not in indexes:
            indexes[contig] = [contig_reads(b, contig, keys.get((contig, s), set())) for s, b in enumerate(bams)]
        index = indexes[contig]
        for k, alt in enumerate(alts, start=1):
            for sample in (0, 1):
                lists = {"bq": ([], []), "clip": ([], []), "mq": ([], []), "pos": ([], [])}
                end_sum = end_n = q_sum = q_n = 0
                for name, flag, s, st, rs, re_, pos, cigar, quals, row in clips:
                    if s != sample:
                        continue
                    b = read_near(index[s], (name, flag), L)
                    if b is None:
                        raise SystemExit("read %s %d not found near %s:%d" % (name, flag, contig, L + 1))
                    if bytes(b.query_qualities).find(quals) < 0:
                        raise SystemExit("read %s %d: qualities not the BAM's" % (name, flag))
                    r = HeldRead(b, pos, cigar, quals)
                    scored = not (st & BASE) or (st & ERROR)
                    if not (st & OVERLAP and scored and r.end > L and r.start < L + max_ref):
                        continue
                    if row[0] != row[0] or (sample == 0 and not 1 <= b.mapping_quality <= 254):
                        continue
                    a = confident(row)
                    if a not in (0, k):
                        continue
                    g = 0 if a == k else 1
                    length = r.length
                    lists["clip"][g].append(length - (re_ - rs))
                    o = offset_at(r, L)
                    if o is None or not 0 <= o < length:
                        continue
                    d = length - 1 - o if o >= length // 2 else o
                    lists["bq"][g].append(quals[o])
                    lists["mq"][g].append(b.mapping_quality)
                    lists["pos"][g].append(d)
                    if g == 0:
                        end_sum += d
                        end_n += 1
                        near = quals[max(0, o - 5):min(length - 1, o + 5) + 1]
                        q_sum += sum(near)
                        q_n += len(near)
                cols = ["|".join(",".join(map(str, x)) for x in lists[key]) for key in ("bq", "clip", "mq", "pos")]
                end = "%.3f" % (end_sum / end_n) if end_n else "."
                nbq = "%.3f" % (q_sum / q_n) if q_n else "."
                print("\t".join([contig, str(L + 1), alt, str(sample)] + cols + [end, nbq]))


if __name__ == "__main__":
    main()
