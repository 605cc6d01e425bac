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
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "readdata"))
from damagekit import cram_containers, cram_fix_crcs  # noqa: E402


def main():
    src, dst, what = sys.argv[1:4]
    if what != "gzip-check":
        sys.exit("unknown damage " + what)
    b = bytearray(open(src, "rb").read())
    conts = cram_containers(b)
    for c in conts[1:]:
        for bl in c["blocks"]:
            if bl["method"] == 1 and bl["type"] == 4 and bl["size"] > 8:
                b[bl["data"] + bl["size"] - 8] ^= 0x01
                cram_fix_crcs(b, conts)
                open(dst, "wb").write(bytes(b))
                return
    sys.exit("no gzip block in " + src)


main()
