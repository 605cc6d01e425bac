#!/usr/bin/env python3
"""An independent port of the seeded generator (48-bit LCG, polar Gaussian
with the portable logarithm, shuffle), for the generator's tests.

Usage: javarandom_port.py SEED COUNT
Runs the mixed draw sequence the C++ test runs and prints a 64-bit digest of
every value's bits and the first values, one per line."""

import math
import struct
import sys

MULT = 0x5DEECE66D
MASK = (1 << 48) - 1
LN2_HI = 6.93147180369123816490e-01
LN2_LO = 1.90821492927058770002e-10
TWO54 = 1.80143985094819840000e+16
LG = [6.666666666666735130e-01, 3.999999999940941908e-01, 2.857142874366239149e-01,
      2.222219843214978396e-01, 1.818357216161805012e-01, 1.531383769920937332e-01,
      1.479819860511658591e-01]


def words(x):
    bits = struct.unpack('<Q', struct.pack('<d', x))[0]
    hi = bits >> 32
    if hi >= 1 << 31:
        hi -= 1 << 32
    return hi, bits & 0xffffffff


def with_high(x, hi):
    bits = struct.unpack('<Q', struct.pack('<d', x))[0]
    bits = ((hi & 0xffffffff) << 32) | (bits & 0xffffffff)
    return struct.unpack('<d', struct.pack('<Q', bits))[0]


def portable_log(x):
    hx, lx = words(x)
    k = 0
    if hx < 0x00100000:
        if ((hx & 0x7fffffff) | lx) == 0:
            return -math.inf
        if hx < 0:
            return math.nan
        k -= 54
        x *= TWO54
        hx, _ = words(x)
    if hx >= 0x7ff00000:
        return x + x
    k += (hx >> 20) - 1023
    hx &= 0x000fffff
    i = (hx + 0x95f64) & 0x100000
    x = with_high(x, hx | (i ^ 0x3ff00000))
    k += i >> 20
    f = x - 1.0
    if (0x000fffff & (2 + hx)) < 3:
        if f == 0.0:
            if k == 0:
                return 0.0
            dk = float(k)
            return dk * LN2_HI + dk * LN2_LO
        r = f * f * (0.5 - 0.33333333333333333 * f)
        if k == 0:
            return f - r
        dk = float(k)
        return dk * LN2_HI - ((r - dk * LN2_LO) - f)
    s = f / (2.0 + f)
    dk = float(k)
    z = s * s
    i = hx - 0x6147a
    w = z * z
    j = 0x6b851 - hx
    t1 = w * (LG[1] + w * (LG[3] + w * LG[5]))
    t2 = z * (LG[0] + w * (LG[2] + w * (LG[4] + w * LG[6])))
    i |= j
    r = t2 + t1
    if i > 0:
        hfsq = 0.5 * f * f
        if k == 0:
            return f - (hfsq - s * (hfsq + r))
        return dk * LN2_HI - ((hfsq - (s * (hfsq + r) + dk * LN2_LO)) - f)
    if k == 0:
        return f - s * (f - r)
    return dk * LN2_HI - ((s * (f - r) - dk * LN2_LO) - f)


class Random:
    def __init__(self, seed):
        self.state = (seed ^ MULT) & MASK
        self.cached = None

    def next(self, bits):
        self.state = (self.state * MULT + 0xB) & MASK
        v = self.state >> (48 - bits)
        v &= 0xffffffff
        return v - (1 << 32) if v >= 1 << 31 else v

    def next_double(self):
        return ((self.next(26) << 27) + self.next(27)) * (1.0 / (1 << 53))

    def next_boolean(self):
        return self.next(1) != 0

    def next_long(self):
        v = (self.next(32) << 32) + self.next(32)
        v &= (1 << 64) - 1
        return v - (1 << 64) if v >= 1 << 63 else v

    def next_gaussian(self):
        if self.cached is not None:
            v, self.cached = self.cached, None
            return v
        while True:
            a = 2 * self.next_double() - 1
            b = 2 * self.next_double() - 1
            s = a * a + b * b
            if 0 < s < 1:
                break
        m = math.sqrt(-2 * portable_log(s) / s)
        self.cached = b * m
        return a * m

    def shuffle(self, items):
        for i in range(1, len(items)):
            j = int(self.next_double() * (i + 1))
            items[i], items[j] = items[j], items[i]

    def advance(self, steps):
        for _ in range(steps):
            self.state = (self.state * MULT + 0xB) & MASK


def double_bits(x):
    return struct.unpack('<Q', struct.pack('<d', x))[0]


def mixed(seed, count):
    """The draw sequence of the C++ test: the op cycles through next(bits),
    nextLong, nextDouble, nextGaussian, nextBoolean and shuffle."""
    r = Random(seed)
    h = 0xcbf29ce484222325
    first = []
    for i in range(count):
        op = i % 6
        if op == 0:
            v = r.next(1 + i % 32) & 0xffffffff
        elif op == 1:
            v = r.next_long() & ((1 << 64) - 1)
        elif op == 2:
            v = double_bits(r.next_double())
        elif op == 3:
            v = double_bits(r.next_gaussian())
        elif op == 4:
            v = 1 if r.next_boolean() else 0
        else:
            items = list(range(i % 9))
            r.shuffle(items)
            v = 0
            for x in items:
                v = v * 31 + x
            v &= (1 << 64) - 1
        h = ((h ^ v) * 0x100000001b3) & ((1 << 64) - 1)
        if i < 12:
            first.append(v)
    return h, first


if __name__ == '__main__':
    seed, count = int(sys.argv[1]), int(sys.argv[2])
    h, first = mixed(seed, count)
    print('%016x' % h)
    for v in first:
        print(v)
