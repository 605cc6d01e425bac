# Checks reads, reference bases and coverage through the Context of the
# algorithm and of its engines; every failed check raises, which fails the
# run. close() writes the reference pieces the test compares with samtools:
#   ref CONTIG START END BASES
def raises(kind, text, fn):
    try:
        fn()
    except kind as e:
        assert text is None or str(e) == text, "%r != %r" % (str(e), text)
        return
    raise AssertionError("no %s: %s" % (kind.__name__, text))


PURGED = "The read has been purged"


class ReadsEngine:
    def __init__(self, ctx, algo):
        self.ctx = ctx
        self.algo = algo
        self.kept = None

    def start(self):
        name, pos, self.length = self.ctx.contig
        self.early = self.ctx.fetch_reads(*self.ctx.fragment[1:])
        if self.kept is not None:
            raises(RuntimeError, PURGED, lambda: self.kept.start)

    def step(self, start, end):
        ctx = self.ctx
        for r in self.early:
            raises(RuntimeError, PURGED, lambda: r.name)
        self.early = []
        if self.kept is not None:
            # Kept past its step: every attribute raises, cached ones too.
            raises(RuntimeError, PURGED, lambda: self.kept.start)
            raises(RuntimeError, PURGED, lambda: self.kept.bases)
            raises(RuntimeError, PURGED, lambda: self.kept.aux())
            self.kept = None
        reads = ctx.fetch_reads(start, end)
        assert ctx.coverage(start, end, []) == (0,) * (end - start)
        raises(TypeError, "The third argument is not a sequence", lambda: ctx.coverage(start, end, 5))
        raises(ValueError, None, lambda: ctx.coverage(end, start, []))
        raises(ValueError, None, lambda: ctx.fetch_ref(end, start))
        raises(TypeError, None, lambda: ctx.fetch_reads("c1", start, end))
        assert ctx.fetch_ref(start, start) == ""
        if end == self.length:
            assert len(ctx.fetch_ref(start, end + 50)) == end - start
        # depth() is coverage() of what fetch_reads keeps, without the Read
        # objects; base_rows() lines it up; both stop at the contig's end.
        name = ctx.contig[0]
        depth = ctx.depth(start, end)
        assert depth.typecode == "I" and list(depth) == list(ctx.coverage(start, end, reads))
        everything = ctx.fetch_reads(start, end, 0)
        assert list(ctx.depth(start, end, 0)) == list(ctx.coverage(start, end, everything))
        rows = "".join("%s\t%d\t%d\n" % (name, start + i + 1, d) for i, d in enumerate(depth)).encode()
        assert ctx.base_rows(start, depth) == rows and ctx.base_rows(start, list(depth)) == rows
        raises(TypeError, None, lambda: ctx.base_rows(start, ["x"]))
        # depth_rows() is both in one call, flags and the contig's end alike.
        assert ctx.depth_rows(start, end) == rows
        assert ctx.depth_rows(start, end, 0) == ctx.base_rows(start, ctx.depth(start, end, 0))
        assert ctx.depth_rows(start, 2 ** 40) == ctx.base_rows(start, ctx.depth(start, 2 ** 40))
        assert ctx.depth_rows(start, start) == b""
        raises(ValueError, None, lambda: ctx.depth_rows(end, start))
        assert len(ctx.coverage(start, 2 ** 40, reads)) == self.length - start
        assert len(ctx.depth(start, 2 ** 40)) == self.length - start
        if not reads:
            return
        raises(TypeError, "Element 1 is not a Read object", lambda: ctx.coverage(start, end, [reads[0], 7]))
        r = reads[0]
        assert r.bases is r.bases and r.quals is r.quals and r.cigar_blocks is r.cigar_blocks
        if r.quals is not None:
            r.quals[0] = 99
            again = ctx.fetch_reads(start, end)[0]
            assert again.name == r.name and again.quals[0] != 99
        raises(AttributeError, None, lambda: setattr(r, "start", 5))
        assert r.aux("??") is None and r.aux("RG") == r.group["ID"]
        r.bases
        self.kept = r

    def stop(self):
        if self.kept is not None:
            raises(RuntimeError, PURGED, lambda: self.kept.start)
        self.kept = None
        late = self.ctx.fetch_reads(0, 1)
        self.algo.late.extend(late)
        return None


class Reads:
    def __init__(self, ctx, path, contig):
        self.ctx = ctx
        self.path = path
        self.contig = contig
        self.late = []
        self.out = []

    def open(self):
        ctx = self.ctx
        first = ctx.fetch_reads(self.contig, 0, 1000)
        assert first, "no reads in the first 1000 bases"
        name = first[0].name
        second = ctx.fetch_reads(self.contig, 500, 2000)
        raises(RuntimeError, PURGED, lambda: first[0].name)
        assert second and second[0].name
        assert ctx.fetch_reads(self.contig, 10, 10) == []
        raises(SystemError, None, lambda: ctx.fetch_ref("no_such_contig", 0, 10))
        raises(TypeError, None, lambda: ctx.fetch_ref(0, 10))
        # Spans past the end: up to the contig's end, the longest contig's
        # without one.
        length = len(ctx.fetch_ref(self.contig, 0, 2 ** 40))
        assert len(ctx.depth(self.contig, 0, 2 ** 40)) == length
        assert length <= len(ctx.coverage(0, 2 ** 40, [])) < 2 ** 20
        # depth_rows on the algorithm's own context (contig named, the lock
        # kept): base_rows of its depth, up to the contig's end, and nothing
        # for an empty span.
        for start, end in [(0, 1500), (length - 100, 2 ** 40), (length, 2 ** 40)]:
            rows = ctx.depth_rows(self.contig, start, end)
            assert rows == ctx.base_rows(self.contig, start, ctx.depth(self.contig, start, end)), (start, end)
            assert rows.count(b"\n") == min(end, length) - start, (start, end)
        for start, end in [(0, 60), (1234, 1300), (2990, 3100)]:
            bases = ctx.fetch_ref(self.contig, start, end)
            self.out.append("ref %s %d %d %s" % (self.contig, start, end, bases))

    def engine(self, ctx):
        return ReadsEngine(ctx, self)

    def accumulate(self, value):
        pass

    def close(self):
        for r in self.late:
            raises(RuntimeError, PURGED, lambda: r.name)
        with open(self.path, "w") as f:
            f.write("\n".join(self.out) + "\n")
