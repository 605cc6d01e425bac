#!/usr/bin/python3
"""Walks a CRAM file (1.x, 2.x, 3.x) by the published layout, independently
of our reader, so tests can take blocks and headers out of peer files.

  cram_walk.py blocks CRAM OUTDIR [raw]   writes each block's stored bytes
      to OUTDIR/NNNNNN.blk (with "raw", its decoded bytes to NNNNNN.blk.raw
      too) and prints one tab-separated line per block:
      file, container, block, method, content_type, content_id,
      comp_size, raw_size, data_offset, crc_ok (3.x; '-' before)
  cram_walk.py containers CRAM      one line per container: offset,
      header_size, length, ref_id, start, span, records, blocks,
      landmarks (comma-joined)
  cram_walk.py series CRAM          the data-series map of each
      compression header: container, key, codec id, params (hex)
  cram_walk.py headers CRAM         (2.x/3.x) per container a line
      "C container pres KEY=HEX,... tags KEY:HEX,..." with the preservation
      map and the tag map (key as its three letters, encoding bytes), and
      per slice a line "S container ref start span records counter md5
      content_ids embedded_ref"
  cram_walk.py dump CRAM KEY OUT    the raw contents of the external
      blocks of data series KEY (EXTERNAL or BYTE_ARRAY_STOP codec), one
      record per slice: 4-byte little-endian length, then the bytes
"""
import bz2
import lzma
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import rans_model  # noqa: E402


def itf8(buf, pos):
    b = buf[pos]
    if b < 0x80:
        return b, pos + 1
    if b < 0xC0:
        return ((b & 0x3F) << 8) | buf[pos + 1], pos + 2
    if b < 0xE0:
        return ((b & 0x1F) << 16) | buf[pos + 1] << 8 | buf[pos + 2], pos + 3
    if b < 0xF0:
        return ((b & 0x0F) << 24) | buf[pos + 1] << 16 | buf[pos + 2] << 8 | buf[pos + 3], pos + 4
    v = ((b & 0x0F) << 28) | buf[pos + 1] << 20 | buf[pos + 2] << 12 | buf[pos + 3] << 4 | (buf[pos + 4] & 0x0F)
    if v >= 1 << 31:
        v -= 1 << 32
    return v, pos + 5


def ltf8(buf, pos):
    b = buf[pos]
    n = 0
    while n < 8 and b & (0x80 >> n):
        n += 1
    if n == 8:
        v = int.from_bytes(buf[pos + 1:pos + 9], "big")
        if v >= 1 << 63:
            v -= 1 << 64
        return v, pos + 9
    v = b & (0xFF >> (n + 1)) if n < 7 else 0
    for i in range(n):
        v = v << 8 | buf[pos + 1 + i]
    return v, pos + 1 + n


class Cram:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        if self.data[:4] != b"CRAM":
            raise ValueError("%s: not a CRAM file" % path)
        self.major = self.data[4]
        self.minor = self.data[5]

    def container(self, pos):
        d = self.data
        start = pos
        if self.major >= 2:
            length = struct.unpack_from("<i", d, pos)[0]
            pos += 4
        else:
            length, pos = itf8(d, pos)
        ref, pos = itf8(d, pos)
        rstart, pos = itf8(d, pos)
        span, pos = itf8(d, pos)
        nrec, pos = itf8(d, pos)
        if self.major >= 2:
            _, pos = ltf8(d, pos)   # record counter
            _, pos = ltf8(d, pos)   # bases
        nblocks, pos = itf8(d, pos)
        nland, pos = itf8(d, pos)
        land = []
        for _ in range(nland):
            v, pos = itf8(d, pos)
            land.append(v)
        if self.major >= 3:
            crc = struct.unpack_from("<I", d, pos)[0]
            if zlib.crc32(d[start:pos]) != crc:
                raise ValueError("container header CRC mismatch at %d" % start)
            pos += 4
        return dict(offset=start, header_size=pos - start, length=length, ref=ref, start=rstart,
                    span=span, records=nrec, blocks=nblocks, landmarks=land, body=pos)

    def block(self, pos):
        d = self.data
        start = pos
        method = d[pos]
        ctype = d[pos + 1]
        pos += 2
        cid, pos = itf8(d, pos)
        comp, pos = itf8(d, pos)
        raw, pos = itf8(d, pos)
        head_end = pos
        size = comp if method else raw
        payload = d[pos:pos + size]
        pos += size
        crc_ok = "-"
        if self.major >= 3:
            crc = struct.unpack_from("<I", d, pos)[0]
            crc_ok = "1" if zlib.crc32(d[start:head_end] + payload) == crc else "0"
            pos += 4
        return dict(method=method, ctype=ctype, cid=cid, comp=comp, raw=raw, data_offset=head_end,
                    payload=payload, crc_ok=crc_ok, end=pos)

    def walk(self):
        """Yields (container dict, [block dicts]) for every container,
        the SAM header container first, the EOF container last. A 1.x
        file stores its SAM header as a 4-byte length and the text, and
        has no EOF container: the header comes as a container of no
        blocks."""
        pos = 26
        if self.major < 2:
            text = struct.unpack_from("<i", self.data, pos)[0]
            yield dict(offset=pos, header_size=4, length=text, ref=0, start=0, span=0, records=0, blocks=0,
                       landmarks=[], body=pos + 4), []
            pos += 4 + text
        while pos < len(self.data):
            c = self.container(pos)
            blocks = []
            bpos = c["body"]
            end = c["body"] + c["length"]
            if c["offset"] == 26 and self.major == 2:
                # The header container's blocks end before its padding.
                nblocks = c["blocks"]
            else:
                nblocks = c["blocks"]
            for _ in range(nblocks):
                if bpos >= end:
                    break
                b = self.block(bpos)
                blocks.append(b)
                bpos = b["end"]
            yield c, blocks
            pos = end


def raw_payload(block):
    m, p = block["method"], block["payload"]
    if m == 0:
        return p
    if m == 1:
        return zlib.decompress(p, 47)
    if m == 2:
        return bz2.decompress(p)
    if m == 3:
        return lzma.decompress(p)
    if m == 4:
        return rans_model.decode(p)
    raise ValueError("unknown method %d" % m)


def data_series(block, major):
    """The data-series map of a compression header: {key: (codec, params)}."""
    d = raw_payload(block)
    pos = 0
    size, pos = itf8(d, pos)
    pos += size                       # preservation map
    size, pos = itf8(d, pos)
    end = pos + size
    count, pos = itf8(d, pos)
    out = {}
    for _ in range(count):
        key = d[pos:pos + 2].decode()
        pos += 2
        codec, pos = itf8(d, pos)
        plen, pos = itf8(d, pos)
        out[key] = (codec, bytes(d[pos:pos + plen]))
        pos += plen
    assert pos == end, "data-series map size"
    return out


def headers(cram):
    for ci, (c, blocks) in enumerate(cram.walk()):
        if ci == 0 or not blocks or blocks[0]["ctype"] != 1 or c["records"] == 0:
            continue
        d = raw_payload(blocks[0])
        pos = 0
        _, pos = itf8(d, pos)
        n, pos = itf8(d, pos)
        pres = []
        for _ in range(n):
            key = d[pos:pos + 2].decode()
            pos += 2
            if key == "SM":
                val = d[pos:pos + 5]
                pos += 5
            elif key == "TD":
                size, pos = itf8(d, pos)
                val = d[pos:pos + size]
                pos += size
            else:
                val = d[pos:pos + 1]
                pos += 1
            pres.append("%s=%s" % (key, bytes(val).hex()))
        size, pos = itf8(d, pos)
        pos += size
        _, pos = itf8(d, pos)
        n, pos = itf8(d, pos)
        tags = []
        for _ in range(n):
            key, kpos = itf8(d, pos)
            codec, p2 = itf8(d, kpos)
            plen, p3 = itf8(d, p2)
            enc = d[kpos:p3 + plen]
            pos = p3 + plen
            name = "".join(chr((key >> s) & 0xff) for s in (16, 8, 0))
            tags.append("%s:%s" % (name, bytes(enc).hex()))
        print("C\t%d\t%s\t%s" % (ci, ",".join(pres), ",".join(sorted(tags))))
        for b in blocks[1:]:
            if b["ctype"] != 2:
                continue
            h = raw_payload(b)
            q = 0
            ref, q = itf8(h, q)
            start, q = itf8(h, q)
            span, q = itf8(h, q)
            nrec, q = itf8(h, q)
            if cram.major >= 3:
                counter, q = ltf8(h, q)
            else:
                counter, q = itf8(h, q)
            _, q = itf8(h, q)
            nids, q = itf8(h, q)
            ids = []
            for _ in range(nids):
                v, q = itf8(h, q)
                ids.append(v)
            emb, q = itf8(h, q)
            md5 = bytes(h[q:q + 16]).hex()
            print("S\t%d\t%d\t%d\t%d\t%d\t%d\t%s\t%s\t%d" % (ci, ref, start, span, nrec, counter, md5,
                                                            ",".join(map(str, ids)), emb))


def main(argv):
    cmd, path = argv[1], argv[2]
    cram = Cram(path)
    if cmd == "blocks":
        outdir = argv[3]
        n = 0
        for ci, (c, blocks) in enumerate(cram.walk()):
            for bi, b in enumerate(blocks):
                name = os.path.join(outdir, "%06d.blk" % n)
                with open(name, "wb") as f:
                    f.write(b["payload"])
                if len(argv) > 4 and argv[4] == "raw":
                    with open(name + ".raw", "wb") as f:
                        f.write(raw_payload(b) if b["raw"] else b"")
                print("\t".join(map(str, (name, ci, bi, b["method"], b["ctype"], b["cid"], b["comp"], b["raw"],
                                          b["data_offset"], b["crc_ok"]))))
                n += 1
    elif cmd == "containers":
        for c, _ in cram.walk():
            print("\t".join(map(str, (c["offset"], c["header_size"], c["length"], c["ref"], c["start"], c["span"],
                                      c["records"], c["blocks"], ",".join(map(str, c["landmarks"]))))))
    elif cmd == "series":
        for ci, (c, blocks) in enumerate(cram.walk()):
            if ci == 0 or not blocks or blocks[0]["ctype"] != 1:
                continue
            for key, (codec, params) in sorted(data_series(blocks[0], cram.major).items()):
                print("%d\t%s\t%d\t%s" % (ci, key, codec, params.hex()))
    elif cmd == "headers":
        headers(cram)
    elif cmd == "dump":
        key, out = argv[3], argv[4]
        with open(out, "wb") as f:
            cid = None
            for ci, (c, blocks) in enumerate(cram.walk()):
                if ci == 0 or not blocks:
                    continue
                if blocks[0]["ctype"] == 1:
                    series = data_series(blocks[0], cram.major)
                    if key not in series:
                        continue  # the EOF container's empty header
                    codec, params = series[key]
                    if codec == 1:
                        cid, _ = itf8(params, 0)
                    elif codec == 5:
                        cid, _ = itf8(params, 1)
                    else:
                        raise ValueError("%s is not in an external block (codec %d)" % (key, codec))
                for b in blocks:
                    if b["ctype"] == 4 and b["cid"] == cid:
                        raw = raw_payload(b)
                        f.write(struct.pack("<I", len(raw)) + raw)
    else:
        print(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
