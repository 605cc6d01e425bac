# Calls depth_rows in a different way on each step of a cycle and checks
# every answer against base_rows(start, depth(...)) taken in the same step:
# the lines the engine makes ahead of a step whose last step asked for its
# whole span must be the call's own, whatever the script asks this time
# (other flags, another span, no call, two calls, after fetching reads).
# close() writes, per way, how many steps used it and the size of the lines
# they were given.


def expected(ctx, start, end, flags):
    return ctx.base_rows(start, ctx.depth(start, end, flags))


class StepRowsEngine:
    def __init__(self, ctx, algo):
        self.ctx = ctx
        self.algo = algo
        self.n = 0

    def start(self):
        self.tally = {}

    def step(self, start, end):
        ctx = self.ctx
        way = self.n % 6
        self.n += 1
        got = []
        if way == 0:
            # The whole span, default flags: made ahead after way 5.
            got.append((ctx.depth_rows(start, end), 1796))
        elif way == 1:
            # The whole span, other flags: made ahead with the default ones.
            got.append((ctx.depth_rows(start, end, 0), 0))
        elif way == 2:
            # Again with flags 0, now made ahead with them; Read objects
            # fetched first stay valid.
            reads = ctx.fetch_reads(start, end)
            got.append((ctx.depth_rows(start, end, 0), 0))
            assert all(r.name for r in reads)
        elif way == 3:
            # No call: what was made ahead is dropped unused.
            pass
        elif way == 4:
            # Another span first, then the whole span twice.
            short = ctx.depth_rows(start, max(start, end - 1))
            assert short == expected(ctx, start, max(start, end - 1), 1796)
            got.append((ctx.depth_rows(start, end), 1796))
            got.append((ctx.depth_rows(start, end), 1796))
        else:
            # The whole span after an ordinary fetch and depth.
            ctx.depth(start, end)
            got.append((ctx.depth_rows(start, end), 1796))
        for rows, flags in got:
            assert isinstance(rows, bytes), type(rows)
            want = expected(ctx, start, end, flags)
            assert rows == want, (way, start, end, flags, len(rows), len(want))
        count, size = self.tally.get(way, (0, 0))
        self.tally[way] = (count + 1, size + sum(len(r) for r, _ in got))

    def stop(self):
        # Outside a step the call makes its own lines.
        fragment = self.ctx.fragment
        end = min(fragment[2], fragment[1] + 10)
        assert self.ctx.depth_rows(fragment[1], end) == expected(self.ctx, fragment[1], end, 1796)
        return self.tally


class StepRows:
    def __init__(self, ctx, path):
        self.path = path
        self.tally = {}

    def open(self):
        pass

    def engine(self, ctx):
        return StepRowsEngine(ctx, self)

    def accumulate(self, tally):
        for way, (count, size) in tally.items():
            c, s = self.tally.get(way, (0, 0))
            self.tally[way] = (c + count, s + size)

    def close(self):
        with open(self.path, "w") as f:
            for way in sorted(self.tally):
                f.write("way %d steps %d bytes %d\n" % ((way,) + self.tally[way]))
