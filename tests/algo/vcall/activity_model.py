#!/usr/bin/python3
"""Independent model of the haplotype callers' activity profile.

Reads a script of streams on standard input and prints every region query's
answer, as the C++ test does for its own profile:
  S start bandPass minSize maxSize maxHalfWidth sigma minKernelValue
  A from to            followed by a line of values and a line of bands
  N                    region queries until one returns false
  C position           close
Each query prints "T start end" or "F start end". Entries are a dense
array of values with a presence flag (an entry exists once any contribution
reached the position), walked with NumPy.
"""
import math
import sys

import numpy as np

THRESHOLD = 0.002


def kernel_of(half_width, sigma):
    k = [math.exp(-float(i * i) / (2.0 * sigma * sigma)) / (2.5066282746310002 * sigma)
         for i in range(half_width + 1)]
    tail = 0.0
    for v in k[1:]:
        tail += v
    total = k[0] + 2.0 * tail
    return np.array([v / total for v in k])


def build_kernel(max_half_width, sigma, min_value):
    if max_half_width <= 0:
        return np.zeros(0)
    k = kernel_of(max_half_width, sigma)
    above = np.flatnonzero(k >= min_value)
    h = int(above[-1]) if len(above) else max_half_width
    return kernel_of(h, sigma)


class Profile:
    def __init__(self, start, band_pass, kernel, size):
        self.start = start
        self.band_pass = band_pass
        self.kernel = kernel
        self.values = np.zeros(size)
        self.present = np.zeros(size, dtype=bool)
        self.added_end = 0
        self.final_end = 0
        self.extent = 50 if len(kernel) == 0 else len(kernel) + 49

    def spread(self, q, x):
        if len(self.kernel) == 0:
            if q >= self.start:
                self.values[q] += x
                self.present[q] = True
            return
        h = len(self.kernel) - 1
        lo = max(self.start, q - h)
        hi = q + h
        if lo > hi:
            return
        offsets = np.abs(np.arange(lo, hi + 1) - q)
        self.values[lo:hi + 1] += x * self.kernel[offsets]
        self.present[lo:hi + 1] = True

    def add(self, frm, to, values, bands):
        c = self.extent
        for i in range(to - frm):
            p = frm + i
            x = values[i]
            w = bands[i]
            if not x > 0:
                continue
            if w <= 0:
                self.spread(p, x)
            else:
                w = min(w, c if self.band_pass else 50)
                for j in range(-min(p, w), w + 1):
                    self.spread(p + j, x)
        self.added_end = to
        self.final_end = to - c if to >= c else 0

    def next_region(self, min_size, max_size):
        F = self.final_end
        if F <= max_size:
            return False, 0, 0
        upto = min(F, len(self.values))
        entries = np.flatnonzero(self.present[:upto])
        first = None
        for p in entries:
            if self.values[p] > THRESHOLD:
                first = int(p)
                break
            self.present[p] = False
            self.values[p] = 0.0
        if first is None:
            return False, F, F
        S = first
        if S + max_size > F:
            return False, S, S
        E = S + 1
        while E - S < max_size and self.present[E] and self.values[E] > THRESHOLD:
            E += 1
        end = E
        if E - S == max_size:
            best = math.inf
            best_at = None
            for m in range(max(S + min_size - 1, S + 1), E):
                if m + 1 >= E and not self.present[E]:
                    break
                v = self.values[m]
                if self.values[m - 1] > v and v <= self.values[m + 1] and v <= best:
                    best = v
                    best_at = m
            if best_at is not None:
                end = best_at + 1
        self.present[:end] = False
        self.values[:end] = 0.0
        return True, S, end

    def close(self, position):
        self.added_end = min(self.added_end, position)
        self.present[position:] = False
        self.values[position:] = 0.0
        self.final_end = 4294967295


def main():
    lines = sys.stdin.read().split("\n")
    out = []
    i = 0
    profile = None
    sizes = None
    while i < len(lines):
        f = lines[i].split()
        i += 1
        if not f:
            continue
        if f[0] == "S":
            start, band_pass, min_size, max_size, mhw = (int(v) for v in f[1:6])
            kernel = build_kernel(mhw, float(f[6]), float(f[7]))
            profile = Profile(start, band_pass != 0, kernel, start + 40000)
            sizes = (min_size, max_size)
            out.append("stream")
        elif f[0] == "A":
            frm, to = int(f[1]), int(f[2])
            values = [float(v) for v in lines[i].split()]
            bands = [int(v) for v in lines[i + 1].split()]
            i += 2
            profile.add(frm, to, values, bands)
        elif f[0] == "N":
            while True:
                ok, s, e = profile.next_region(*sizes)
                out.append("%s %d %d" % ("T" if ok else "F", s, e))
                if not ok:
                    break
        elif f[0] == "C":
            profile.close(int(f[1]))
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
