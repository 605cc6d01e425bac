#!/usr/bin/python3
"""Peer views of alignment records through pysam, for the read-data tests.

  dump BAM                 one line per record: fixed fields and the data
                           sections as hex, the auxiliary bytes rebuilt from
                           pysam's typed tags
  raw BAM                  one line per record: its bytes in the BAM file
                           after the block size, as hex
  random N SEED SAM MODEL  N random mapped reads as SAM text, and per read its
                           end, query and reference lengths and, for random
                           windows, the read offsets and aligned items a
                           window covers, modelled on pysam's aligned pairs
"""
import gzip
import random
import struct
import sys

import pysam

LETTERS = "=ACMGRSVTWYHKDBN"
SUBTYPE = {"b": "c", "B": "C", "h": "s", "H": "S", "i": "i", "I": "I", "l": "i", "L": "I",
           "f": "f"}
PACK = {"c": "<b", "C": "<B", "s": "<h", "S": "<H", "i": "<i", "I": "<I", "f": "<f", "d": "<d"}


def pack_value(t, v):
    if t == "I":
        v &= 0xFFFFFFFF
    return struct.pack(PACK[t], v)


def aux_bytes(seg):
    out = bytearray()
    for tag, val, t in seg.get_tags(with_value_type=True):
        out += tag.encode()
        if t == "B":
            sub = SUBTYPE[val.typecode]
            out += b"B" + sub.encode() + struct.pack("<I", len(val))
            for x in val:
                out += pack_value(sub, x)
        elif t in "ZH":
            out += t.encode() + val.encode() + b"\0"
        elif t == "A":
            out += b"A" + val.encode()
        else:
            out += t.encode() + pack_value(t, val)
    return bytes(out)


def packed_bases(seq):
    out = bytearray((len(seq) + 1) // 2)
    for i, c in enumerate(seq):
        out[i >> 1] |= LETTERS.index(c) << (4 if i % 2 == 0 else 0)
    return bytes(out)


def dump(path):
    with pysam.AlignmentFile(path, "rb", check_sq=False) as f:
        for s in f:
            cig = s.cigartuples or []
            seq = s.query_sequence or ""
            quals = s.query_qualities
            qual_bytes = bytes(quals) if quals is not None else b"\xff" * len(seq)
            cig_bytes = b"".join(struct.pack("<I", n << 4 | op) for op, n in cig)
            print(s.query_name, s.flag, s.reference_id, s.reference_start, s.bin,
                  s.mapping_quality, s.next_reference_id, s.next_reference_start,
                  s.template_length, len(cig), cig_bytes.hex() or "-", len(seq),
                  packed_bases(seq).hex() or "-", qual_bytes.hex() or "-",
                  aux_bytes(s).hex() or "-", seq or "*")


def raw(path):
    with open(path, "rb") as f:
        data = gzip.decompress(f.read())
    assert data[:4] == b"BAM\1"
    (l_text,) = struct.unpack_from("<i", data, 4)
    at = 8 + l_text
    (n_ref,) = struct.unpack_from("<i", data, at)
    at += 4
    for _ in range(n_ref):
        (l_name,) = struct.unpack_from("<i", data, at)
        at += 8 + l_name
    while at < len(data):
        (size,) = struct.unpack_from("<i", data, at)
        print(data[at + 4:at + 4 + size].hex())
        at += 4 + size


def random_cigar(rng):
    ops = []
    if rng.random() < 0.2:
        ops.append((5, rng.randint(1, 5)))
    if rng.random() < 0.3:
        ops.append((4, rng.randint(1, 8)))
    ops.append((rng.choice([0, 7, 8]), rng.randint(1, 30)))
    for _ in range(rng.randint(0, 4)):
        ops.append((rng.choice([1, 2, 3, 2, 1]), rng.randint(1, 6 if rng.random() < 0.9 else 200)))
        ops.append((rng.choice([0, 0, 7, 8]), rng.randint(1, 30)))
    if rng.random() < 0.3:
        ops.append((4, rng.randint(1, 8)))
    if rng.random() < 0.2:
        ops.append((5, rng.randint(1, 5)))
    return ops


def model_window(seg, start, end):
    """getAlignment offsets and the aligned items of a window, or None."""
    pos, rend = seg.reference_start, seg.reference_end
    if pos >= end or start >= rend:
        return None
    pairs = seg.get_aligned_pairs()
    qbeg = min(q for q, r in pairs if q is not None and r is not None and r >= start)
    wend = min(end, rend)
    last = max(k for k, (q, r) in enumerate(pairs) if q is not None and r is not None and r < wend)
    qend = pairs[last][0] + 1
    for q, r in pairs[last + 1:]:
        if r is not None:
            break
        qend = q + 1
    ws, we = max(start, pos), wend
    items = []
    cur = pos
    for q, r in pairs:
        if q is not None and r is not None:
            if ws <= r < we:
                items.append("M%d:%d" % (q, r))
            cur = r + 1
        elif r is not None:
            if ws <= r < we:
                items.append("D%d" % r)
            cur = r + 1
        elif ws <= cur <= we:
            items.append("I%d:%d" % (q, cur))
    return qbeg, qend, sorted(items)


def make_random(n, seed, sam_path, model_path):
    rng = random.Random(seed)
    header = pysam.AlignmentHeader.from_dict(
        {"HD": {"VN": "1.6"}, "SQ": [{"SN": "chr1", "LN": 10000000}]})
    with open(sam_path, "w") as sam, open(model_path, "w") as model:
        sam.write(str(header))
        for i in range(n):
            s = pysam.AlignedSegment(header)
            s.query_name = "q%d" % i
            s.reference_id = 0
            s.reference_start = rng.randint(0, 5000000)
            s.mapping_quality = rng.randint(0, 60)
            s.flag = rng.choice([0, 16])
            cig = random_cigar(rng)
            qlen = sum(n for op, n in cig if op in (0, 1, 4, 7, 8))
            s.query_sequence = "".join(rng.choice("ACGTN") for _ in range(qlen))
            s.query_qualities = [rng.randint(0, 41) for _ in range(qlen)]
            s.cigartuples = cig
            sam.write(s.to_string() + "\n")
            model.write("R %s %d %d %d\n" % (s.query_name, s.reference_end,
                                             s.infer_query_length(), s.reference_length))
            pos, rend = s.reference_start, s.reference_end
            for _ in range(3):
                a = rng.randint(pos - 20, rend + 20)
                b = a + rng.randint(1, 60)
                a = max(a, 0)
                m = model_window(s, a, b)
                if m is None:
                    model.write("W %d %d F\n" % (a, b))
                else:
                    model.write("W %d %d %d %d %s\n" % (a, b, m[0], m[1], ",".join(m[2]) or "-"))


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        dump(sys.argv[2])
    elif sys.argv[1] == "raw":
        raw(sys.argv[2])
    elif sys.argv[1] == "random":
        make_random(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5])
    else:
        sys.exit("unknown mode " + sys.argv[1])
