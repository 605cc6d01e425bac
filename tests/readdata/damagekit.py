"""Byte-level pieces shared by the scripts that damage BAM and CRAM files
(damage_bam.py, e2e/damage_cram.py, e2e/damage_sweep.py): BGZF blocks taken
apart and made again, BAI virtual offsets moved to rewritten blocks, and CRAM
containers walked with the positions of their blocks and CRC-32 fields, so a
script can change bytes and make the checks right again.

The CRAM integers (ITF8, LTF8) come from cram/cram_walk.py, the independent
CRAM walker of the tests.
"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "cram"))
from cram_walk import itf8, ltf8  # noqa: E402,F401

# The BAI bin whose second chunk holds counts, not offsets.
BAI_META_BIN = 37450

# Inflated bytes one BGZF block takes when a stream is compressed anew.
BGZF_BLOCK_DATA = 65280


def bgzf_blocks(data):
    """(offset, size, inflated bytes) of every BGZF block."""
    out = []
    p = 0
    while p < len(data):
        if data[p:p + 4] != b"\x1f\x8b\x08\x04":
            sys.exit("not a BGZF block at %d" % p)
        xlen = struct.unpack_from("<H", data, p + 10)[0]
        bsize = None
        q = p + 12
        while q < p + 12 + xlen:
            si1, si2, slen = data[q], data[q + 1], struct.unpack_from("<H", data, q + 2)[0]
            if si1 == 66 and si2 == 67:
                bsize = struct.unpack_from("<H", data, q + 4)[0] + 1
            q += 4 + slen
        raw = zlib.decompress(data[p + 12 + xlen:p + bsize - 8], -15)
        out.append((p, bsize, raw))
        p += bsize
    return out


def bgzf_deflate(raw):
    """One BGZF block holding `raw`, deflated at level 6."""
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    body = c.compress(raw) + c.flush()
    head = struct.pack("<4BI2BH2BHH", 0x1F, 0x8B, 8, 4, 0, 0, 0xFF, 6, 66, 67, 2, 0)
    head = head[:-2] + struct.pack("<H", len(head) + len(body) + 8 - 1)
    return head + body + struct.pack("<II", zlib.crc32(raw) & 0xFFFFFFFF, len(raw))


def rebgzf(raw):
    """A whole BGZF file of `raw`, ending in the empty EOF block."""
    return b"".join(bgzf_deflate(raw[i:i + BGZF_BLOCK_DATA])
                    for i in range(0, len(raw), BGZF_BLOCK_DATA)) + bgzf_deflate(b"")


def inflated_starts(blocks):
    """Where each block of bgzf_blocks() begins in the inflated stream."""
    starts = []
    at = 0
    for b in blocks:
        starts.append(at)
        at += len(b[2])
    return starts


def rewrite_blocks(data, blocks, stream, changed):
    """The file `data` with each block whose inflated span [lo, hi) makes
    changed(lo, hi) true deflated again from `stream` (the whole inflated
    stream, patched); the other blocks are copied as they are. Returns the new
    bytes and {old block offset: new block offset}."""
    out = bytearray()
    moved = {}
    for (off, bsize, raw), lo in zip(blocks, inflated_starts(blocks)):
        moved[off] = len(out)
        hi = lo + len(raw)
        if changed(lo, hi):
            out += bgzf_deflate(bytes(stream[lo:hi]))
        else:
            out += data[off:off + bsize]
    return bytes(out), moved


def bai_moved(bai, moved):
    """The BAI `bai` with its virtual offsets moved to new block addresses
    ({old block offset: new block offset}, as rewrite_blocks returns)."""
    def shift(v):
        return moved[v >> 16] << 16 | (v & 0xFFFF)

    x = bytearray(bai)
    q = 8
    for _ in range(struct.unpack_from("<i", x, 4)[0]):
        nbin = struct.unpack_from("<i", x, q)[0]
        q += 4
        for _ in range(nbin):
            binv, nchunk = struct.unpack_from("<Ii", x, q)
            q += 8
            for c in range(nchunk):
                if not (binv == BAI_META_BIN and c == 1):
                    for o in (q, q + 8):
                        struct.pack_into("<Q", x, o, shift(struct.unpack_from("<Q", x, o)[0]))
                q += 16
        nintv = struct.unpack_from("<i", x, q)[0]
        q += 4
        for _ in range(nintv):
            v = struct.unpack_from("<Q", x, q)[0]
            if v:
                struct.pack_into("<Q", x, q, shift(v))
            q += 8
    return bytes(x)


def cram_containers(b):
    """The containers of a CRAM file, the header container first: a dict per
    container with its start, ref id, the position of its header CRC-32 (None
    before 3.0), where its blocks begin, its end, and its blocks (start, data,
    stored size, method, content type and the position of the block's CRC-32,
    None before 3.0)."""
    crc = b[4] >= 3
    p = 26
    out = []
    while p < len(b):
        start = p
        length = struct.unpack_from("<i", b, p)[0]
        p += 4
        ref_id, p = itf8(b, p)
        for _ in range(3):
            _, p = itf8(b, p)
        if b[4] >= 2:
            _, p = ltf8(b, p)  # record counter
            _, p = ltf8(b, p)  # bases
        nblk, p = itf8(b, p)
        nl, p = itf8(b, p)
        for _ in range(nl):
            _, p = itf8(b, p)
        crc_at = p if crc else None
        p += 4 if crc else 0
        blocks = []
        q = p
        for _ in range(nblk):
            bs = q
            method, ctype = b[q], b[q + 1]
            q += 2
            _, q = itf8(b, q)
            csize, q = itf8(b, q)
            _, q = itf8(b, q)
            ds = q
            q += csize
            blocks.append(dict(start=bs, data=ds, size=csize, method=method, type=ctype, crc=q if crc else None))
            q += 4 if crc else 0
        out.append(dict(start=start, ref=ref_id, crc=crc_at, data=p, end=p + length, blocks=blocks))
        p += length
    return out


def cram_fix_crcs(b, conts):
    """Makes every container header and block CRC-32 of `b` right again."""
    for c in conts:
        if c["crc"] is not None:
            struct.pack_into("<I", b, c["crc"], zlib.crc32(bytes(b[c["start"]:c["crc"]])) & 0xFFFFFFFF)
        for bl in c["blocks"]:
            if bl["crc"] is not None:
                struct.pack_into("<I", b, bl["crc"], zlib.crc32(bytes(b[bl["start"]:bl["crc"]])) & 0xFFFFFFFF)
