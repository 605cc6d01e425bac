#!/usr/bin/python3
"""Elias gamma and sub-exponential bit codes as the CRAM layout defines
them, written independently of our decoders so the tests can feed them.

  bitcode_model.py gamma OFFSET IN OUT
  bitcode_model.py subexp OFFSET K IN OUT

IN holds one value per line; OUT gets the bits, most significant first,
the last byte padded with zeros.
"""
import sys


def gamma(x):
    n = x.bit_length() - 1            # x = 2^n + b
    return "0" * n + "1" + (format(x - (1 << n), "0%db" % n) if n else "")


def subexp(x, k):
    if x < (1 << k):
        return "0" + (format(x, "0%db" % k) if k else "")
    m = x.bit_length() - 1            # x = 2^m + b, m >= k
    i = m - k + 1
    return "1" * i + "0" + (format(x - (1 << m), "0%db" % m) if m else "")


def main(argv):
    kind, offset = argv[1], int(argv[2])
    k = int(argv[3]) if kind == "subexp" else 0
    src, dst = argv[-2], argv[-1]
    bits = []
    for line in open(src):
        x = int(line) + offset
        bits.append(gamma(x) if kind == "gamma" else subexp(x, k))
    s = "".join(bits)
    s += "0" * (-len(s) % 8)
    with open(dst, "wb") as f:
        f.write(bytes(int(s[i:i + 8], 2) for i in range(0, len(s), 8)))


if __name__ == "__main__":
    main(sys.argv)
