#!/usr/bin/python3
"""ITF8 and LTF8 written from the published CRAM layout, to check ours.

  varint_model.py IN OUT   IN holds one value per line, "i V" (ITF8 of the
                           32-bit value V) or "l V" (LTF8 of the 64-bit V);
                           OUT gets the encodings, one hex line each.
"""
import sys


def itf8(v):
    v &= 0xFFFFFFFF
    if v < 0x80:
        return bytes((v,))
    if v < 0x4000:
        return bytes((0x80 | v >> 8, v & 0xFF))
    if v < 0x200000:
        return bytes((0xC0 | v >> 16, (v >> 8) & 0xFF, v & 0xFF))
    if v < 0x10000000:
        return bytes((0xE0 | v >> 24, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF))
    return bytes((0xF0 | v >> 28, (v >> 20) & 0xFF, (v >> 12) & 0xFF, (v >> 4) & 0xFF, v & 0x0F))


def ltf8(v):
    v &= 0xFFFFFFFFFFFFFFFF
    # n bytes hold 7n bits for n up to 8 (the first byte's n - 1 leading
    # ones and a zero take the rest); 9 bytes hold all 64.
    for n in range(1, 9):
        if v < 1 << (7 * n):
            body = v.to_bytes(n, "big")
            mark = (0xFF00 >> (n - 1)) & 0xFF
            return bytes((body[0] | mark,)) + body[1:] if n < 8 else bytes((0xFE,)) + v.to_bytes(7, "big")
    return bytes((0xFF,)) + v.to_bytes(8, "big")


with open(sys.argv[1]) as f, open(sys.argv[2], "w") as out:
    for line in f:
        kind, value = line.split()
        out.write((itf8 if kind == "i" else ltf8)(int(value)).hex() + "\n")
