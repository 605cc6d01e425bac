# Checks the Context of the algorithm and of its engines; every failed check
# raises, which fails the run. close() writes what the test compares:
#   mode LEVEL MODE, tempfile PATH, reach AFTER FURTHEST_START_PAST_STEP_END
import os
import re


def raises(kind, text, fn):
    try:
        fn()
    except kind as e:
        assert str(e) == text, "%r != %r" % (str(e), text)
        return
    raise AssertionError("no %s: %s" % (kind.__name__, text))


def set_extension(ctx, value):
    ctx.extension = value


def set_item(mapping, key, value):
    mapping[key] = value


def del_extension(ctx):
    del ctx.extension


class ContextEngine:
    def __init__(self, ctx, algo):
        self.ctx = ctx
        self.algo = algo

    def start(self):
        name, start, end = self.ctx.fragment
        cname, cpos, clen = self.ctx.contig
        assert name == cname and cpos == 0 and 0 <= start < end <= clen, (self.ctx.fragment, self.ctx.contig)
        self.length = clen
        self.algo.out.append("mode engine %s" % self.ctx.mode)
        self.ctx.extension = (100, self.algo.after)
        assert self.ctx.extension == (100, self.algo.after)

    def step(self, start, end):
        if start == self.ctx.fragment[1]:
            self.check_positions(start)
        reads = self.ctx.fetch_reads(start, end + 1000)
        furthest = max([r.start for r in reads] + [0])
        limit = min(end + self.algo.after, self.length)
        assert furthest < max(limit, end), (start, end, furthest, limit)
        self.algo.reach = max(self.algo.reach, furthest - end)

    def check_positions(self, start):
        # Positions past 32 bits reach the end of the contig (they wrapped
        # around to small ones, so 2**40 fetched nothing); negative ones are
        # refused.
        names = [r.name for r in self.ctx.fetch_reads(start, 2**32 - 1)]
        self.algo.far_reads += len(names)
        for far in (2**32, 2**40, 2**64 + 5):
            assert [r.name for r in self.ctx.fetch_reads(start, far)] == names, far
        whole = self.ctx.fetch_ref(0, self.length)
        assert len(whole) == self.length
        assert self.ctx.fetch_ref(0, 2**32 + 5) == whole
        reads = self.ctx.fetch_reads(start, start + 1000)
        for call in (lambda: self.ctx.fetch_reads(-5, start), lambda: self.ctx.fetch_ref(-5, 10),
                     lambda: self.ctx.coverage(-5, 10, reads), lambda: self.ctx.advance(-5)):
            raises(ValueError, "position -5 is negative", call)
        raises(ValueError, "position %d is negative" % -2**70, lambda: self.ctx.fetch_ref(0, -2**70))

    def stop(self):
        return None


class Context:
    def __init__(self, ctx, path, after="0"):
        self.ctx = ctx
        self.path = path
        self.after = int(after)
        self.reach = -1
        self.far_reads = 0
        self.out = ["mode algo %s" % ctx.mode]
        assert ctx.fragment is None and ctx.contig is None
        assert ctx.extension == (0, 0)
        raises(TypeError, "Cannot delete the extension attribute", lambda: del_extension(ctx))
        for bad in [(1, 2, 3), [1, 2], 5]:
            raises(TypeError, "The extension attribute value must be a tuple of size 2",
                   lambda: set_extension(ctx, bad))
        raises(TypeError, "The extension attribute values must be integers", lambda: set_extension(ctx, (1, "2")))
        ctx.extension = (True, 2**32 + 7)
        assert ctx.extension == (1, 7), ctx.extension
        ctx.extension = (0, 0)
        groups = ctx.read_groups
        if groups is not None:
            raises(TypeError, "'mappingproxy' object does not support item assignment",
                   lambda: set_item(groups[0], "ID", "x"))
            self.out.append("groups " + " ".join(g["ID"] for g in groups))

    def open(self):
        path = self.ctx.tempfile("some/dir/x.txt", 4)
        assert re.fullmatch(r"x_[A-Za-z0-9]{6}\.txt", os.path.basename(path)), path
        assert os.path.getsize(path) == 0
        self.out.append("tempfile " + path)
        default = self.ctx.tempfile("y.tar.gz")
        assert re.fullmatch(r"y\.tar_[A-Za-z0-9]{6}\.gz", os.path.basename(default)), default
        raises(ValueError, "tempfile: suffix length 2 leaves nothing of the name 'ab'",
               lambda: self.ctx.tempfile("ab", 2))

    def engine(self, ctx):
        return ContextEngine(ctx, self)

    def accumulate(self, value):
        assert value is None

    def run(self):
        pass

    def close(self):
        assert self.ctx.mode == "passthru" or self.far_reads > 0, "no reads to the end of any fragment"
        self.out.append("reach %d %d" % (self.after, self.reach))
        with open(self.path, "w") as f:
            f.write("\n".join(self.out) + "\n")
