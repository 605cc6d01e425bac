#!/usr/bin/python3
"""A second rANS order-0/1 coder, written from the CRAM 3.0 stream layout
independently of the C++ one, so the tests can check our streams byte for
byte in both directions.

  rans_model.py check LIST    each line of LIST: RAW O0 O1, three files.
                              Decodes O0 and O1 (our streams) and compares
                              them with RAW; writes the model's own streams
                              of RAW to O0.model and O1.model. Prints one
                              line per failure; exits 1 on any.
  rans_model.py same LIST      each line of LIST: STREAM DECODED; checks
                              that the model decodes STREAM to DECODED
  rans_model.py decode IN OUT decodes one stream (exit 1 when malformed)
  rans_model.py encode ORDER IN OUT
"""
import struct
import sys

LOW = 1 << 23
SCALE = 12
TOTAL = 1 << SCALE


class Malformed(Exception):
    pass


def settle(F, C):
    """Totals a table to 4095: the largest raw count (lowest byte value
    among equals) takes the difference; if that would leave it below 1,
    the excess comes off the currently largest frequencies one by one."""
    M = max(range(256), key=lambda j: (C[j], -j))
    s = sum(F)
    if F[M] + 4095 - s > 0:
        F[M] += 4095 - s
        return
    for _ in range(s - 4095):
        best = max((j for j in range(256) if F[j] > 1), key=lambda j: (F[j], -j))
        F[best] -= 1


def norm_o0(C, size):
    tr = (1 << 43) // size + (1 << 30) // size
    F = [max(1, (c * tr) >> 31) if c else 0 for c in C]
    settle(F, C)
    return F


def norm_o1(C, T):
    p = 4096.0 / T
    F = [max(1, int(c * p)) if c else 0 for c in C]
    settle(F, C)
    return F


def put_freq(out, f):
    if f < 128:
        out.append(f)
    else:
        out += bytes((128 | f >> 8, f & 255))


def run_list(present):
    """The run-length rule: yields (j, bytes to write before j's data)."""
    run = 0
    for j in range(256):
        if not present[j]:
            continue
        if run:
            run -= 1
            yield j, b""
            continue
        head = bytes((j,))
        if j and present[j - 1]:
            r = j + 1
            while r < 256 and present[r]:
                r += 1
            run = r - (j + 1)
            head += bytes((run,))
        yield j, head


def write_table(out, F):
    starts = [0] * 256
    x = 0
    for j, head in run_list(F):
        out += head
        put_freq(out, F[j])
        starts[j] = x
        x += F[j]
    out.append(0)
    return starts


class Encoder:
    def __init__(self):
        self.rev = bytearray()   # coded bytes, last byte first

    def put(self, x, start, freq):
        x_max = ((LOW >> SCALE) << 8) * freq
        while x >= x_max:
            self.rev.append(x & 255)
            x >>= 8
        return (x // freq) * TOTAL + x % freq + start

    def flush(self, x):
        self.rev += bytes(((x >> 24) & 255, (x >> 16) & 255, (x >> 8) & 255, x & 255))

    def coded(self):
        return bytes(reversed(self.rev))


def encode(data, order):
    size = len(data)
    if order and size < 4:
        order = 0
    table = bytearray()
    enc = Encoder()
    R = [LOW] * 4
    if order == 0:
        C = [0] * 256
        for b in data:
            C[b] += 1
        F = norm_o0(C, size)
        S = write_table(table, F)
        size4 = size & ~3
        for k in reversed(range(size & 3)):
            b = data[size4 + k]
            R[k] = enc.put(R[k], S[b], F[b])
        for i in range(size4, 0, -4):
            for k in (3, 2, 1, 0):
                b = data[i - 4 + k]
                R[k] = enc.put(R[k], S[b], F[b])
    else:
        q = size // 4
        C = [[0] * 256 for _ in range(256)]
        C[0][data[0]] += 1
        for i in range(1, size):
            C[data[i - 1]][data[i]] += 1
        for k in (1, 2, 3):
            C[0][data[k * q]] += 1
        T = [sum(row) for row in C]
        F = [None] * 256
        S = [None] * 256
        for i, head in run_list(T):
            table += head
            F[i] = norm_o1(C[i], T[i])
            S[i] = write_table(table, F[i])
        table.append(0)

        def put(k, ctx, b):
            R[k] = enc.put(R[k], S[ctx][b], F[ctx][b])
        for i in range(size - 1, 4 * q - 1, -1):
            put(3, data[i - 1], data[i])
        for j in range(q - 1, 0, -1):
            for k in (3, 2, 1, 0):
                i = k * q + j
                put(k, data[i - 1], data[i])
        for k in (3, 2, 1, 0):
            put(k, 0, data[k * q])
    for k in (3, 2, 1, 0):
        enc.flush(R[k])
    body = bytes(table) + enc.coded()
    return struct.pack("<BII", order, len(body), size) + body


class Input:
    def __init__(self, data, pos):
        self.data = data
        self.pos = pos

    def byte(self):
        if self.pos >= len(self.data):
            raise Malformed("short input")
        b = self.data[self.pos]
        self.pos += 1
        return b

    def peek(self):
        return self.data[self.pos] if self.pos < len(self.data) else -1


def read_list(inp, entry):
    run = 0
    j = inp.byte()
    while True:
        if j > 255:
            raise Malformed("entry past 255")
        entry(j)
        if not run and inp.peek() == j + 1:
            j = inp.byte()
            run = inp.byte()
        elif run:
            run -= 1
            j += 1
        else:
            j = inp.byte()
        if j == 0:
            return


def read_table(inp, limit, zero_is_full):
    slots = []
    freq = {}
    start = {}

    def entry(j):
        f = inp.byte()
        if f >= 128:
            f = (f & 127) << 8 | inp.byte()
        if f == 0 and zero_is_full:
            f = TOTAL
        if len(slots) + f > limit:
            raise Malformed("table total too large")
        start[j] = len(slots)
        freq[j] = f
        slots.extend([j] * f)
    read_list(inp, entry)
    return slots, start, freq


def decode(stream):
    if len(stream) < 9:
        raise Malformed("short header")
    order, clen, size = struct.unpack_from("<BII", stream)
    if order > 1 or clen + 9 != len(stream):
        raise Malformed("bad header")
    inp = Input(stream, 9)
    if order == 0:
        tables = {0: read_table(inp, 4095, False)}
    else:
        tables = {}

        def ctx(i):
            tables[i] = read_table(inp, 4096, True)
        read_list(inp, ctx)
    R = []
    for _ in range(4):
        R.append(inp.byte() | inp.byte() << 8 | inp.byte() << 16 | inp.byte() << 24)

    def step(k, ctx):
        if ctx not in tables:
            raise Malformed("no table for context")
        slots, start, freq = tables[ctx]
        x = R[k]
        s = x & (TOTAL - 1)
        if s >= len(slots):
            raise Malformed("slot outside table")
        b = slots[s]
        x = freq[b] * (x >> SCALE) + s - start[b]
        while x < LOW:
            x = x << 8 | inp.byte()
        R[k] = x
        return b

    out = bytearray(size)
    if order == 0:
        for i in range(size):
            out[i] = step(i & 3, 0)
    else:
        q = size // 4
        last = [0, 0, 0, 0]
        for j in range(q):
            for k in range(4):
                last[k] = step(k, last[k])
                out[k * q + j] = last[k]
        for i in range(4 * q, size):
            last[3] = step(3, last[3])
            out[i] = last[3]
    return bytes(out)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if argv[1] == "check":
        failures = 0
        for line in open(argv[2]):
            raw_path, o0_path, o1_path = line.split()
            raw = read(raw_path)
            for order, path in ((0, o0_path), (1, o1_path)):
                try:
                    got = decode(read(path))
                except Malformed as e:
                    got = "malformed: %s" % e
                if got != raw:
                    print("model cannot decode %s to %s" % (path, raw_path))
                    failures += 1
                write(path + ".model", encode(raw, order))
        return 1 if failures else 0
    if argv[1] == "same":
        failures = 0
        for line in open(argv[2]):
            stream, decoded = line.split()
            try:
                got = decode(read(stream))
            except Malformed as e:
                got = "malformed: %s" % e
            if got != read(decoded):
                print("model decodes %s differently" % stream)
                failures += 1
        return 1 if failures else 0
    if argv[1] == "decode":
        try:
            write(argv[3], decode(read(argv[2])))
        except Malformed as e:
            print("malformed: %s" % e)
            return 1
        return 0
    if argv[1] == "encode":
        write(argv[4], encode(read(argv[3]), int(argv[2])))
        return 0
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
