#!/usr/bin/python3
"""Damages the mate information of a seeded 5 % of the primary paired reads
of a BAM, for the mate-fixing tests.

    corrupt_mates.py IN.bam OUT.bam [SEED]

Each chosen read gets one fault: its mate-unmapped bit (0x8) flipped, its
mate-reverse bit (0x20) flipped, or a wrong template length. Prints the
number of reads given each: "U R isize".
"""
import random
import sys

import pysam


def main(src, dst, seed):
    rng = random.Random(seed)
    counts = [0, 0, 0]
    with pysam.AlignmentFile(src) as bam, pysam.AlignmentFile(dst, "wb", header=bam.header) as out:
        for r in bam.fetch(until_eof=True):
            if r.flag & 0x1 and not r.flag & 0x904 and rng.random() < 0.05:
                kind = rng.randrange(3)
                if kind == 0:
                    r.flag ^= 0x8
                elif kind == 1:
                    r.flag ^= 0x20
                else:
                    r.template_length += rng.choice([-7, 13, 101])
                counts[kind] += 1
            out.write(r)
    pysam.index(dst)
    print("%d %d %d" % tuple(counts))


if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        sys.exit("usage: corrupt_mates.py IN.bam OUT.bam [SEED]")
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]) if len(sys.argv) == 4 else 7)
