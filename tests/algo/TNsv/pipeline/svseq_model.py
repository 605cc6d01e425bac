#!/usr/bin/env python3
"""A text model of the structural-variant pipeline's sequence routines,
base by base on strings, for the tests of the packed routines.

  svseq_model.py revcomp          lines of bases -> their reverse complements
  svseq_model.py score            lines "n0 n1 t0 t1 d0 d1 a b c d e" -> svScore
  svseq_model.py layout           lines "orientation first second" -> per
                                  line the packed words, the words of the
                                  packed reverse complement (hex) and the
                                  k-base values at every offset and count
                                  (numpy over the bit layout)
  svseq_model.py junctions REF N SEED
                                  N junction cases cut from REF, each with
                                  the connections the model finds
  svseq_model.py stage REF N SEED MINLEN MINSUPPORT
                                  the points of N junction cases as lines
                                  "contig side clip anchor pos reads" in
                                  (contig, position) order, a line "--",
                                  then for every point its first partner in
                                  (contig name, index) order by a brute-force
                                  search: "contig index partnerContig
                                  partnerIndex" (or "none" in their place)

A junction case is one line:
  sideA clipA anchorA posA sideB clipB anchorB posB contigA contigB
followed by the seeded connection and the partial-match connection, each
"found shift posA posB count1 count2 seq1 seq2" or "none" ("-" for an empty
sequence).
"""
import random
import sys

COMP = {'A': 'T', 'C': 'G', 'G': 'C', 'T': 'A', 'N': 'N'}


def revcomp(s):
    return s.translate(str.maketrans('ACGTN', 'TGCAN'))[::-1]


def ramp(x, r):
    low, high, weight = r
    if x <= low:
        return 0.0
    if x >= high:
        return weight * (high - low)
    return weight * (x - low)


RAMPS = [(6, 40, 11 / 34), (20, 40, 0.1), (10, 20, 1.4), (0, 2, -15), (0, 10, 3.2),
         (-600, 0, 1 / 60), (-1000, -500, 0.02), (5, 10, 0.2), (0, 20, -1.5), (20, 50, 1 / 3)]


def sv_score(n0, n1, t0, t1, d0, d1, a, b, c, d, e):
    s = ramp(a, RAMPS[0]) + ramp(b, RAMPS[1]) + ramp(c, RAMPS[9]) + ramp(n0, RAMPS[3]) + ramp(n1, RAMPS[3])
    u = [ramp(float((-r) % (1 << 64)), RAMPS[5]) for r in (d0, d1)]
    v = [ramp(q // 10, RAMPS[4]) for q in (t0, t1)]
    s += min(max(u[1], v[1]), max(u[0], v[0]))
    s += ramp(d, RAMPS[7])
    s += ramp(e, RAMPS[8]) / 10
    return max(s, 0.0)


# --- bit layout (numpy) ----------------------------------------------------

def layout(line):
    import numpy as np
    parts = line.split(' ')
    orientation, texts = parts[0], parts[1:3]
    code = np.full(256, 255, dtype=np.uint8)
    for i, c in enumerate(b'ACGT'):
        code[c] = i
    codes = []
    for t in texts:
        c = code[np.frombuffer(t.encode(), dtype=np.uint8)]
        codes.append(c if orientation == 'L' else (3 - c[::-1]).astype(np.uint8))
    bases = np.concatenate(codes + [np.zeros(0, dtype=np.uint8)]).astype(np.uint64)
    n = len(bases)
    w = ((n + 3) // 4 + 7) // 8
    full = np.zeros(32 * w, dtype=np.uint64)
    full[:n] = bases

    def pack(b):
        shifts = (2 * (np.arange(32 * w, dtype=np.uint64) % np.uint64(32))).astype(np.uint64)
        return np.bitwise_or.reduce((b << shifts).reshape(w, 32), axis=1) if w else np.zeros(0, dtype=np.uint64)

    words = pack(full)
    reverse = pack((np.uint64(3) - full[::-1]).astype(np.uint64))
    values = []
    for count in range(1, 33):
        weights = (np.uint64(1) << (2 * np.arange(count, dtype=np.uint64))).astype(np.uint64)
        for offset in range(0, n - count + 1):
            values.append(int(np.sum(full[offset:offset + count] * weights, dtype=np.uint64)))
    return (' '.join('%x' % int(x) for x in words), ' '.join('%x' % int(x) for x in reverse),
            ' '.join('%x' % v for v in values))


# --- points -----------------------------------------------------------------

class Point:
    def __init__(self, side, clip, anchor, pos):
        self.side, self.clip, self.anchor, self.pos = side, clip, anchor, pos
        # Stored: clipped part first; a right-clipped point's parts each
        # reverse-complemented.
        self.stored = clip + anchor if side == 'L' else revcomp(clip) + revcomp(anchor)

    def seeds(self, k):
        """Seed offset and the three seed k-mers (first at the offset, the
        last k bases, the first k bases)."""
        off = len(self.clip) - k // 2
        s = self.stored
        return off, [s[off:off + k], s[len(s) - k:], s[:k]]

    def breakend(self):
        return self.pos - (1 if self.side == 'R' else 0)


def forward_run(s1, p1, s2, p2, most):
    n = 0
    while n < most and s1[p1 + n] == s2[p2 + n]:
        n += 1
    return n


def backward_run(s1, p1, s2, p2, most):
    n = 0
    while n < most and s1[p1 - n] == s2[p2 - n]:
        n += 1
    return n


def partial_match(s1, s2, shift, min_overlap, break1, break2, min_side):
    """None when rejected, else (start1, start2, overlap, forward, backward)."""
    l1, l2 = len(s1), len(s2)
    st1, st2 = max(shift, 0), max(-shift, 0)
    ov = min(l1 - st1, l2 - st2)
    if ov < min_overlap or st1 >= l1 or st2 >= l2:
        return None
    p1, p2 = shift + break2, break2
    reach = min(l1 - p1, l2 - break2)
    if p1 <= 0:
        p1, p2, reach = 0, -shift, min(l1, l2 + shift)
    fw = forward_run(s1, p1, s2, p2, reach)
    if reach > 0 and fw < reach and (fw < min_side or break2 < min_side + st2 or break2 + min_side > st2 + ov):
        return None
    if p1 - 1 >= l1:
        bw = 1 + backward_run(s1, l1 - 1, s2, p2 - 1 + l1 - p1, p2 + l1 - p1 - st2)
    else:
        bw = 1 + backward_run(s1, p1 - 1, s2, p2 - 1, break2 - st2)
    if bw - 1 + fw == ov:
        return st1, st2, ov, max(ov + st1, break1) - break1, (break1 - st1 if break1 >= st1 else 0)
    if break2 < min_side + st2 or break2 + min_side > st2 + ov or fw < min_side or bw <= min_side \
            or bw + fw < min_overlap:
        return None
    return st1, st2, ov, fw, bw


def unpack_range(max_len, s1, start, base, extent, rev1, rev2):
    avail = start + extent - base
    if max_len <= 0 or avail <= 0:
        return '', ''
    t = s1[base:base + min(max_len, avail)]
    return (revcomp(t) if rev1 else t), (revcomp(t) if rev2 else t)


def within(a, b, lo, hi):
    d = abs(a.pos - b.pos)
    return lo < d <= hi


def connect_by_seed(a, b, same_contig, min_dist, max_dist, min_len, min_side, k):
    if same_contig and not within(a, b, min_dist, max_dist):
        return None
    s1, s2 = revcomp(a.stored), b.stored
    l1, l2 = len(s1), len(s2)
    min_total = max(min_len, len(b.clip))
    off, seeds = b.seeds(k)
    if l2 < min_total:
        return None
    places = [x for x in range(l1 - k, -1, -1) if s1[x:x + k] == seeds[0]]
    break1 = len(a.anchor)
    for x in places:
        shift = k // 2 + x - break1
        limit = min(l1, l2 + x - off)
        fw = forward_run(s1, x + k, s2, off + k, limit - (x + k)) + k - k // 2
        if fw < min_side:
            continue
        down = backward_run(s1, x - 1, s2, off - 1, min(off, x))
        bw = down + k // 2
        if bw < min_side or bw + fw < min_total:
            continue
        pos_a = a.breakend()
        if shift < 0:
            if a.side != 'R':
                pos_a -= shift
            else:
                if pos_a + shift <= 0:
                    moved = shift + fw - min_side
                    if moved < 0 and pos_a + moved <= 0:
                        continue
                    bw += fw - min_side
                    fw = min_side
                    shift = moved
                pos_a += shift
        q1, q2 = unpack_range(shift, s1, x - down, break1, bw + fw, a.side == 'L', b.side == 'R')
        return shift, pos_a, b.breakend(), bw, fw, q1, q2
    return None


def try_connect(a, b, same_contig, min_dist, max_dist, min_len, min_side, shifts, k):
    if same_contig and not within(a, b, min_dist, max_dist):
        return None
    s1, s2 = revcomp(a.stored), b.stored
    if len(s2) < min_len:
        return None
    kmers = {s1[i:i + k] for i in range(len(s1) - k + 1)}
    off, seeds = b.seeds(k)
    shift_pos = len(a.anchor) - len(b.clip)
    shared = any(s in kmers for s in seeds)
    if not shared and shift_pos < 0 and len(s2) >= k - shift_pos:
        shared = s2[-shift_pos:-shift_pos + k] in kmers
    if not shared:
        q = len(s1) - shift_pos + 1
        shared = k <= q < len(s2) and s2[q - k:q] in kmers
    if not shared:
        return None
    min_overlap = max(min_len, len(a.clip), len(b.clip))
    for i in list(range(0, -shifts - 1, -1)) + list(range(1, shifts + 1)):
        m = partial_match(s1, s2, shift_pos + i, min_overlap, len(a.anchor), len(b.clip), min_side)
        if m is None:
            continue
        st1, st2, ov, fw, bw = m
        pos_a = a.breakend()
        q1, q2 = unpack_range(i, s1, st1, len(a.anchor), ov, a.side == 'L', b.side == 'R')
        if i < 0:
            pos_a += i if a.side == 'R' else -i
        return i, pos_a, b.breakend(), fw, bw, q1, q2
    return None


# --- junction cases ---------------------------------------------------------

def read_fasta(path):
    seqs, name = {}, None
    for line in open(path):
        line = line.strip()
        if line.startswith('>'):
            name = line[1:].split()[0]
            seqs[name] = []
        elif name:
            seqs[name].append(line.upper())
    return {n: ''.join(v) for n, v in seqs.items()}


def mutate(rng, s, rate):
    return ''.join(rng.choice('ACGT'.replace(c, '')) if rng.random() < rate else c for c in s)


def junction_case(rng, ref, names):
    """Two reads across one junction (or unrelated), as points of the sides
    the sequences call for."""
    ca, cb = rng.choice(names), rng.choice(names)
    pa = rng.randrange(1000, len(ref[ca]) - 1000)
    pb = rng.randrange(1000, len(ref[cb]) - 1000) if ca != cb or rng.random() < 0.3 else pa + rng.randrange(-900, 900)
    left = ref[ca][pa - 300:pa]
    right = ref[cb][pb:pb + 300]
    if rng.random() < 0.2:
        right = revcomp(right)
    ins = ''.join(rng.choice('ACGT') for _ in range(rng.choice([0, 0, 0, 1, 2, 3, 5])))
    j = left + ins + right
    cut = len(left)

    def read(text, at, side):
        """A read of `text` across position `at` split into (clip, anchor)
        text for a point of `side`; the inserted bases go to either part."""
        n_left = rng.randrange(8, 100)
        n_right = rng.randrange(8, 100)
        where = at + (len(ins) if rng.random() < 0.5 else 0)
        seg_l, seg_r = text[where - n_left:where], text[where:where + n_right]
        if rng.random() < 0.15:
            seg_l, seg_r = mutate(rng, seg_l, 0.03), mutate(rng, seg_r, 0.03)
        # 'L': clip | anchor in read order; 'R': anchor | clip.
        return (seg_l, seg_r) if side == 'L' else (seg_r, seg_l)

    kind = rng.randrange(5)
    sides = [('R', 'L'), ('L', 'R'), ('R', 'R'), ('L', 'L'), (rng.choice('LR'), rng.choice('LR'))][kind]
    # Read A and read B cut so that revcomp(stored A) meets stored B.
    text_a = j if sides[0] == 'R' else revcomp(j)
    at_a = cut if sides[0] == 'R' else len(j) - cut - len(ins)
    text_b = j if sides[1] == 'L' else revcomp(j)
    at_b = cut if sides[1] == 'L' else len(j) - cut - len(ins)
    clip_a, anchor_a = read(text_a, at_a, sides[0])
    clip_b, anchor_b = read(text_b, at_b, sides[1])
    if kind == 4:  # unrelated second read
        o = rng.randrange(1000, len(ref[cb]) - 1000)
        clip_b, anchor_b = ref[cb][o:o + len(clip_b)], ref[cb][o + len(clip_b):o + len(clip_b) + len(anchor_b)]
    # Now and then a breakend at the contig's start, where a negative shift
    # cannot move a right-clipped point's position.
    a = Point(sides[0], clip_a, anchor_a, pa + 1 if rng.random() < 0.9 else rng.randrange(1, 6))
    b = Point(sides[1], clip_b, anchor_b, max(pb + 1, 1))
    return a, b, names.index(ca), names.index(cb)


def fmt(r):
    if r is None:
        return 'none'
    return 'found %d %d %d %d %d %s %s' % (r[0], r[1], r[2], r[3], r[4], r[5] or '-', r[6] or '-')


def junctions(ref_path, n, seed):
    rng = random.Random(seed)
    ref = read_fasta(ref_path)
    names = list(ref)
    k, min_len, min_side, shifts = 16, 20, 10, 60
    for _ in range(n):
        a, b, ca, cb = junction_case(rng, ref, names)
        same = ca == cb
        # The breakend stage asks for at least A's clip length as well.
        seeded = connect_by_seed(a, b, same, 50, 2147483647, max(min_len, len(a.clip)), min_side, k)
        paired = try_connect(a, b, same, 50, 2147483647, min_len, min_side, shifts, k)
        print(a.side, a.clip, a.anchor, a.pos, b.side, b.clip, b.anchor, b.pos, ca, cb, fmt(seeded), fmt(paired))


def stage(ref_path, n, seed, min_len, min_support):
    """The breakend stage over every pair, points seeded as the driver does:
    k = min(MINLEN, 20) rounded up to a multiple of 4; a point is skipped
    when it is shorter than MINLEN, its clip is at most 9 bases, its anchor
    below 10 or its clip below k / 2, or it has at most MINSUPPORT reads."""
    rng = random.Random(seed)
    ref = read_fasta(ref_path)
    names = list(ref)
    by_contig = {}
    for _ in range(n):
        a, b, ca, cb = junction_case(rng, ref, names)
        for p, c in ((a, ca), (b, cb)):
            p.reads = rng.randrange(1, 12)
            by_contig.setdefault(names[c], []).append(p)
    k = min(min_len, 20)
    k += (4 - k % 4) % 4
    order = sorted(by_contig)
    for c in order:
        by_contig[c].sort(key=lambda p: p.pos)
        for p in by_contig[c]:
            skip = min_len > len(p.clip) + len(p.anchor) or len(p.clip) <= 9
            skip = skip or len(p.anchor) < 10 or len(p.clip) < k // 2 or p.reads <= min_support
            p.skip = skip
            print(c, p.side, p.clip, p.anchor, p.pos, p.reads)
    print('--')
    for ci, c in enumerate(order):
        for i, p in enumerate(by_contig[c]):
            if p.skip:
                continue
            found = 'none'
            m = max(len(p.clip), min_len)
            for d in order[ci:]:
                for j, q in enumerate(by_contig[d]):
                    if (d == c and j <= i) or q.skip:
                        continue
                    if connect_by_seed(p, q, d == c, 50, 2147483647, m, 10, k):
                        found = '%s %d' % (d, j)
                        break
                if found != 'none':
                    break
            print(c, i, found)


def main():
    cmd = sys.argv[1]
    if cmd == 'revcomp':
        for line in sys.stdin:
            print(revcomp(line.strip()))
    elif cmd == 'score':
        for line in sys.stdin:
            f = line.split()
            ints = [int(x) for x in f[:6]]
            print('%.12f' % sv_score(*ints, *[float(x) for x in f[6:]]))
    elif cmd == 'layout':
        for line in sys.stdin:
            for out in layout(line.rstrip('\n')):
                print(out if out else '-')
    elif cmd == 'junctions':
        junctions(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    elif cmd == 'stage':
        stage(sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6]))


if __name__ == '__main__':
    main()
