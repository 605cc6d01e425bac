#!/usr/bin/python3
"""Damages a CRAM file the way a bad disk or an attacker would, keeping its
size (so its .crai still fits):

    damage_cram.py IN.cram OUT.cram gzip-check

gzip-check  flips a bit of the gzip check value (CRC-32 in the member's
            trailer) of the first gzip block of the first data container;
            every byte still inflates, only the check fails. In a CRAM 3
            file the block's own CRC-32 is made right again, so only the
            gzip check can find the damage.
"""
import struct
import sys
import zlib


def itf8(b, p):
    c = b[p]
    if c < 0x80:
        return c, p + 1
    if c < 0xC0:
        return ((c & 0x3F) << 8) | b[p + 1], p + 2
    if c < 0xE0:
        return ((c & 0x1F) << 16) | (b[p + 1] << 8) | b[p + 2], p + 3
    if c < 0xF0:
        return ((c & 0x0F) << 24) | (b[p + 1] << 16) | (b[p + 2] << 8) | b[p + 3], p + 4
    return ((c & 0x0F) << 28) | (b[p + 1] << 20) | (b[p + 2] << 12) | (b[p + 3] << 4) | (b[p + 4] & 0x0F), p + 5


def ltf8(b, p):
    c = b[p]
    n = 0
    while n < 8 and c & (0x80 >> n):
        n += 1
    return 0, p + 1 + n


def main():
    src, dst, what = sys.argv[1:4]
    if what != "gzip-check":
        sys.exit("unknown damage " + what)
    b = bytearray(open(src, "rb").read())
    major = b[4]
    p = 26
    container = 0
    while p < len(b):
        length = struct.unpack_from("<i", b, p)[0]
        q = p + 4
        for _ in range(4):
            _, q = itf8(b, q)
        if major >= 3:
            _, q = ltf8(b, q)
        else:
            _, q = itf8(b, q)
        _, q = ltf8(b, q)
        nblocks, q = itf8(b, q)
        nlandmarks, q = itf8(b, q)
        for _ in range(nlandmarks):
            _, q = itf8(b, q)
        q += 4 if major >= 3 else 0
        end = q + length
        if container > 0:
            for _ in range(nblocks):
                start = q
                method, ctype = b[q], b[q + 1]
                q += 2
                _, q = itf8(b, q)
                size, q = itf8(b, q)
                _, q = itf8(b, q)
                data = q
                q += size
                if method == 1 and ctype == 4 and size > 8:
                    b[data + size - 8] ^= 0x01
                    if major >= 3:
                        struct.pack_into("<I", b, q, zlib.crc32(bytes(b[start:q])) & 0xFFFFFFFF)
                    open(dst, "wb").write(bytes(b))
                    return
                q += 4 if major >= 3 else 0
        container += 1
        p = end
    sys.exit("no gzip block in " + src)


main()
