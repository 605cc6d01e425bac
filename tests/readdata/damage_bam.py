#!/usr/bin/python3
"""Damages one record of a BAM the way a bad disk or an attacker would, and
keeps the input's index (its offsets moved to the recompressed blocks), so
the reader meets the damage through the index as it would in the field.

    damage_bam.py IN.bam OUT.bam DAMAGE [RECORD]

RECORD is the 0-based number of the record to damage, or its read name
(default: the middle mapped record of the first contig). The BGZF blocks that hold the record are
inflated, patched and deflated again at level 6; every other block is copied
as it is. OUT.bam.bai is IN.bam.bai with its virtual offsets moved to the
new block addresses. Prints the damaged record's name.

DAMAGE is one of:
  tid=N        reference id set to N (99, -2, ...)
  mtid=N       mate reference id set to N
  pos=past     position 10 past its contig's end
  mpos=past    mate position 10 past its contig's end
  pos=back     position before the previous record's (out of order)
  name=empty   read-name length 0
  name=nonul   the read name's terminating NUL replaced by 'X'
  cigar=op     the first CIGAR operation's code set to 12
  aux=type     the first auxiliary field's type letter set to 'q'
  aux=nonul    the last auxiliary text field's NUL replaced by 'X'
  aux=array    the first auxiliary field made a B array claiming 2^30 items
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from damagekit import bai_moved, bgzf_blocks, rewrite_blocks  # noqa: E402


def main():
    src, dst, damage = sys.argv[1], sys.argv[2], sys.argv[3]
    wanted = sys.argv[4] if len(sys.argv) > 4 else None
    data = open(src, "rb").read()
    bl = bgzf_blocks(data)
    stream = bytearray(b"".join(b[2] for b in bl))

    # Header: contig lengths.
    assert stream[:4] == b"BAM\x01"
    ltext = struct.unpack_from("<i", stream, 4)[0]
    p = 8 + ltext
    nref = struct.unpack_from("<i", stream, p)[0]
    p += 4
    lengths = []
    for _ in range(nref):
        lname = struct.unpack_from("<i", stream, p)[0]
        lengths.append(struct.unpack_from("<i", stream, p + 4 + lname)[0])
        p += 8 + lname

    # Records: (offset, tid, name).
    records = []
    while p < len(stream):
        size = struct.unpack_from("<i", stream, p)[0]
        lname = stream[p + 12]
        records.append((p, struct.unpack_from("<i", stream, p + 4)[0], bytes(stream[p + 36:p + 35 + lname]).decode()))
        p += 4 + size
    if wanted is None:
        first = [k for k, r in enumerate(records) if r[1] == 0]
        wanted = first[len(first) // 2]
    elif wanted.isdigit():
        wanted = int(wanted)
    else:
        wanted = [k for k, r in enumerate(records) if r[2] == wanted][0]
    at = records[wanted][0]
    size, tid, pos, lname, mapq, binv, ncig, flag, lseq, mtid, mpos = struct.unpack_from("<iiiBBHHHiii", stream, at)
    name_at = at + 36
    name = bytes(stream[name_at:name_at + lname - 1]).decode()
    cig_at = name_at + lname
    aux_at = cig_at + 4 * ncig + (lseq + 1) // 2 + lseq
    end = at + 4 + size

    what, _, value = damage.partition("=")
    if what in ("tid", "mtid"):
        struct.pack_into("<i", stream, at + (4 if what == "tid" else 24), int(value))
    elif what == "pos" and value == "past":
        struct.pack_into("<i", stream, at + 8, lengths[tid] + 10)
    elif what == "mpos" and value == "past":
        struct.pack_into("<i", stream, at + 28, lengths[mtid] + 10)
    elif what == "pos" and value == "back":
        prev = struct.unpack_from("<i", stream, records[wanted - 1][0] + 8)[0]
        assert prev > 0 and records[wanted - 1][1] == tid
        struct.pack_into("<i", stream, at + 8, prev - 1)
    elif what == "name" and value == "empty":
        stream[at + 12] = 0
    elif what == "name" and value == "nonul":
        stream[name_at + lname - 1] = ord("X")
    elif what == "cigar":
        word = struct.unpack_from("<I", stream, cig_at)[0]
        struct.pack_into("<I", stream, cig_at, (word & ~0xF) | 12)
    elif what == "aux" and value == "type":
        stream[aux_at + 2] = ord("q")
    elif what == "aux" and value == "nonul":
        q, last = aux_at, None
        while q < end:
            t = chr(stream[q + 2])
            if t in "ZH":
                z = stream.index(0, q + 3)
                last, q = z, z + 1
            else:
                q += 3 + {"A": 1, "c": 1, "C": 1, "s": 2, "S": 2, "i": 4, "I": 4, "f": 4}[t]
        assert last == end - 1, "the last auxiliary field is no text"
        stream[last] = ord("X")
    elif what == "aux" and value == "array":
        assert end - aux_at >= 8, "too little auxiliary data"
        stream[aux_at + 2] = ord("B")
        stream[aux_at + 3] = ord("i")
        struct.pack_into("<I", stream, aux_at + 4, 1 << 30)
    else:
        sys.exit("unknown damage " + damage)

    # Blocks overlapping the record are deflated again; the rest are copied.
    out, moved = rewrite_blocks(data, bl, stream, lambda lo, hi: lo < end and at < hi)
    open(dst, "wb").write(out)
    open(dst + ".bai", "wb").write(bai_moved(open(src + ".bai", "rb").read(), moved))
    print(name)


if __name__ == "__main__":
    main()
