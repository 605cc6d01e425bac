#!/usr/bin/python3
"""Random spliced reads and an independent model of their pieces and clips.

    piece_model.py make OUT.sam [COUNT]     reads from a fixed seed
    piece_model.py expect IN.sam            the expected records

`make` writes COUNT (default 10000) reads on one contig with random CIGARs
(M, I, D, N, S, H, P, = and X; skips in a row, at the ends and between
deletions included) and two tags: xa:i and xb:i, how far (on the axis of
the unclipped span) every piece is to be narrowed at its start and end.

`expect` prints, for every read in file order and every piece of it that
holds a base (the read itself when it has no N), two lines
"NAME POS CIGAR SEQ QUAL": the piece, then the piece narrowed by xa and xb
(the piece again when nothing is cut). POS is 1-based as samtools prints.
"""
import random
import sys

import pysam

M, I, D, N, S, H, P, EQ, X = range(9)
LETTERS = "MIDNSHP=X"
REF = {M, D, N, EQ, X}
BASES = {M, I, S, EQ, X}


def cigar_text(ops):
    return "".join("%d%s" % (n, LETTERS[c]) for c, n in ops) or "*"


def leading_soft(ops):
    s = 0
    for c, n in ops:
        if c == S:
            s += n
        elif c != H:
            break
    return s


def trailing_soft(ops):
    first = 0
    while first < len(ops) and ops[first][0] in (S, H):
        first += 1
    s = 0
    for c, n in reversed(ops[first + 1:]):
        if c == S:
            s += n
        elif c != H:
            break
    return s


def ref_len(ops):
    return sum(n for c, n in ops if c in REF)


def normalize(ops):
    ops = list(ops)
    front = 0
    if len(ops) > 1 and ops[0][0] == H:
        while len(ops) > 1 and ops[1][0] in (D, N):
            front += ops.pop(1)[1]
        ops[0] = (H, ops[0][1] + front)
    if len(ops) > 1 and ops[-1][0] == H:
        back = 0
        while len(ops) > 1 and ops[-2][0] in (D, N):
            back += ops.pop(-2)[1]
        ops[-1] = (H, ops[-1][1] + back)
    return ops, front


class Rd:
    def __init__(self, name, pos, ops, seq, qual):
        self.name, self.pos, self.ops, self.seq, self.qual = name, pos, ops, seq, qual

    @property
    def end(self):
        return self.pos + ref_len(self.ops)

    def line(self):
        return "%s %d %s %s %s" % (self.name, self.pos + 1, cigar_text(self.ops), self.seq or "*",
                                   "".join(chr(q + 33) for q in self.qual) or "*")


def piece(r, first, last):
    ops = r.ops
    before = ref_len(ops[:first])
    start = r.pos + before
    pend = start + ref_len(ops[first:last])
    off = sum(n for c, n in ops[:first] if c in BASES)
    cnt = sum(n for c, n in ops[first:last] if c in BASES)
    if cnt == 0:
        return None
    new = list(ops[first:last])
    if first > 0:
        h = leading_soft(ops) + start - r.pos
        if h > 0:
            new.insert(0, (H, h))
    if last < len(ops) - 1:
        h = trailing_soft(ops) + r.end - pend
        if h > 0:
            new.append((H, h))
    new, front = normalize(new)
    return Rd(r.name, start + front, new, r.seq[off:off + cnt], r.qual[off:off + cnt])


def span(r):
    us = r.pos - leading_soft(r.ops)
    ue = r.end + trailing_soft(r.ops)
    return us, ue


def clipped(r, keep_start, keep_end):
    us, ue = span(r)
    if keep_end <= keep_start:
        return r
    from_zero = us < 0 and keep_start == 0
    if keep_end == ue and (keep_start == us or from_zero):
        return r
    sc = 0 if from_zero else keep_start - us
    ec = ue - keep_end
    length = len(r.seq)
    re_ = length - ec
    if sc < 0 or ec < 0 or sc >= re_:
        return r
    ops = r.ops
    k = 0
    lead_h = 0
    while k < len(ops) and ops[k][0] == H:
        lead_h += ops[k][1]
        k += 1
    trail_h = 0
    if len(ops) >= 2:
        j = len(ops)
        while j > k and ops[j - 1][0] == H:
            trail_h += ops[j - 1][1]
            j -= 1
    lead, trail = lead_h + sc, trail_h + ec
    out, q = [], 0
    for c, n in ops:
        if c == H:
            continue
        if c in BASES:
            lo, hi = max(q, sc), min(q + n, re_)
            if hi > lo:
                out.append((c, hi - lo))
            if c == I:
                lead -= max(0, min(q + n, sc) - q)
                trail -= max(0, q + n - max(q, re_))
            q += n
        elif sc <= q < re_:
            out.append((c, n))
        elif c in (D, N):
            if q < sc:
                lead += n
            else:
                trail += n
    if lead:
        out.insert(0, (H, lead))
    if trail:
        out.append((H, trail))
    out, _ = normalize(out)

    def clips(o):
        s = 0
        for c, n in o:
            if c in (H, S):
                s += n
            else:
                break
        return s

    start = r.pos + clips(out) - clips(ops) if sc > 0 else r.pos
    return Rd(r.name, start, out, r.seq[sc:re_], r.qual[sc:re_])


def pieces(r):
    cuts = [i for i, (c, _) in enumerate(r.ops) if c == N]
    if not cuts:
        return [r]
    out, first = [], 0
    for i in cuts + [len(r.ops)]:
        p = piece(r, first, i)
        if p is not None:
            out.append(p)
        first = i + 1
    return out


def make(path, count):
    rng = random.Random(65202)
    length = 2000000
    with open(path, "w") as f:
        f.write("@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:chr1\tLN:%d\n" % length)
        for k in range(count):
            ops = []
            if rng.random() < 0.2:
                ops.append((H, rng.randint(1, 20)))
            if rng.random() < 0.3:
                ops.append((S, rng.randint(1, 15)))
            for _ in range(rng.randint(1, 7)):
                c = rng.choice([M, M, M, M, N, N, I, D, EQ, X, P])
                n = rng.randint(1, 2000) if c == N else rng.randint(1, 40)
                ops.append((c, n))
            if rng.random() < 0.3:
                ops.append((S, rng.randint(1, 15)))
            if rng.random() < 0.2:
                ops.append((H, rng.randint(1, 20)))
            nseq = sum(n for c, n in ops if c in BASES)
            seq = "".join(rng.choice("ACGTN") for _ in range(nseq))
            qual = "".join(chr(33 + rng.randint(0, 41)) for _ in range(nseq))
            pos = rng.randint(1, 1000000)
            xa, xb = rng.randint(0, 8), rng.randint(0, 8)
            flag = rng.choice([0, 16, 99, 147, 1024])
            f.write("r%d\t%d\tchr1\t%d\t%d\t%s\t*\t0\t0\t%s\t%s\tNM:i:%d\txa:i:%d\txb:i:%d\n" % (
                k, flag, pos, rng.randint(0, 60), cigar_text(ops), seq or "*", qual or "*", rng.randint(0, 5), xa,
                xb))


def expect(path):
    out = []
    with pysam.AlignmentFile(path, check_sq=False) as f:
        for a in f:
            r = Rd(a.query_name, a.reference_start, list(a.cigartuples or []), a.query_sequence or "",
                   list(a.query_qualities or []))
            xa, xb = a.get_tag("xa"), a.get_tag("xb")
            for p in pieces(r):
                out.append(p.line())
                us, ue = span(p)
                out.append(clipped(p, max(0, us) + xa, ue - xb).line())
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 10000)
    else:
        expect(sys.argv[2])
